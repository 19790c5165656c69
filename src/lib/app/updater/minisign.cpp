/*
 * Decodes minisign key and signature files and verifies data against them with libsodium. Both
 * decoders peel two layers of base64: the outer one yields the file's text, which is split into
 * lines, and the record lines inside decode to binary fields at fixed offsets. Verification takes
 * the two decoded structs and goes from the key id to the signature over the data and then to the
 * global signature, stopping at the first failure.
 */
#include "lib/app/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace quillet {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Minisign's own limits on the comments keep both texts far below these.
constexpr std::size_t kKeyTextLimit = 4 * 1024;
constexpr std::size_t kSignatureTextLimit = 16 * 1024;

// A two-byte algorithm id, an eight-byte key id, then the Ed25519 key or signature: 42 and 74
// bytes. The offsets 2 and 10 used below follow from this layout.
constexpr std::size_t kKeyRecord = 2 + 8 + 32;
constexpr std::size_t kSignatureRecord = 2 + 8 + 64;

// Strict base64 with padding: every character must belong to it.
std::optional<std::string> decode_base64(std::string_view text) {
    // Returns 1 when the library is already initialised, so only a negative value is a failure and
    // repeated calls are fine.
    if (sodium_init() < 0) return std::nullopt;
    // Four characters carry three bytes; the extra three make up for the division rounding down. A
    // 42-byte key record is 56 characters long and gets a buffer of 45.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium can stop at a foreign character and still report success, so
    // comparing `end` with the end of the text is what refuses trailing characters, a line feed
    // included.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

enum class Rest { Refused, Ignored };

// The first `count` lines, each ended by a line feed except perhaps the last,
// with a carriage return before the line feed dropped as minisign does. What
// follows them fails unless `rest` says it is ignored.
std::optional<std::vector<std::string_view>> split_lines(std::string_view text, std::size_t count, Rest rest) {
    // The lines are views into `text`, so the decoded string must outlive them.
    std::vector<std::string_view> lines;
    while (!text.empty() && lines.size() < count) {
        const std::size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
        while (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
    }
    // The line feed that ends the last wanted line is already consumed here: with a count of 2,
    // "a\nb\n" passes under Refused, but "a\nb\n\n" does not.
    if (lines.size() != count || (rest == Rest::Refused && !text.empty())) return std::nullopt;
    return lines;
}

// Reads N bytes without a length check; callers compare the record's size with the expected one
// first.
template <std::size_t N>
void copy_bytes(std::string_view from, std::array<std::uint8_t, N>& to) {
    std::copy_n(reinterpret_cast<const std::uint8_t*>(from.data()), N, to.begin());
}

bool verify_detached(const std::array<std::uint8_t, 64>& signature, std::span<const std::uint8_t> message,
                     const std::array<std::uint8_t, 32>& key) {
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace

std::expected<MinisignPublicKey, std::string> decode_public_key(std::string_view base64_file) {
    const std::string not_a_key = "公钥不是 minisign 公钥文件的 base64 文本";
    // Tested before decoding, because the decode buffer grows with the text.
    if (base64_file.size() > kKeyTextLimit) return std::unexpected(not_a_key);
    auto file = decode_base64(base64_file);
    if (!file) return std::unexpected(not_a_key);
    auto lines = split_lines(*file, 2, Rest::Refused);
    if (!lines || !(*lines)[0].starts_with(kUntrustedPrefix)) return std::unexpected(not_a_key);
    auto record = decode_base64((*lines)[1]);
    if (!record || record->size() != kKeyRecord) return std::unexpected(not_a_key);
    if (!record->starts_with("Ed")) return std::unexpected(std::string("公钥不是 Ed25519 公钥"));
    MinisignPublicKey key;
    copy_bytes(std::string_view(*record).substr(2, 8), key.key_id);
    copy_bytes(std::string_view(*record).substr(10), key.key);
    return key;
}

std::expected<MinisignSignature, std::string> decode_signature(std::string_view base64_file) {
    const std::string not_a_signature = "签名不是 minisign 签名文件的 base64 文本";
    if (base64_file.size() > kSignatureTextLimit) return std::unexpected(not_a_signature);
    auto file = decode_base64(base64_file);
    if (!file) return std::unexpected(not_a_signature);
    // Minisign reads the four lines and nothing after them.
    auto lines = split_lines(*file, 4, Rest::Ignored);
    if (!lines || !(*lines)[0].starts_with(kUntrustedPrefix) || !(*lines)[2].starts_with(kTrustedPrefix))
        return std::unexpected(not_a_signature);
    auto record = decode_base64((*lines)[1]);
    auto global = decode_base64((*lines)[3]);
    if (!record || record->size() != kSignatureRecord || !global || global->size() != 64)
        return std::unexpected(not_a_signature);

    MinisignSignature signature;
    // The two ids differ only in the case of the second letter, so this comparison must stay
    // case-sensitive.
    if (record->starts_with("ED"))
        signature.signed_data = SignedData::Digest;
    else if (record->starts_with("Ed"))
        signature.signed_data = SignedData::File;
    else
        return std::unexpected(std::string("签名的算法不认识"));
    copy_bytes(std::string_view(*record).substr(2, 8), signature.key_id);
    copy_bytes(std::string_view(*record).substr(10), signature.signature);
    // The global signature does not cover the prefix, so it is cut off here and the rest is kept
    // byte for byte for verify_signature.
    signature.trusted_comment = std::string((*lines)[2].substr(kTrustedPrefix.size()));
    copy_bytes(*global, signature.global_signature);
    return signature;
}

// Needs no package data, so the updater can call it before the download. A matching id is only a
// label and proves nothing about the signature itself.
std::expected<void, std::string> check_signer(const MinisignPublicKey& key, const MinisignSignature& signature) {
    if (key.key_id != signature.key_id) return std::unexpected(std::string("签名用的不是这个程序的更新密钥"));
    return {};
}

std::expected<void, std::string> verify_signature(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                  std::span<const std::uint8_t> data) {
    if (auto signer = check_signer(key, signature); !signer) return signer;
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not start"));

    bool valid = false;
    if (signature.signed_data == SignedData::Digest) {
        // 64 bytes and no hash key, as minisign does it. BLAKE2b mixes the output length into the
        // hash, so a shorter digest would be a different value, not a prefix of this one.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        valid = verify_detached(signature.signature, digest, key.key);
    } else {
        valid = verify_detached(signature.signature, data, key.key);
    }
    if (!valid) return std::unexpected(std::string("更新包与签名不符"));

    // The signed message is the 64 signature bytes followed directly by the comment: a 20-byte
    // comment gives 84 bytes.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!verify_detached(signature.global_signature, global, key.key))
        return std::unexpected(std::string("签名的可信注释与签名不符"));
    return {};
}

}  // namespace quillet
