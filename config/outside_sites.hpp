#pragma once

#include <string>

namespace quillet {

// The outside services the program talks to, fixed when it is built (CMake
// cache variables, checked when the build is configured); nothing reads them
// at run time. An origin is a scheme, a host and an optional port without a
// trailing "/": https, or http for a loopback host in a test build.
struct OutsideSites {
    std::string yuanbao_site;          // the Yuanbao site; its root address is the origin and "/"
    std::string yuanbao_owner_domain;  // the owner's domain text of the cookie filter
    std::string qq_domain;             // the wider QQ domain text of the cookie filter
    std::string channels_sample_link;  // the short link a menu sign-in probes with before any download
    std::string channels_site;         // the WeChat Channels site
    std::string update_origin;         // the program's own update server
    std::string update_pubkey;         // base64 of the minisign public-key file of the update key
};

// The values this build was configured with.
const OutsideSites& outside_sites();

}  // namespace quillet
