#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quillet {

// Checks that a glob pattern is well formed: "*" (any text), "?" (one
// character), "[...]" or "[!...]" (a set, with ranges such as "a-z") and "\"
// before a character that stands for itself. Fails on an unclosed set or a
// trailing backslash.
std::expected<void, std::string> parse_glob(std::string_view pattern);

// Whether the whole of `text` matches `pattern`, compared byte by byte. A
// pattern that does not parse matches nothing.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace quillet
