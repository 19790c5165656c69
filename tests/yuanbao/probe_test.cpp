/*
 * Checks probe_yuanbao_login, which finds out with a single request whether the parse service
 * accepts a cookie. Loopback servers take the place of the service, and each test points the
 * Yuanbao site at one of them. The tests fix that the status alone decides, that the body is not
 * waited for, that a service out of reach counts as a refusal, and that the cookie stays behind
 * when a redirect leads to another origin.
 */
#include "yuanbao/probe.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/loopback_server.hpp"

namespace quillet {
namespace {

using testing::LoopbackServer;

// The servers answer under this path only. A probe sent elsewhere would get httplib's 404 and look
// like a refusal.
constexpr std::string_view kParsePath = "/api/weixin/get_parse_result";
constexpr std::string_view kLink = "https://weixin.qq.com/sph/AqbcfaB3iH";

OutsideSites sites_at(const LoopbackServer& server) {
    OutsideSites sites = outside_sites();
    sites.yuanbao_site = server.url("");
    return sites;
}

// The cases mark out the 2xx range: 200, 204 and 299 are accepted, while 199, 401, 403 and 500 are
// not.
struct StatusCase {
    int status;
    std::string body;
    bool accepted;
};

TEST(YuanbaoProbe, OnlyTheStatusDecides) {
    // The service's own "code" says the opposite of the status each time.
    const StatusCase cases[] = {
        {200, R"({"code":-1,"msg":"登录已过期"})", true},
        {204, "", true},
        {299, R"({"code":1})", true},
        {401, R"({"code":0,"data":{}})", false},
        {403, R"({"code":0})", false},
        {500, R"({"code":0,"data":{}})", false},
        {199, R"({"code":0})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // A new server for each case, so that its list of requests holds this case's probe alone.
        LoopbackServer service;
        service.http().Post(std::string(kParsePath), [&](const httplib::Request&, httplib::Response& response) {
            response.status = c.status;
            response.set_content(c.body, "application/json");
        });
        service.start();
        EXPECT_EQ(probe_yuanbao_login("sid=1", kLink, sites_at(service)), c.accepted);
        auto requests = service.requests();
        // Exactly one: a refused probe is not tried again.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, kParsePath);
        EXPECT_EQ(requests[0].header("cookie"), "sid=1");
    }
}

TEST(YuanbaoProbe, TheBodyIsNotRead) {
    // A body that never ends: reading it would run into the time-out.
    LoopbackServer service;
    service.http().Post(std::string(kParsePath), [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
            static const std::string piece(64 * 1024, ' ');
            service.idle_for(std::chrono::milliseconds(50));
            // Returning false ends the stream, either because the server is stopping or because
            // the client has gone and the write fails. Otherwise the handler would go on for ever
            // and hold up the end of the test.
            return !service.stopping() && sink.write(piece.data(), piece.size());
        });
    });
    service.start();
    EXPECT_TRUE(probe_yuanbao_login("sid=1", kLink, sites_at(service)));
}

TEST(YuanbaoProbe, AServiceThatCannotBeReachedRefuses) {
    OutsideSites sites = outside_sites();
    {
        // The block ends the server's life while sites keeps its address, which leaves a port that
        // was in use a moment ago and no longer answers.
        LoopbackServer closed;
        closed.start();
        sites = sites_at(closed);
    }
    EXPECT_FALSE(probe_yuanbao_login("sid=1", kLink, sites));
}

TEST(YuanbaoProbe, TheCookieGoesOnlyToTheYuanbaoSite) {
    // A redirect to another origin is followed without the cookie.
    LoopbackServer elsewhere;
    elsewhere.http().Post(std::string(kParsePath), [](const httplib::Request&, httplib::Response& response) {
        response.set_content("{}", "application/json");
    });
    elsewhere.start();
    // Declared after elsewhere and so destroyed before it, because the handler below refers to
    // elsewhere.
    LoopbackServer service;
    service.http().Post(std::string(kParsePath), [&](const httplib::Request&, httplib::Response& response) {
        // 307 keeps the method and the body, so the probe arrives at the second server as a POST
        // again and finds its route.
        response.status = 307;
        // The host is the same; the other port is enough to make it another origin.
        response.set_header("Location", elsewhere.url(kParsePath));
    });
    service.start();
    probe_yuanbao_login("sid=secret", kLink, sites_at(service));
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].header("cookie"), "sid=secret");
    // Shows that the redirect was followed. Without this, the missing cookie would prove nothing.
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_EQ(elsewhere.requests()[0].header("cookie"), "");
}

}  // namespace
}  // namespace quillet
