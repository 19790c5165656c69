#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillet {

// Text helpers over UTF-8. Invalid input bytes never fail: they count as
// U+FFFD where a result must be text.

// Full Unicode lower-case mapping (root locale), e.g. "İ" becomes "i̇".
std::string to_lower_full(std::string_view text);
// Full Unicode upper-case mapping (root locale), e.g. "ß" becomes "SS".
std::string to_upper_full(std::string_view text);

// Whether the scalar value has the Unicode White_Space property.
bool is_white_space(char32_t c);

// The scalar values of `text`, each ill-formed sequence as one U+FFFD; and
// back to UTF-8 (a value that is no scalar value becomes U+FFFD).
std::u32string to_scalars(std::string_view text);
std::string from_scalars(std::u32string_view scalars);

// Removes Unicode White_Space (U+3000 included) from both ends.
std::string trim_white_space(std::string_view text);

// Whether `bytes` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view bytes);

// The first `max_scalars` Unicode scalar values of `text` (all of it when it
// is shorter); never splits a character.
std::string truncate_scalars(std::string_view text, std::size_t max_scalars);

// Any bytes as valid UTF-8: each ill-formed sequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// A path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

// ASCII helpers for protocol text (header names, hex digits, file
// extensions), where only ASCII letters have a case.
bool is_ascii_space(char c);
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
// Removes ASCII white space (space, tab, line feed, carriage return, form
// feed, vertical tab) from both ends.
std::string_view trim_ascii_space(std::string_view text);

}  // namespace quillet
