#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillet {

// Per-user protection of a secret text stored in a file. The key is 32 random
// bytes in app_data_dir()/secret.key (mode 0600, created on first use); a
// protected text is SEALED_PREFIX followed by base64 of nonce and
// XChaCha20-Poly1305 ciphertext, so it is never mistaken for a plain cookie.
inline constexpr std::string_view SEALED_PREFIX = "quillet-sealed:v1:";

// Whether `stored` has the protected form (whether or not it can be opened).
bool is_sealed(std::string_view stored);

// Protects `plain` with the user's key, creating the key when it is missing.
std::expected<std::string, std::string> seal_text(std::string_view plain);
// Opens a protected text; fails when the key is missing or different or the
// text was altered.
std::expected<std::string, std::string> open_sealed(std::string_view stored);

// The same with an explicit key file, for tests.
std::expected<std::string, std::string> seal_text(std::string_view plain, const std::filesystem::path& key_file);
std::expected<std::string, std::string> open_sealed(std::string_view stored, const std::filesystem::path& key_file);

}  // namespace quillet
