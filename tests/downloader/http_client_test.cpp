/*
 * Checks the HTTP client against loopback servers, from the choice of proxy to the last piece of a
 * body. Settings come in as a function, so the builder can be given fixed values instead of the
 * machine's. A config builds a client, the client returns a response before the body is complete,
 * and the body is pulled from it until an empty piece marks the end. Errors are text in
 * std::expected and can come from the request or from a later read. The last tests cover text
 * decoding and the desktop's proxy listing.
 */
#include "downloader/http/http_client.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "support/loopback_server.hpp"
#include "support/raw_http_peer.hpp"
#include "support/temp_env.hpp"

namespace quillet {
namespace {

// The bytes the test's own thread allocates while it counts.
thread_local bool t_counting = false;
// Being thread_local keeps the server's threads out of the sum and needs no lock. Both variables
// start from constants, so operator new can read them even before main.
thread_local std::size_t t_allocated = 0;

}  // namespace
}  // namespace quillet

// GCC takes the free in a replaced operator delete for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    // Adds the size asked for and takes nothing off on free, so the sum is all memory requested,
    // not memory in use. The array form of new forwards here by default and is counted too.
    if (quillet::t_counting) quillet::t_allocated += size;
    // malloc(0) may return null, which would be taken for lack of memory, so one byte is requested
    // instead.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
// Must free with std::free, to match the malloc above. The sized form below is needed as well,
// because the compiler may choose either.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace quillet {
namespace {

using testing::LoopbackServer;
using testing::RawHttpPeer;
using testing::TempEnv;

// Wraps fixed values in the kind of function the builder reads its settings from. The capture is a
// copy, so the function may outlive the argument. nullopt plays settings that cannot be opened.
InternetSettings fixed(std::optional<InternetSettingsValues> values) {
    return [values] { return values; };
}

// 1 is the enable value that counts as switched on; the table below shows that 0 and 2 do not.
InternetSettings proxy_on(std::string server) { return fixed(InternetSettingsValues{1u, std::move(server)}); }

// The proxy environment of the machine must not reach the loopback tests.
class HttpClientTest : public ::testing::Test {
protected:
    HttpClientTest() {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env.set(name, std::nullopt);
        // Exempts the loopback address from a proxy named in the environment. The second half of
        // the explicit proxy test depends on it.
        env.set("no_proxy", "127.0.0.1");
    }
    TempEnv env;
};

struct BuilderCase {
    const char* label;
    std::optional<InternetSettingsValues> values;
    // nullopt: no explicit proxy is set, and the environment's rules stay in force.
    std::optional<std::string> proxy;
};

TEST_F(HttpClientTest, BuilderTakesOnlyAUsableSwitchedOnProxy) {
    const BuilderCase cases[] = {
        {"settings cannot be opened", std::nullopt, std::nullopt},
        {"host and port", InternetSettingsValues{1u, "127.0.0.1:8080"}, "http://127.0.0.1:8080"},
        {"scheme kept", InternetSettingsValues{1u, "socks5://127.0.0.1:1080"}, "socks5://127.0.0.1:1080"},
        {"https proxy kept", InternetSettingsValues{1u, "https://proxy.test:8443"}, "https://proxy.test:8443"},
        {"blanks trimmed", InternetSettingsValues{1u, " \t127.0.0.1:8080\u3000\n"}, "http://127.0.0.1:8080"},
        {"switched off", InternetSettingsValues{0u, "127.0.0.1:8080"}, std::nullopt},
        {"enable 2", InternetSettingsValues{2u, "127.0.0.1:8080"}, std::nullopt},
        {"enable not a number", InternetSettingsValues{std::nullopt, "127.0.0.1:8080"}, std::nullopt},
        {"no server", InternetSettingsValues{1u, std::nullopt}, std::nullopt},
        {"only blanks", InternetSettingsValues{1u, "  \u3000 "}, std::nullopt},
        {"per-scheme list", InternetSettingsValues{1u, "http=127.0.0.1:1;https=127.0.0.1:2"}, std::nullopt},
        {"unknown scheme", InternetSettingsValues{1u, "ftp://127.0.0.1:21"}, std::nullopt},
        {"port not a number", InternetSettingsValues{1u, "127.0.0.1:80x"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto config = http_client_builder(fixed(c.values));
        // ASSERT, because address() below may be read only when a proxy is there.
        ASSERT_EQ(config.explicit_proxy().has_value(), c.proxy.has_value());
        if (c.proxy) {
            EXPECT_EQ(config.explicit_proxy()->address(), *c.proxy);
        }
        // The builder leaves both time limits open. The 15 s total is added by
        // build_caller_client, as the next test shows.
        EXPECT_FALSE(config.total_timeout());
        EXPECT_FALSE(config.connect_limit());
    }
}

TEST_F(HttpClientTest, CallersGetTheirOneTimeout) {
    auto total = build_caller_client(fixed(std::nullopt));
    ASSERT_TRUE(total);
    EXPECT_EQ(total->config().total_timeout(), std::chrono::milliseconds(15000));
    EXPECT_FALSE(total->config().connect_limit());
    // No request is sent in this test, so nothing has to listen at the proxy's address.
    auto proxied = build_caller_client(proxy_on("127.0.0.1:9"));
    ASSERT_TRUE(proxied);
    EXPECT_EQ(proxied->config().total_timeout(), std::chrono::milliseconds(15000));
    EXPECT_EQ(proxied->config().explicit_proxy()->address(), "http://127.0.0.1:9");
}

TEST_F(HttpClientTest, ExplicitProxyCarriesEveryRequestEvenWithABypassList) {
    LoopbackServer proxy;
    // This server plays the proxy but forwards nothing. It answers every GET itself, so the body
    // tells which of the two servers was reached.
    proxy.http().Get(
        ".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("via proxy", "text/plain"); });
    proxy.start();
    LoopbackServer origin;
    origin.http().Get("/x",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
    origin.start();

    // no_proxy lists the origin's address, yet the explicit proxy is still used.
    auto client = http_client_builder(proxy_on(fmt::format("127.0.0.1:{}", proxy.port()))).build();
    ASSERT_TRUE(client);
    auto response = client->get(origin.url("/x"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->text().value_or(""), "via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    // A proxy is asked with the full URL as the target, not just "/x", since it has to know the
    // host.
    EXPECT_EQ(proxy.requests()[0].target, origin.url("/x"));
    EXPECT_EQ(origin.requests().size(), 0u);

    // Without an explicit proxy, no_proxy from the environment applies.
    auto plain = http_client_builder(fixed(InternetSettingsValues{0u, "x"})).build();
    env.set("http_proxy", proxy.url(""));
    auto direct = plain->get(origin.url("/x"));
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(direct->text().value_or(""), "direct");
}

TEST_F(HttpClientTest, RequestCarriesCallerHeadersAndAcceptDefault) {
    LoopbackServer server;
    server.http().Get("/h",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    server.http().Post(
        "/p", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
    server.start();
    auto client = HttpClient::default_client();
    ASSERT_TRUE(client);

    auto plain = client->get(server.url("/h"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status_text(), "200 OK");
    auto seen = server.requests().back();
    EXPECT_EQ(seen.header("Accept"), "*/*");
    // Unlike Accept, a User-Agent is not filled in when the caller gives none.
    EXPECT_EQ(seen.headers.count("User-Agent"), 0u);

    // Header names are compared without regard to case: the caller's "accept" replaces the default
    // instead of being sent beside it, so the count stays at 1.
    auto own = client->get(server.url("/h"), {{"accept", "text/html"}, {"user-agent", "Quillet-Test/1"}});
    ASSERT_TRUE(own);
    seen = server.requests().back();
    EXPECT_EQ(seen.headers.count("Accept"), 1u);
    EXPECT_EQ(seen.header("Accept"), "text/html");
    EXPECT_EQ(seen.header("User-Agent"), "Quillet-Test/1");

    HttpRequest post;
    post.method = "POST";
    post.url = server.url("/p");
    // Sets the body and also the JSON Content-Type, which the last check of this test looks for.
    post.json_body(R"({"a":1})");
    auto echoed = client->send(post);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->text().value_or(""), R"({"a":1})");
    EXPECT_EQ(server.requests().back().header("Content-Type"), "application/json");
}

TEST_F(HttpClientTest, HeaderWithAControlCharacterIsNeverSent) {
    LoopbackServer server;
    server.http().Get("/x",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    server.start();
    auto client = HttpClient::default_client();
    // A line break inside a value would end the header and let the rest pass as a header of its
    // own, such as "x-injected: 1". The length 3 is needed for the value with a zero byte, which
    // would otherwise end at "a".
    for (const std::string& value : {std::string("a\r\nx-injected: 1"), std::string("a\0b", 3), std::string("a\nb"),
                                     std::string("a\x01b"), std::string("a\x1b[31mb"), std::string("a\x7f")}) {
        auto response = client->get(server.url("/x"), {{"referer", value}});
        ASSERT_FALSE(response);
        // The message names the header but does not repeat its value.
        EXPECT_EQ(response.error(), "invalid HTTP header value for referer");
    }
    EXPECT_EQ(server.requests().size(), 0u);
    // A tab is white space inside a value.
    auto tabbed = client->get(server.url("/x"), {{"referer", "a\tb"}});
    ASSERT_TRUE(tabbed) << tabbed.error();
    EXPECT_EQ(server.requests().back().header("Referer"), "a\tb");
}

TEST_F(HttpClientTest, StatusIsShownWithItsStandardReason) {
    LoopbackServer server;
    server.http().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        res.set_content("custom reason ignored", "text/plain");
    });
    server.start();
    auto client = HttpClient::default_client();
    // The reason comes from the code, not from what the server sent. 599 has no standard reason,
    // so the number stands alone.
    const std::pair<int, const char*> cases[] = {
        {404, "404 Not Found"}, {403, "403 Forbidden"}, {502, "502 Bad Gateway"}, {201, "201 Created"}, {599, "599"}};
    for (auto [code, shown] : cases) {
        auto response = client->get(server.url(fmt::format("/status/{}", code)));
        // A 404 or 502 is still a response and not an error; success() is what tells the 2xx codes
        // apart.
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status(), code);
        EXPECT_EQ(response->status_text(), shown);
        EXPECT_EQ(response->success(), code >= 200 && code < 300);
    }
}

TEST_F(HttpClientTest, BodyArrivesInPiecesAndTheCallerCanStop) {
    LoopbackServer server;
    server.http().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
            // offset is the number of body bytes written so far: 0, 1000 and 2000 give pieces of
            // a, b and c, and 3000 ends the body.
            if (offset >= 3000) {
                sink.done();
                return true;
            }
            std::string piece(1000, static_cast<char>('a' + offset / 1000));
            sink.write(piece.data(), piece.size());
            // The pause sends the pieces apart, so that the client can see more than one.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return true;
        });
    });
    server.http().Get("/endless", [&server](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&server](size_t, httplib::DataSink& sink) {
            std::string piece(64 * 1024, 'z');
            server.idle_for(std::chrono::milliseconds(5));
            // Checking stopping() lets this endless body end when the server shuts down.
            return !server.stopping() && sink.write(piece.data(), piece.size());
        });
    });
    server.start();
    auto client = HttpClient::default_client();

    auto response = client->get(server.url("/chunked"));
    ASSERT_TRUE(response);
    // A chunked body declares no length, so there is none to report.
    EXPECT_FALSE(response->content_length());
    std::string body;
    int pieces = 0;
    for (;;) {
        auto chunk = response->next_chunk();
        ASSERT_TRUE(chunk) << chunk.error();
        // Two layers: the outer one holds an error, the inner one is empty at the end of the body.
        if (!*chunk) break;
        body.append(**chunk);
        ++pieces;
    }
    EXPECT_EQ(body, std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));
    // Not 3, because pieces may be joined on their way.
    EXPECT_GE(pieces, 2);

    auto started = std::chrono::steady_clock::now();
    {
        // The inner scope destroys the response with its body unread. The server would go on
        // sending, so giving up must break the transfer off instead of reading to the end; the
        // time check below would catch that.
        auto endless = client->get(server.url("/endless"));
        ASSERT_TRUE(endless);
        auto first = endless->next_chunk();
        ASSERT_TRUE(first && *first);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(HttpClientTest, LargeBodyComesWholeInBoundedPieces) {
    std::string body(24 * 1024 * 1024, '\0');
    // i * 31 alone repeats every 256 bytes. The slow i / 977 term stretches the period to 16 * 977
    // = 15632 bytes, so a lost or misplaced piece is far more likely to show in the comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + i / 977);
    LoopbackServer server;
    server.http().Get("/big", [&body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    server.start();
    auto response = HttpClient::default_client()->get(server.url("/big"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->content_length(), body.size());
    std::string received;
    std::size_t largest = 0;
    bool owned = false;
    for (;;) {
        // Both ways of reading may be mixed.
        if (owned) {
            // take_chunk gives the caller a buffer of its own, while next_chunk lends a view.
            // Taking turns checks that neither loses bytes the other would have read.
            auto piece = response->take_chunk();
            ASSERT_TRUE(piece) << piece.error();
            if (!*piece) break;
            largest = std::max(largest, (*piece)->size());
            received += **piece;
        } else {
            auto piece = response->next_chunk();
            ASSERT_TRUE(piece) << piece.error();
            if (!*piece) break;
            largest = std::max(largest, (*piece)->size());
            received += **piece;
        }
        owned = !owned;
    }
    // EXPECT_TRUE instead of EXPECT_EQ, so a mismatch does not print 24 MiB twice.
    EXPECT_TRUE(received == body);
    EXPECT_LE(largest, 2u * 1024 * 1024);
}

// A chunk loop that gives each piece's buffer back allocates nothing per
// piece: after the first few, pieces arrive in the buffers given back.
TEST_F(HttpClientTest, PiecesArriveInTheBuffersGivenBack) {
    const std::size_t size = 64 * 1024 * 1024;
    LoopbackServer server;
    server.http().Get("/big", [size](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(size, "application/octet-stream", [](size_t, size_t length, httplib::DataSink& sink) {
            static const std::string block(256 * 1024, 'b');
            // length is what is still to be sent, so the last write does not run past the declared
            // size.
            return sink.write(block.data(), std::min(length, block.size()));
        });
    });
    server.start();
    auto response = HttpClient::default_client()->get(server.url("/big"));
    ASSERT_TRUE(response);
    std::size_t received = 0;
    std::size_t pieces = 0;
    // Counting starts once the response is there, which leaves the connection's set-up out of the
    // sum.
    t_allocated = 0;
    t_counting = true;
    for (;;) {
        auto piece = response->take_chunk();
        ASSERT_TRUE(piece) << piece.error();
        if (!*piece) break;
        received += (*piece)->size();
        ++pieces;
        // Comes after size() is read, because the move gives the string's contents away.
        response->give_back(std::move(**piece));
    }
    t_counting = false;
    EXPECT_EQ(received, size);
    // Pieces are at most 2 MiB, as the test above checks, so 64 MiB need at least 32 of them.
    EXPECT_GE(pieces, 32u);
    // The first pieces take a buffer of their own, the rest none.
    EXPECT_LT(t_allocated, size / 4) << pieces << " pieces";
}

TEST_F(HttpClientTest, BodyCutOffMidwayFailsAfterTheDataThatCame) {
    LoopbackServer server;
    server.http().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(10000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
            // Breaks off after 4000 of the 10000 bytes promised, so the client sees the connection
            // end too early.
            if (offset >= 4000) return false;
            std::string piece(4000, 'x');
            sink.write(piece.data(), piece.size());
            return true;
        });
    });
    server.start();
    auto response = HttpClient::default_client()->get(server.url("/cut"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->content_length(), 10000u);
    std::size_t received = 0;
    std::string failure;
    for (;;) {
        auto chunk = response->next_chunk();
        // No ASSERT here: the error is the expected end of this loop and is kept for the checks
        // below.
        if (!chunk) {
            failure = chunk.error();
            break;
        }
        if (!*chunk) break;
        received += (*chunk)->size();
    }
    // What arrived is handed out first and the error follows on a later read. A caller must
    // therefore not take data received so far for a whole body.
    EXPECT_EQ(received, 4000u);
    EXPECT_FALSE(failure.empty());
}

TEST_F(HttpClientTest, FollowsTenRedirectsButNotEleven) {
    LoopbackServer server;
    server.http().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        // Each hop leads to the next lower number, so /hop/10 needs ten redirects to reach /hop/0
        // and /hop/11 needs eleven.
        int left = std::stoi(req.matches[1]);
        if (left == 0) {
            res.set_content("arrived", "text/plain");
        } else {
            res.set_redirect(fmt::format("/hop/{}", left - 1), 302);
        }
    });
    server.start();
    auto client = HttpClient::default_client();
    auto ten = client->get(server.url("/hop/10"));
    ASSERT_TRUE(ten) << ten.error();
    EXPECT_EQ(ten->status(), 200);
    EXPECT_EQ(ten->text().value_or(""), "arrived");
    auto eleven = client->get(server.url("/hop/11"));
    ASSERT_FALSE(eleven);
    EXPECT_NE(eleven.error().find("redirect"), std::string::npos) << eleven.error();
}

// As browsers do: 301, 302 and 303 turn a POST into a GET without its body,
// 307 and 308 send the same request again.
TEST_F(HttpClientTest, RedirectedPostIsFollowedAsBrowsersDo) {
    LoopbackServer server;
    server.http().Post(R"(/from/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        // A Location without a host is resolved against the address of the request.
        res.set_header("Location", "/to");
    });
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.method + " " + req.body, "text/plain");
    };
    server.http().Get("/to", echo);
    server.http().Post("/to", echo);
    server.start();
    auto client = HttpClient::default_client();
    const struct {
        int code;
        // The echo is method, space and body, so "GET " with nothing after the space means that no
        // body came.
        const char* arrived;
        // Whether the headers that describe a body should arrive. On a GET without a body they
        // would describe something that is not there.
        bool body_headers;
    } cases[] = {
        {301, "GET ", false},           {302, "GET ", false},           {303, "GET ", false},
        {307, R"(POST {"a":1})", true}, {308, R"(POST {"a":1})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        HttpRequest post;
        post.method = "POST";
        post.url = server.url(fmt::format("/from/{}", c.code));
        post.json_body(R"({"a":1})");
        auto response = client->send(post);
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->text().value_or(""), c.arrived);
        // The last request is the one after the redirect; the POST to /from comes before it.
        const auto seen = server.requests().back();
        EXPECT_EQ(seen.target, "/to");
        EXPECT_EQ(seen.headers.count("Content-Type"), c.body_headers ? 1u : 0u);
        EXPECT_EQ(seen.headers.count("Content-Length"), c.body_headers ? 1u : 0u);
    }
}

TEST_F(HttpClientTest, TotalTimeoutCoversTheBodyAndConnectTimeoutDoesNot) {
    LoopbackServer server;
    server.http().Get("/slow", [&server](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&server](size_t offset, httplib::DataSink& sink) {
            // The first call sends "a", waits 1.2 s and sends "b". The second call sees an offset
            // of 2 and ends the body.
            if (offset > 0) {
                sink.done();
                return true;
            }
            sink.write("a", 1);
            server.idle_for(std::chrono::milliseconds(1200));
            sink.write("b", 1);
            return true;
        });
    });
    server.start();
    // 400 ms is shorter than the pause of 1.2 s, so the total limit runs out while the body is
    // still coming.
    auto bounded = HttpClientConfig::defaults().timeout(std::chrono::milliseconds(400)).build();
    auto whole = bounded->get(server.url("/slow"));
    // The limit may strike in get or during the read, depending on timing, so both errors are
    // folded into one value.
    std::expected<std::string, std::string> text = whole ? whole->text() : std::unexpected(whole.error());
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().find("timed out"), std::string::npos) << text.error();

    // The same 400 ms now bound only the connecting, which is over before the pause begins, so the
    // whole "ab" arrives.
    auto connect_only = HttpClientConfig::defaults().connect_timeout(std::chrono::milliseconds(400)).build();
    auto slow = connect_only->get(server.url("/slow"));
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->text().value_or("failed"), "ab");
}

TEST_F(HttpClientTest, StallLimitEndsATransferThatStopsSending) {
    LoopbackServer server;
    server.http().Get("/stall", [&server](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&server](size_t offset, httplib::DataSink& sink) {
            // One byte goes out, then the server stays silent with the connection open. No end of
            // the body and no reset tells the client that anything is wrong.
            if (offset == 0) return sink.write("a", 1);
            server.idle_for(std::chrono::seconds(10));
            return false;
        });
    });
    server.start();
    // A rate under 1024 bytes a second, held for 1 s, ends the transfer, long before the server's
    // 10 s are over. A total limit would also cut off long downloads that are still moving.
    auto client = HttpClientConfig::defaults().stall_limit(1024, std::chrono::seconds(1)).build();
    auto response = client->get(server.url("/stall"));
    // The request itself succeeds, and the stall shows only when the body is read.
    ASSERT_TRUE(response) << response.error();
    auto text = response->text();
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().find("Operation too slow"), std::string::npos) << text.error();
}

TEST_F(HttpClientTest, BodyLimitBoundsWhatAServerCanSend) {
    LoopbackServer server;
    server.http().Get("/endless", [&server](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&server](size_t, httplib::DataSink& sink) {
            std::string piece(64 * 1024, 'z');
            return !server.stopping() && sink.write(piece.data(), piece.size());
        });
    });
    server.http().Get("/honest", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(3 * 1024 * 1024, 'h'), "application/octet-stream");
    });
    server.start();
    auto client = HttpClientConfig::defaults().body_limit(1024 * 1024).build();

    auto endless = client->get(server.url("/endless"));
    ASSERT_TRUE(endless);
    std::uint64_t got = 0;
    // Declared outside the loop, because the value that ends it, here the error, is examined
    // afterwards.
    std::expected<std::optional<std::string_view>, std::string> chunk;
    while ((chunk = endless->next_chunk()) && *chunk) got += (*chunk)->size();
    ASSERT_FALSE(chunk);
    EXPECT_EQ(chunk.error(), "对方发来的内容超过了 1 MiB 的上限");
    // The piece that would cross the limit is not handed out, so a caller never holds more than
    // the limit.
    EXPECT_LE(got, 1024u * 1024u);

    // A declared length is the bound, whatever the limit.
    auto honest = client->get(server.url("/honest"));
    ASSERT_TRUE(honest);
    EXPECT_EQ(honest->text().value_or("").size(), 3u * 1024 * 1024);
    auto capped = client->get(server.url("/honest"));
    // A bound given to text() is stricter than the client's own: it holds even against the
    // declared 3 MiB.
    auto text = capped->text(1024);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "对方发来的内容超过了 1024 B 的上限");
}

TEST_F(HttpClientTest, WaitingForTheBodyCanBeCutShort) {
    LoopbackServer server;
    server.http().Get("/late", [&server](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&server](size_t offset, httplib::DataSink& sink) {
            if (offset > 0) {
                sink.done();
                return true;
            }
            // 600 ms of silence span about five waits of 100 ms. The test asks for three, which
            // leaves room on a slow machine.
            server.idle_for(std::chrono::milliseconds(600));
            return sink.write("late", 4);
        });
    });
    server.start();
    auto response = HttpClient::default_client()->get(server.url("/late"));
    ASSERT_TRUE(response);
    int waits = 0;
    std::string body;
    for (;;) {
        auto piece = response->take_chunk_within(std::chrono::milliseconds(100));
        ASSERT_TRUE(piece) << piece.error();
        if (piece->kind == HttpResponse::Piece::Kind::End) break;
        // Waiting means that the time ran out with no data. It is not an error, and the same
        // response can be asked again, which gives a caller a moment to look at a cancel flag.
        if (piece->kind == HttpResponse::Piece::Kind::Waiting) {
            ++waits;
            continue;
        }
        body += piece->data;
    }
    EXPECT_EQ(body, "late");
    EXPECT_GE(waits, 3);
}

// An https request through an explicit proxy asks the proxy for a tunnel
// (CONNECT) and never shows it the path.
TEST_F(HttpClientTest, HttpsGoesThroughTheProxyAsATunnel) {
    // Refuses the tunnel itself, so no TLS is started. The host name goes to the proxy as text and
    // need not resolve here.
    RawHttpPeer proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    auto client = http_client_builder(proxy_on(fmt::format("127.0.0.1:{}", proxy.port()))).build();
    auto response = client->get("https://updates.quillet.example/secret?x=1");
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().find("CONNECT"), std::string::npos) << response.error();
    ASSERT_EQ(proxy.requests().size(), 1u);
    const std::string head = proxy.requests()[0].head;
    // The URL gives no port, so the tunnel is asked for on 443, the standard port for https.
    EXPECT_TRUE(head.starts_with("CONNECT updates.quillet.example:443 HTTP/1.1\r\n")) << head;
    EXPECT_EQ(head.find("secret"), std::string::npos);
}

TEST(HttpText, DecodesByTheCharsetOfItsContentType) {
    // Charset names work in either case and with quotes. With no charset, or an unknown one, the
    // bytes are read as UTF-8, and a byte that does not fit becomes U+FFFD, written here as ef bf
    // bd.
    const struct {
        std::string bytes;
        const char* content_type;
        const char* text;
    } cases[] = {
        {"\xc4\xe3\xba\xc3", "text/html; charset=GBK", "你好"},
        {"\xc4\xe3\xba\xc3", "text/plain;charset=\"gb2312\"", "你好"},
        {"caf\xe9", "text/plain; charset=ISO-8859-1", "café"},
        {"ok \xff", "application/json", "ok \xef\xbf\xbd"},
        {"\xe4\xbd\xa0", "text/plain; charset=no-such-charset", "你"},
        {"", "text/plain; charset=gbk", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_body_text(c.bytes, c.content_type), c.text) << c.content_type;
}

TEST(GsettingsProxy, ListingMeansAsTheDesktopSays) {
    // Each line is a schema, a key and a value. Host and port stand on separate lines and are
    // joined to "proxy.lan:3128".
    const char* manual =
        "org.gnome.system.proxy mode 'manual'\n"
        "org.gnome.system.proxy.http host 'proxy.lan'\n"
        "org.gnome.system.proxy.http port 3128\n";
    auto values = parse_gsettings_proxy_listing(manual);
    ASSERT_TRUE(values);
    EXPECT_EQ(values->proxy_enable, 1u);
    EXPECT_EQ(values->proxy_server, "proxy.lan:3128");

    auto none = parse_gsettings_proxy_listing(
        "org.gnome.system.proxy mode 'auto'\norg.gnome.system.proxy.http host ''\norg.gnome.system.proxy.http port "
        "0\n");
    ASSERT_TRUE(none);
    // Both fields are unset here, rather than enable being 0. The builder treats either as no
    // proxy.
    EXPECT_FALSE(none->proxy_enable);
    EXPECT_FALSE(none->proxy_server);

    // The value is in double quotes because it contains a single quote. There is no port line, so
    // the host stands alone.
    auto quoted = parse_gsettings_proxy_listing(
        "org.gnome.system.proxy mode 'manual'\norg.gnome.system.proxy.http host \"it's\"\n");
    EXPECT_EQ(quoted->proxy_server, "it's");
    auto v6 = parse_gsettings_proxy_listing(
        "org.gnome.system.proxy mode 'manual'\norg.gnome.system.proxy.http host '::1'\norg.gnome.system.proxy.http "
        "port 3128\n");
    // An IPv6 address needs brackets, since its own colons could not be told from the one before
    // the port.
    EXPECT_EQ(v6->proxy_server, "[::1]:3128");
    EXPECT_EQ(http_client_builder([&] { return v6; }).explicit_proxy()->address(), "http://[::1]:3128");
    // An empty listing gives no values at all, the same as settings that cannot be opened.
    EXPECT_FALSE(parse_gsettings_proxy_listing(""));
}

TEST(GsettingsProxy, ReadsTheDesktopSettingThroughGsettings) {
    if (std::system("command -v gsettings >/dev/null 2>&1") != 0) GTEST_SKIP() << "no gsettings here";
    TempEnv env;
    // This backend keeps settings in a file instead of the desktop's own database.
    env.set("GSETTINGS_BACKEND", "keyfile");
    ASSERT_EQ(std::system("gsettings set org.gnome.system.proxy mode manual && "
                          "gsettings set org.gnome.system.proxy.http host 127.0.0.1 && "
                          "gsettings set org.gnome.system.proxy.http port 3128"),
              0);
    auto values = read_desktop_internet_settings();
    ASSERT_TRUE(values);
    EXPECT_EQ(values->proxy_enable, 1u);
    EXPECT_EQ(values->proxy_server, "127.0.0.1:3128");
    // Called without an argument, the builder reads the desktop's settings itself.
    EXPECT_EQ(http_client_builder().explicit_proxy()->address(), "http://127.0.0.1:3128");

    // gsettings can no longer be found through PATH, and the reader then answers with no values.
    env.set("PATH", (env.root() / "empty").string());
    EXPECT_FALSE(read_desktop_internet_settings());
}

}  // namespace
}  // namespace quillet
