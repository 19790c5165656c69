#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::testing {

// Minisign's two signature forms: over the file's BLAKE2b-512 digest (the
// default, "ED") and over the file itself (`-l`, "Ed").
enum class SignatureForm { Prehashed, Legacy };

// A key pair of Debian's minisign tool, kept in a folder of the test's.
class MinisignKeys {
public:
    // Makes a new pair there with `minisign -G -W`; check `ok()`.
    explicit MinisignKeys(std::filesystem::path folder);
    // A pair whose secret key file exists already (the public key unknown).
    static MinisignKeys with_secret_key(std::filesystem::path secret_key, std::filesystem::path folder);

    bool ok() const { return m_ok; }
    // The base64 text of the public-key file, as the configuration holds it.
    std::string public_key_base64() const;
    // The base64 text of the signature file that `minisign -S` makes of `data`.
    std::string sign(std::string_view data, SignatureForm form = SignatureForm::Prehashed,
                     std::string_view trusted_comment = "timestamp:1700000000\tfile:quillet") const;

private:
    MinisignKeys() = default;
    std::filesystem::path m_folder;
    std::filesystem::path m_secret;
    bool m_ok = false;
};

// A key pair and signatures in minisign's format made with libsodium alone.
class SodiumMinisignKeys {
public:
    SodiumMinisignKeys();
    std::string public_key_base64() const;
    std::string sign(std::string_view data, SignatureForm form = SignatureForm::Prehashed,
                     std::string_view trusted_comment = "made with libsodium") const;

private:
    std::string m_key_id;  // 8 bytes
    std::string m_public;  // 32 bytes
    std::string m_secret;  // 64 bytes
};

std::string base64_encode(std::string_view bytes);
// Empty when the text is not base64.
std::string base64_decode(std::string_view text);

// The lines of a file given as base64 (each without its line feed), and the
// base64 of a file made of lines.
std::vector<std::string> lines_of_base64_file(const std::string& base64_file);
std::string base64_file_of(const std::vector<std::string>& lines);

// A signature file (base64) with the key id of the signature `other` put in.
std::string with_key_id_of(const std::string& signature, const std::string& other);
// A signature file (base64) with another trusted comment and the global
// signature of the old one.
std::string with_trusted_comment(const std::string& signature, std::string_view comment);

}  // namespace quillet::testing
