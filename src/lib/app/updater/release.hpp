#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "config/semver.hpp"

namespace quillet {

// The platform keys of this build in a release description's "platforms",
// the one that names the kind of package first.
inline constexpr std::array<std::string_view, 2> kPlatformKeys{"linux-x86_64-bin", "linux-x86_64"};

// What a release description announces for this platform.
struct Release {
    std::string version;  // as the server wrote it
    SemVer parsed_version;
    std::string notes;
    std::string pub_date;
    std::string url;        // of the package
    std::string signature;  // base64 of the package's minisign signature file
};

// Reads a release description: "version", optional "notes" and "pub_date",
// and the package's "url" and "signature", from this platform's entry of
// "platforms" when the description has that object, else from its top.
std::expected<Release, std::string> parse_release(std::string_view text);

// Whether the release is newer than the running version in semantic-version
// precedence.
bool is_newer(const Release& release, const SemVer& running);

}  // namespace quillet
