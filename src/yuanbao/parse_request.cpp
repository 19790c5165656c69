/*
 * Builds the POST request with which the sign-in probe tries a cookie, and the root address that
 * serves both as its referer and as the sign-in window's start page.
 */
#include "yuanbao/parse_request.hpp"

#include "lib/core/json.hpp"

namespace quillet {

std::string yuanbao_root(const OutsideSites& sites) { return sites.yuanbao_site + "/"; }

HttpRequest yuanbao_parse_request(std::string_view cookie, std::string_view link, const OutsideSites& sites) {
    HttpRequest request;
    request.method = "POST";
    request.url = sites.yuanbao_site + "/api/weixin/get_parse_result";
    request.headers = {
        {"cookie", std::string(cookie)},
        {"accept", "application/json, text/plain, */*"},
        {"accept-language", "zh-CN,zh;q=0.9"},
        {"content-type", "application/json"},
        {"origin", sites.yuanbao_site},
        {"referer", yuanbao_root(sites)},
        {"user-agent", std::string(kBrowserUserAgent)},
        {"x-requested-with", "XMLHttpRequest"},
        {"x-source", "web"},
    };
    const Json body{{"scene", 1}, {"type", "video_channel_url"}, {"url", std::string(link)}};
    // Indent -1 keeps the body on one line. The replace handler turns invalid UTF-8 in the link
    // into U+FFFD, where the default handler would throw.
    request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return request;
}

}  // namespace quillet
