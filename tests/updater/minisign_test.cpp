/*
 * Checks the decoding and verifying of minisign keys and signatures against material from the
 * minisign tool and from libsodium. The fixture makes two key pairs in a temporary folder, and
 * most cases are table rows that run through verify(), which decodes the key, then the signature,
 * then checks the data. Faulty input is made by altering good input in one place, so that a
 * refusal points to that place.
 */
#include "lib/app/updater/minisign.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/minisign_keys.hpp"
#include "support/temp_env.hpp"

namespace quillet::testing {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The prefixes "key: " and "signature: " mark a decoding failure, while an error of the check
// itself comes back bare. A test that compares the bare text therefore also shows that both
// decodings succeeded.
std::expected<void, std::string> verify(const std::string& key, const std::string& signature, std::string_view data) {
    auto decoded_key = decode_public_key(key);
    if (!decoded_key) return std::unexpected("key: " + decoded_key.error());
    auto decoded = decode_signature(signature);
    if (!decoded) return std::unexpected("signature: " + decoded.error());
    return verify_signature(*decoded_key, *decoded, bytes_of(data));
}

class Minisign : public ::testing::Test {
protected:
    // Must stay ahead of the key pairs: members are built in order and the pairs need its folder.
    // It is also destroyed after them.
    TempEnv env;
    MinisignKeys keys{env.root() / "keys"};
    MinisignKeys other{env.root() / "other"};
    // 19 bytes of script and 100000 of filler, 100019 in all.
    const std::string data = std::string("#!/bin/sh\necho new\n") + std::string(100000, 'x');
    // A fatal failure in SetUp skips the test body, so no test runs on missing keys.
    void SetUp() override { ASSERT_TRUE(keys.ok() && other.ok()) << "minisign could not make key pairs"; }
};

TEST_F(Minisign, SignaturesOfTheToolAndOfLibsodiumPass) {
    SodiumMinisignKeys sodium;
    struct Row {
        const char* name;
        std::string key, signature;
        SignedData signed_data;
    } rows[] = {
        {"minisign, prehashed", keys.public_key_base64(), keys.sign(data), SignedData::Digest},
        {"minisign -l", keys.public_key_base64(), keys.sign(data, SignatureForm::Legacy), SignedData::File},
        {"libsodium, prehashed", sodium.public_key_base64(), sodium.sign(data), SignedData::Digest},
        {"libsodium, legacy", sodium.public_key_base64(), sodium.sign(data, SignatureForm::Legacy), SignedData::File},
    };
    for (const auto& row : rows) {
        auto decoded = decode_signature(row.signature);
        // The message is evaluated only when the assertion fails, which matters because error()
        // may not be called on a result that holds a value.
        ASSERT_TRUE(decoded.has_value()) << row.name << ": " << decoded.error();
        EXPECT_EQ(decoded->signed_data, row.signed_data) << row.name;
        auto verified = verify(row.key, row.signature, data);
        EXPECT_TRUE(verified.has_value()) << row.name << ": " << verified.error();
        // The same signature must fail for empty data, which shows that the pass above depended on
        // the content.
        EXPECT_FALSE(verify(row.key, row.signature, "").has_value()) << row.name;
    }
    // The comment comes back without its prefix and with its tab intact.
    EXPECT_EQ(decode_signature(keys.sign(data, SignatureForm::Prehashed, "timestamp:1\tfile:x"))->trusted_comment,
              "timestamp:1\tfile:x");
}

TEST_F(Minisign, EachFaultIsFound) {
    const std::string key = keys.public_key_base64();
    const std::string good = keys.sign(data);
    std::string tampered_data = data;
    // Flips the lowest bit of byte 50009, which lies in the filler and turns from 'x' to 'y'.
    tampered_data[tampered_data.size() / 2] ^= 1;
    // The first row fails on the key id. The next two carry the expected id, so they get past that
    // and must fail on the signature itself. In the last row the data and its signature still
    // match, and only the global signature can show the changed comment.
    struct Row {
        const char* name;
        std::string signature;
        std::string data;
        std::string error;
    } rows[] = {
        {"another key", other.sign(data), data, "签名用的不是这个程序的更新密钥"},
        {"another key under this key's id", with_key_id_of(other.sign(data), good), data, "更新包与签名不符"},
        {"legacy form of another key under this id", with_key_id_of(other.sign(data, SignatureForm::Legacy), good),
         data, "更新包与签名不符"},
        {"tampered data", good, tampered_data, "更新包与签名不符"},
        {"truncated data", good, data.substr(0, data.size() - 1), "更新包与签名不符"},
        {"tampered trusted comment", with_trusted_comment(good, "timestamp:1\tfile:other"), data,
         "签名的可信注释与签名不符"},
    };
    for (const auto& row : rows) {
        auto verified = verify(key, row.signature, row.data);
        ASSERT_FALSE(verified.has_value()) << row.name;
        EXPECT_EQ(verified.error(), row.error) << row.name;
    }
}

// Minisign reads the first four lines of a signature file, a carriage return
// before each line feed allowed, and ignores whatever follows them.
TEST_F(Minisign, SignatureFilesAsMinisignReadsThem) {
    const std::string key = keys.public_key_base64();
    const std::string file = base64_decode(keys.sign(data));
    auto with_crlf = [](std::string text) {
        // The insertion moves the line feed to at + 1, so the search resumes at at + 2; a smaller
        // step would find the same line feed again and never end.
        for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.insert(at, "\r");
        return text;
    };
    // The inner find gives the end of the first line and the outer one that of the second, so the
    // added blank line becomes line three. For the three-line row, rfind starts at size - 2 to
    // pass over the final line feed and finds the end of the third line.
    struct Row {
        const char* name;
        std::string file;
        bool accepted;
    } rows[] = {
        {"as minisign writes it", file, true},
        {"a blank line at the end", file + "\n", true},
        {"blank lines at the end", file + "\n\n\n", true},
        {"carriage returns and a blank line at the end", with_crlf(file) + "\r\n", true},
        {"no line feed after the last line", file.substr(0, file.size() - 1), true},
        {"text after the fourth line", file + "more text\n", true},
        {"a blank line first", "\n" + file, false},
        {"a blank line after the signature line",
         file.substr(0, file.find('\n', file.find('\n') + 1) + 1) + "\n" +
             file.substr(file.find('\n', file.find('\n') + 1) + 1),
         false},
        {"three lines", file.substr(0, file.rfind('\n', file.size() - 2) + 1), false},
    };
    for (const auto& row : rows) {
        auto verified = verify(key, base64_encode(row.file), data);
        EXPECT_EQ(verified.has_value(), row.accepted) << row.name << ": " << (verified ? "" : verified.error());
    }
}

TEST_F(Minisign, TextsThatAreNotKeysOrSignatures) {
    const std::string key_file = base64_decode(keys.public_key_base64());
    // The key record is 42 bytes: 2 of algorithm, 8 of key id and 32 of key. That makes 42 / 3 * 4
    // = 56 characters, so this takes the second line without its line feed.
    const std::string key_line = key_file.substr(key_file.find('\n') + 1, 56);
    std::string record = base64_decode(key_line);
    // Besides missing, extra or unprefixed lines, the rows have a record of 41 bytes, one too
    // short, a key marked "ED" where keys carry "Ed", and a line feed after the outer base64.
    const std::string broken_keys[] = {
        "",
        "not base64!",
        base64_encode("untrusted comment: only one line\n"),
        base64_encode("no comment prefix\n" + key_line + "\n"),
        base64_encode(key_file + "one line too many\n"),
        base64_encode("untrusted comment: x\n" + base64_encode(record.substr(0, 41)) + "\n"),
        base64_encode("untrusted comment: x\n" + base64_encode("ED" + record.substr(2)) + "\n"),
        keys.public_key_base64() + "\n",
    };
    for (const auto& text : broken_keys) EXPECT_FALSE(decode_public_key(text).has_value()) << text;
    // The counterpart that must pass: the same short comment and carriage returns are accepted
    // when the record is whole.
    EXPECT_TRUE(decode_public_key(base64_encode("untrusted comment: x\r\n" + key_line + "\r\n")).has_value());

    auto lines = lines_of_base64_file(keys.sign(data));
    // Works on a copy, so each row differs from the good signature in a single line.
    auto replaced = [&](std::size_t index, std::string line) {
        auto copy = lines;
        copy[index] = std::move(line);
        return base64_file_of(copy);
    };
    std::string signature_record = base64_decode(lines[1]);
    // The cut records are one byte short: 73 of the 74 bytes in line two, and 63 of the 64 in the
    // global signature. "Xy" is neither of the two algorithm marks.
    const std::string broken_signatures[] = {
        "",
        "not base64!",
        base64_file_of({lines[0], lines[1], lines[2]}),
        replaced(0, "comment without its prefix"),
        replaced(2, "comment without its prefix"),
        replaced(1, base64_encode(signature_record.substr(0, 73))),
        replaced(1, base64_encode("Xy" + signature_record.substr(2))),
        replaced(3, base64_encode(std::string(63, 'g'))),
    };
    for (const auto& text : broken_signatures) EXPECT_FALSE(decode_signature(text).has_value()) << text;
}

}  // namespace
}  // namespace quillet::testing
