/*
 * Makes minisign key pairs and signatures in two ways, by running the minisign command on files in
 * a folder and by building the same format in memory with libsodium, and alters finished
 * signatures for tests of bad input. Keys and signatures travel as the base64 of a whole text
 * file. The records inside that file are base64 lines themselves, so the editing helpers decode
 * twice and encode twice.
 */
#include "support/minisign_keys.hpp"

#include <sodium.h>

#include <atomic>
#include <cstdlib>

#include "support/files.hpp"

namespace quillet::testing {
namespace {

// Single quotes keep spaces and shell characters literal; the path itself must hold no single
// quote, which would end the word early.
std::string shell_word(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// The second line holds 2 bytes of algorithm, 8 of key id and 64 of signature, 74 in all; the
// fourth holds the 64-byte global signature alone.
std::string signature_file(std::string_view algorithm, std::string_view key_id, std::string_view signature,
                           std::string_view trusted_comment, std::string_view global_signature) {
    return "untrusted comment: signature from minisign secret key\n" +
           base64_encode(std::string(algorithm) + std::string(key_id) + std::string(signature)) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64_encode(global_signature) + "\n";
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    // The length macro counts a closing zero, which the resize below drops: 3 bytes need 4
    // characters, so the buffer has 5.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
}

std::string base64_decode(std::string_view text) {
    // Decoded bytes are never more than the characters of the text, so this size is enough until
    // the real length is known.
    std::string bytes(text.size(), '\0');
    std::size_t length = 0;
    // With no characters to ignore and no end pointer, libsodium refuses text that has anything
    // after the base64, even a line feed.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    bytes.resize(length);
    return bytes;
}

std::vector<std::string> lines_of_base64_file(const std::string& base64_file) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : base64_decode(base64_file)) {
        if (c != '\n') {
            line += c;
            continue;
        }
        lines.push_back(std::move(line));
        // A moved-from string has an unspecified value, so it is emptied before the next line is
        // gathered.
        line.clear();
    }
    // Text after the last line feed counts as a line, so "a\nb" and "a\nb\n" both give two lines;
    // blank lines in between are kept.
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

std::string base64_file_of(const std::vector<std::string>& lines) {
    std::string file;
    for (const auto& line : lines) file += line + "\n";
    return base64_encode(file);
}

std::string with_key_id_of(const std::string& signature, const std::string& other) {
    auto lines = lines_of_base64_file(signature);
    std::string record = base64_decode(lines.at(1));
    // Bytes 2 to 9 are the key id. The algorithm before it and the signature after it stay those
    // of `signature`. at(1) throws when either file has fewer than two lines.
    record.replace(2, 8, base64_decode(lines_of_base64_file(other).at(1)).substr(2, 8));
    lines[1] = base64_encode(record);
    return base64_file_of(lines);
}

std::string with_trusted_comment(const std::string& signature, std::string_view comment) {
    auto lines = lines_of_base64_file(signature);
    // The prefix stays so that the line still parses; the fourth line is left alone, and it signs
    // the old comment.
    lines.at(2) = "trusted comment: " + std::string(comment);
    return base64_file_of(lines);
}

MinisignKeys::MinisignKeys(std::filesystem::path folder) : m_folder(std::move(folder)) {
    std::filesystem::create_directories(m_folder);
    m_secret = m_folder / "key.sec";
    // -W makes a key without a password, so the tool does not stop to ask for one, and -f
    // overwrites a pair left in the folder.
    const std::string command =
        "minisign -G -f -W -p " + shell_word(m_folder / "key.pub") + " -s " + shell_word(m_secret) + " > /dev/null 2>&1";
    m_ok = std::system(command.c_str()) == 0;
}

MinisignKeys MinisignKeys::with_secret_key(std::filesystem::path secret_key, std::filesystem::path folder) {
    MinisignKeys keys;
    keys.m_folder = std::move(folder);
    std::filesystem::create_directories(keys.m_folder);
    // Checks only that the file exists, before the path is moved from. No key.pub is written here,
    // so public_key_base64() has nothing to read unless the folder holds one already.
    keys.m_ok = std::filesystem::is_regular_file(secret_key);
    keys.m_secret = std::move(secret_key);
    return keys;
}

std::string MinisignKeys::public_key_base64() const { return base64_encode(read_file(m_folder / "key.pub")); }

std::string MinisignKeys::sign(std::string_view data, SignatureForm form, std::string_view trusted_comment) const {
    // Shared by all instances, so two calls in one process never use the same file name, even from
    // different threads.
    static std::atomic<int> serial{0};
    const auto file = m_folder / ("signed-" + std::to_string(serial++));
    write_file(file, data);
    // The trusted comment also stands in single quotes and must contain none.
    std::string command = "minisign -S -s " + shell_word(m_secret) + " -m " + shell_word(file) + " -x " +
                          shell_word(std::filesystem::path(file.string() + ".minisig")) + " -t '" + std::string(trusted_comment) + "'";
    if (form == SignatureForm::Legacy) command += " -l";
    command += " > /dev/null 2>&1";
    // An empty result means that the tool failed.
    if (std::system(command.c_str()) != 0) return {};
    return base64_encode(read_file(file.string() + ".minisig"));
}

SodiumMinisignKeys::SodiumMinisignKeys() : m_key_id(8, '\0'), m_public(32, '\0'), m_secret(64, '\0') {
    if (sodium_init() < 0) return;
    randombytes_buf(m_key_id.data(), m_key_id.size());
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(m_public.data()),
                        reinterpret_cast<unsigned char*>(m_secret.data()));
}

std::string SodiumMinisignKeys::public_key_base64() const {
    const std::string file = "untrusted comment: minisign public key made with libsodium\n" +
                             base64_encode("Ed" + m_key_id + m_public) + "\n";
    return base64_encode(file);
}

std::string SodiumMinisignKeys::sign(std::string_view data, SignatureForm form,
                                     std::string_view trusted_comment) const {
    auto detached = [this](std::string_view message) {
        std::string signature(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             reinterpret_cast<const unsigned char*>(m_secret.data()));
        return signature;
    };
    std::string signature;
    if (form == SignatureForm::Prehashed) {
        // The prehashed form signs the 64-byte unkeyed BLAKE2b digest in place of the data.
        std::string digest(crypto_generichash_BYTES_MAX, '\0');
        crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                           reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
        signature = detached(digest);
    } else {
        signature = detached(data);
    }
    // The global signature covers the 64 signature bytes followed by the bare comment, without the
    // "trusted comment: " prefix, the algorithm or the key id.
    const std::string global = detached(signature + std::string(trusted_comment));
    return base64_encode(
        signature_file(form == SignatureForm::Prehashed ? "ED" : "Ed", m_key_id, signature, trusted_comment, global));
}

}  // namespace quillet::testing
