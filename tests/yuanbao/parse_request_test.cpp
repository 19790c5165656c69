/*
 * Checks the Yuanbao parse request as it arrives on the wire. A raw peer on loopback takes the
 * place of the service and keeps what it received, so the order and spelling of the headers and
 * the text of the body can be compared exactly. The second test covers a cookie that must stop the
 * request before it reaches the peer.
 */
#include "yuanbao/parse_request.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/raw_http_peer.hpp"

namespace quillet {
namespace {

using testing::RawHttpPeer;

TEST(YuanbaoParseRequest, NineHeadersInOrderAndACompactBody) {
    RawHttpPeer service("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    OutsideSites sites = outside_sites();
    sites.yuanbao_site = fmt::format("http://127.0.0.1:{}", service.port());
    const std::string cookie = " a=1; b=2 ";  // sent as given, blanks and all
    // The quote in the link has to arrive escaped in the JSON body.
    const std::string link = "https://weixin.qq.com/sph/A\"b";

    auto client = HttpClient::default_client();
    auto response = client->send(yuanbao_parse_request(cookie, link, sites));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status(), 200);

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& seen = requests[0];
    EXPECT_TRUE(seen.head.starts_with("POST /api/weixin/get_parse_result HTTP/1.1\r\n")) << seen.head;
    // Keeps the order of arrival. The lists are compared whole, so a header that is moved, missing
    // or added fails the test.
    std::vector<std::string> ours;
    for (const auto& line : seen.header_lines()) {
        // The HTTP library adds its own host and body length.
        if (line.starts_with("Host:") || line.starts_with("Content-Length:")) continue;
        ours.push_back(line);
    }
    // The cookie line has two blanks after its colon: one separates name and value, the other is
    // the cookie's own.
    const std::vector<std::string> expected{
        "cookie:  a=1; b=2 ",
        "accept: application/json, text/plain, */*",
        "accept-language: zh-CN,zh;q=0.9",
        "content-type: application/json",
        "origin: " + sites.yuanbao_site,
        "referer: " + sites.yuanbao_site + "/",
        "user-agent: " + std::string(kBrowserUserAgent),
        "x-requested-with: XMLHttpRequest",
        "x-source: web",
    };
    EXPECT_EQ(ours, expected);
    // Compared as text and not as JSON, so the order of the keys and the lack of blanks count too.
    EXPECT_EQ(seen.body, R"({"scene":1,"type":"video_channel_url","url":"https://weixin.qq.com/sph/A\"b"})");
}

TEST(YuanbaoParseRequest, ACookieNoHeaderMayHoldIsNeverSent) {
    RawHttpPeer service("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    OutsideSites sites = outside_sites();
    sites.yuanbao_site = fmt::format("http://127.0.0.1:{}", service.port());
    // Written out as it stands, the line break would end the cookie header and start a second one,
    // "x: y".
    auto response = HttpClient::default_client()->send(yuanbao_parse_request("a=1\r\nx: y", "l", sites));
    ASSERT_FALSE(response);
    // An error could also come from a failed exchange. The empty list shows that no request
    // arrived.
    EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace quillet
