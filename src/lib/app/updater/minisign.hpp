#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

// Minisign's public keys and signatures. A signature covers the file itself
// ("Ed", the legacy form) or its BLAKE2b-512 digest ("ED", the default), and
// a global signature covers that signature and the trusted comment, so the
// comment cannot be changed either.
namespace quillet {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

enum class SignedData { File, Digest };

struct MinisignSignature {
    SignedData signed_data = SignedData::Digest;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// From the base64 text of a public-key file (a comment line and the key line).
std::expected<MinisignPublicKey, std::string> decode_public_key(std::string_view base64_file);

// From the base64 text of a signature file (comment, signature, trusted
// comment, global signature); as with minisign, lines after these four are
// not read.
std::expected<MinisignSignature, std::string> decode_signature(std::string_view base64_file);

// Fails when the signature names another key than this one.
std::expected<void, std::string> check_signer(const MinisignPublicKey& key, const MinisignSignature& signature);

// Checks the signer, the signature over `data` and the global signature.
std::expected<void, std::string> verify_signature(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                  std::span<const std::uint8_t> data);

}  // namespace quillet
