#include "yuanbao/probe.hpp"

#include "downloader/http/http_client.hpp"
#include "yuanbao/parse_request.hpp"

namespace quillet {

bool probe_yuanbao_login(std::string_view cookie, std::string_view link, const OutsideSites& sites) {
    auto client = build_caller_client();
    if (!client) return false;
    // The response is dropped unread, which ends the transfer: a service
    // that sends an endless body costs nothing here.
    auto response = client->send(yuanbao_parse_request(cookie, link, sites));
    return response && response->success();
}

}  // namespace quillet
