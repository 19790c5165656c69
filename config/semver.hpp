#pragma once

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

}  // namespace quillet
