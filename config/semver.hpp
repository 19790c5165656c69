#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillet {

// A semantic version "MAJOR.MINOR.PATCH[-PRE][+BUILD]".
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
};

// Parses a semantic version strictly: numbers without leading zeros,
// identifiers of [0-9A-Za-z-] that are not empty.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence of semantic versions 2.0: the three numbers, then a version
// without a pre-release above one with it, then the pre-release identifiers
// one by one (numbers by value and below words, words in ASCII order, a
// shorter list below a longer one it begins). Build metadata takes no part,
// so two versions that differ only there are equivalent.
std::weak_ordering semver_precedence(const SemVer& a, const SemVer& b);

}  // namespace quillet
