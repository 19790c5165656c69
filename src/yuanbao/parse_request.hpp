#pragma once

#include <string_view>

#include "config/outside_sites.hpp"
#include "downloader/http/http_client.hpp"

namespace quillet {

// The desktop browser that requests to the Yuanbao and Channels services
// speak as.
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/142.0.0.0 "
    "Safari/537.36";

// The Yuanbao site's root address: its origin and "/".
std::string yuanbao_root(const OutsideSites& sites);

// The Yuanbao parse request for `link`, carrying `cookie` exactly as given: a
// POST to the site's "/api/weixin/get_parse_result" with the nine headers in
// their fixed order and the compact body {"scene":1,"type":
// "video_channel_url","url":link}. Prepared, not sent; a cookie that no
// header may hold makes the send fail.
HttpRequest yuanbao_parse_request(std::string_view cookie, std::string_view link,
                                  const OutsideSites& sites = outside_sites());

}  // namespace quillet
