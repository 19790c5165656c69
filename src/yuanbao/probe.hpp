#pragma once

#include <string_view>

#include "config/outside_sites.hpp"

namespace quillet {

// Whether the Yuanbao service accepts `cookie`: one real parse request for
// `link` to the configured Yuanbao site, with a 15-second limit on the whole
// request. Only the reply's status decides (200 to 299); its body is never
// read. A request that cannot be sent counts as refused.
bool probe_yuanbao_login(std::string_view cookie, std::string_view link, const OutsideSites& sites);

}  // namespace quillet
