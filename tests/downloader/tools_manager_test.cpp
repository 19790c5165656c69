#include "downloader/tools_manager.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/core/app_folders.hpp"
#include "support/loopback_server.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace quillet {
namespace {

using quillet::testing::read_file;
using quillet::testing::write_file;
using quillet::testing::sha256_hex;

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::TempEnv;

std::string payload(std::size_t size, char seed) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + (i * 7 + i / 251) % 61);
    return data;
}

// How the server answers one path.
struct Route {
    std::string body;
    int status = 200;
    bool chunked = false;  // no Content-Length
    int cut_first = 0;     // this many responses stop after part of the body
    int stall_first = 0;   // this many responses stall after part of the body
    std::string redirect;  // answer 302 to this path
};

class ToolsManagerTest : public ::testing::Test {
public:
    ToolsManagerTest() {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env.set(name, std::nullopt);
        env.set("no_proxy", "127.0.0.1");
        // The desktop's own proxy setting must not reach the loopback server.
        env.set("GSETTINGS_BACKEND", "memory");
        server.http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        server.start();
        tools = tools_dir();
    }

    void route(const std::string& path, Route r) {
        std::lock_guard lock(mutex);
        routes[path] = std::move(r);
    }
    void serve(const std::string& path, std::string body) {
        Route r;
        r.body = std::move(body);
        route(path, std::move(r));
    }

    // A direct row, an xz tar row and a zip row that is only a JavaScript
    // runtime, all served here with their checksum lists.
    void serve_standard_tools() {
        ytdlp_body = payload(700 * 1024, 'a');
        serve("/dl/yt-dlp_linux", ytdlp_body);
        serve("/dl/SHA2-256SUMS",
              fmt::format("{}  yt-dlp.exe\n{}  yt-dlp_linux\n", std::string(64, '0'), sha256_hex(ytdlp_body)));
        fs::path work = env.root() / "pack";
        write_file(work / "ffmpeg-build/bin/ffmpeg", "#!/bin/sh\necho ffmpeg\n");
        write_file(work / "ffmpeg-build/bin/ffprobe", "#!/bin/sh\necho ffprobe\n");
        write_file(work / "ffmpeg-build/bin/ffplay", "ffplay\n");
        write_file(work / "ffmpeg-build/doc/readme.txt", "doc\n");
        ASSERT_EQ(std::system(fmt::format("cd '{}' && tar -cJf ff.tar.xz ffmpeg-build", work.string()).c_str()), 0);
        std::string ff = read_file(work / "ff.tar.xz");
        serve("/ff/ffmpeg-linux64.tar.xz", ff);
        serve("/ff/checksums.sha256", fmt::format("{}  ffmpeg-linux64.tar.xz\n", sha256_hex(ff)));
        write_file(work / "deno", "#!/bin/sh\necho deno\n");
        ASSERT_EQ(std::system(fmt::format("cd '{}' && python3 -c \"import zipfile; z=zipfile.ZipFile('d.zip','w',"
                                          "zipfile.ZIP_DEFLATED); z.write('deno'); z.close()\"",
                                          work.string())
                                  .c_str()),
                  0);
        std::string deno = read_file(work / "d.zip");
        serve("/deno/deno-linux.zip", deno);
        serve("/deno/deno-linux.zip.sha256sum", sha256_hex(deno) + "\n");
    }

    std::vector<ToolSpec> rows() {
        urls = {server.url("/dl/yt-dlp_linux"),          server.url("/dl/SHA2-256SUMS"),
                server.url("/ff/ffmpeg-linux64.tar.xz"), server.url("/ff/checksums.sha256"),
                server.url("/deno/deno-linux.zip"),      server.url("/deno/deno-linux.zip.sha256sum")};
        std::vector<ToolSpec> table(TOOL_SPECS.begin(), TOOL_SPECS.end());
        table[0].url = urls[0];
        table[0].checksums_url = urls[1];
        table[1].url = urls[2];
        table[1].checksums_url = urls[3];
        table[1].asset_name = "ffmpeg-linux64.tar.xz";
        table[2].url = urls[4];
        table[2].checksums_url = urls[5];
        table[2].asset_name = "deno-linux.zip";
        return table;
    }

    std::expected<void, std::string> run(std::optional<std::string_view> force, IncludeJs include_js) {
        auto table = rows();
        return ensure_tools(table, sink(), force, include_js);
    }

    ProgressSink sink() {
        return [this](const Json& value) {
            std::lock_guard lock(mutex);
            events.push_back(value);
        };
    }

    std::vector<Json> recorded() {
        std::lock_guard lock(mutex);
        return events;
    }

    std::string log_text() { return read_file(logs_dir() / "app.log"); }

    static Json final_event() { return {{"phase", "tool"}, {"text", "组件已就绪"}, {"percent", 100}, {"done", true}}; }

    TempEnv env;
    LoopbackServer server;
    fs::path tools;
    std::string ytdlp_body;
    std::vector<std::string> urls;
    std::mutex mutex;
    std::map<std::string, Route> routes;
    std::map<std::string, int> served;
    std::atomic<int> in_flight{0};
    std::atomic<int> most_in_flight{0};
    std::vector<Json> events;

private:
    void answer(const httplib::Request& req, httplib::Response& res) {
        Route r;
        int nth = 0;
        {
            std::lock_guard lock(mutex);
            auto found = routes.find(req.path);
            if (found == routes.end()) {
                res.status = 404;
                return;
            }
            r = found->second;
            nth = served[req.path]++;
        }
        int now = ++in_flight;
        for (int seen = most_in_flight; now > seen && !most_in_flight.compare_exchange_weak(seen, now);) {
        }
        if (!r.redirect.empty()) {
            res.set_redirect(r.redirect, 302);
        } else if (r.status != 200) {
            res.status = r.status;
            res.set_content("nope", "text/plain");
        } else if (nth < r.cut_first || nth < r.stall_first) {
            bool stall = nth < r.stall_first;
            auto body = std::make_shared<std::string>(r.body);
            res.set_content_provider(body->size(), "application/octet-stream",
                                     [this, body, stall](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset > 0) return false;
                                         sink.write(body->data(), body->size() / 3);
                                         if (stall) server.idle_for(std::chrono::seconds(25));
                                         return false;
                                     });
        } else if (r.chunked) {
            auto body = std::make_shared<std::string>(r.body);
            res.set_chunked_content_provider(
                "application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
                    if (offset >= body->size()) {
                        sink.done();
                        return true;
                    }
                    std::size_t n = std::min<std::size_t>(100 * 1024, body->size() - offset);
                    sink.write(body->data() + offset, n);
                    // Paced, so that the client sees several pieces.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    return true;
                });
        } else {
            res.set_content(r.body, "application/octet-stream");
        }
        // Long enough for a second run to overlap this one if nothing kept them apart.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --in_flight;
    }
};

TEST_F(ToolsManagerTest, FetchesTheMissingToolsInTableOrder) {
    serve_standard_tools();
    Route hop;
    hop.redirect = "/dl/yt-dlp_linux";
    route("/dl/latest", hop);
    auto table = rows();
    std::string latest = server.url("/dl/latest");
    table[0].url = latest;
    auto done = ensure_tools(table, sink(), std::nullopt, IncludeJs::No);
    ASSERT_TRUE(done) << done.error();

    EXPECT_EQ(read_file(tools / "yt-dlp"), ytdlp_body);
    EXPECT_EQ(fs::status(tools / "yt-dlp").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_TRUE(fs::is_regular_file(tools / "ffmpeg"));
    EXPECT_TRUE(fs::is_regular_file(tools / "ffprobe"));
    EXPECT_FALSE(fs::exists(tools / "ffplay"));
    EXPECT_FALSE(fs::exists(tools / "ffmpeg.tar.xz"));
    EXPECT_FALSE(fs::exists(tools / "yt-dlp.part"));
    EXPECT_FALSE(fs::exists(tools / "deno"));
    EXPECT_EQ(server.count("/deno/deno-linux.zip"), 0u);

    auto seen = server.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Harbex/1.0");

    auto all = recorded();
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all.back(), final_event());
    std::vector<Json> ytdlp_events;
    for (const auto& e : all)
        if (e.value("text", "") == "正在下载组件 yt-dlp") ytdlp_events.push_back(e);
    ASSERT_FALSE(ytdlp_events.empty());
    for (const auto& e : ytdlp_events) {
        EXPECT_EQ(e.size(), 3u);
        EXPECT_TRUE(e["percent"].is_number_float());
    }
    EXPECT_EQ(ytdlp_events.back()["percent"].dump(), "100.0");
    auto unpack = std::find_if(all.begin(), all.end(),
                               [](const Json& e) { return e.value("text", "") == "正在解压组件 ffmpeg"; });
    EXPECT_NE(unpack, all.end());

    std::string log = log_text();
    auto first = log.find("开始下载组件：yt-dlp");
    auto second = log.find("组件已就绪：yt-dlp");
    auto third = log.find("开始下载组件：ffmpeg");
    auto fourth = log.find("组件已就绪：ffmpeg");
    EXPECT_TRUE(first < second && second < third && third < fourth) << log;
}

TEST_F(ToolsManagerTest, ForcedUpdateFetchesOnlyTheNamedToolAgain) {
    serve_standard_tools();
    write_file(tools / "yt-dlp", "old");
    write_file(tools / "ffmpeg", "ff");
    auto done = run("yt-dlp", IncludeJs::No);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(tools / "yt-dlp"), ytdlp_body);
    EXPECT_EQ(read_file(tools / "ffmpeg"), "ff");
    EXPECT_EQ(server.count("/ff/ffmpeg-linux64.tar.xz"), 0u);
    EXPECT_EQ(server.count("/deno/deno-linux.zip"), 0u);
    auto all = recorded();
    EXPECT_EQ(all.back(), final_event());
    for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i]["text"], "正在下载组件 yt-dlp");
}

TEST_F(ToolsManagerTest, NothingNeededSendsOnlyTheFinalEvent) {
    serve_standard_tools();
    write_file(tools / "yt-dlp", "y");
    write_file(tools / "ffmpeg", "f");
    write_file(tools / "deno", "d");
    ASSERT_TRUE(run(std::nullopt, IncludeJs::Yes));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(recorded(), std::vector<Json>{final_event()});
    EXPECT_FALSE(fs::exists(logs_dir() / "app.log") && log_text().find("组件") != std::string::npos);
}

TEST_F(ToolsManagerTest, BodyWithoutLengthReportsZeroPercent) {
    serve_standard_tools();
    write_file(tools / "ffmpeg", "f");
    routes["/dl/yt-dlp_linux"].chunked = true;
    ASSERT_TRUE(run(std::nullopt, IncludeJs::No));
    EXPECT_EQ(read_file(tools / "yt-dlp"), ytdlp_body);
    auto all = recorded();
    ASSERT_GE(all.size(), 3u);
    for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i]["percent"].dump(), "0.0");
}

TEST_F(ToolsManagerTest, CutOffBodyIsRetriedFromTheStart) {
    serve_standard_tools();
    write_file(tools / "ffmpeg", "f");
    routes["/dl/yt-dlp_linux"].cut_first = 1;
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(std::nullopt, IncludeJs::No));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(server.count("/dl/yt-dlp_linux"), 2u);
    EXPECT_EQ(read_file(tools / "yt-dlp"), ytdlp_body);
    EXPECT_EQ(log_text().find("组件下载失败"), std::string::npos);
}

struct FailureCase {
    const char* label;
    std::function<void(ToolsManagerTest&)> arrange;
    std::string failure;  // empty: any text
    bool partial_left;
};

TEST_F(ToolsManagerTest, FailedAttemptsNeverBecomeATool) {
    const FailureCase cases[] = {
        {"404", [](ToolsManagerTest& t) { t.routes["/dl/yt-dlp_linux"].status = 404; },
         "组件下载失败：对方返回 404 Not Found", false},
        {"body always cut off", [](ToolsManagerTest& t) { t.routes["/dl/yt-dlp_linux"].cut_first = 2; }, "", true},
        {"digest not listed",
         [](ToolsManagerTest& t) { t.routes["/dl/SHA2-256SUMS"].body = std::string(64, 'f') + "  yt-dlp_linux\n"; },
         "组件校验失败：yt-dlp", true},
        {"listed for another file",
         [](ToolsManagerTest& t) { t.routes["/dl/SHA2-256SUMS"].body = sha256_hex(t.ytdlp_body) + "  yt-dlp_macos\n"; },
         "组件校验失败：yt-dlp", true},
        {"no checksum list", [](ToolsManagerTest& t) { t.routes["/dl/SHA2-256SUMS"].status = 404; },
         "组件下载失败：对方返回 404 Not Found", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        serve_standard_tools();
        {
            std::lock_guard lock(mutex);
            served.clear();
            events.clear();
            c.arrange(*this);
        }
        fs::remove_all(tools);
        fs::remove(logs_dir() / "app.log");
        write_file(tools / "yt-dlp", "old");
        write_file(tools / "ffmpeg", "f");
        auto started = std::chrono::steady_clock::now();
        auto done = run("yt-dlp", IncludeJs::No);
        ASSERT_FALSE(done);
        if (!c.failure.empty()) {
            EXPECT_EQ(done.error(), c.failure);
        }
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        EXPECT_EQ(served["/dl/yt-dlp_linux"], 2);
        EXPECT_EQ(read_file(tools / "yt-dlp"), "old");
        EXPECT_EQ(fs::exists(tools / "yt-dlp.part"), c.partial_left);
        std::string log = log_text();
        EXPECT_NE(log.find("组件下载失败：" + done.error()), std::string::npos) << log;
        EXPECT_EQ(log.find("组件下载失败："), log.rfind("组件下载失败：" + done.error())) << "exactly one failure line";
        for (const auto& e : recorded()) EXPECT_NE(e, final_event());
    }
}

TEST_F(ToolsManagerTest, FolderNamedLikeTheToolFailsTheRename) {
    serve_standard_tools();
    fs::create_directories(tools / "yt-dlp");
    write_file(tools / "ffmpeg", "f");
    auto done = run(std::nullopt, IncludeJs::No);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("os error"), std::string::npos) << done.error();
    EXPECT_EQ(server.count("/dl/yt-dlp_linux"), 2u);
    EXPECT_TRUE(fs::is_directory(tools / "yt-dlp"));
    EXPECT_TRUE(fs::exists(tools / "yt-dlp.part"));
}

TEST_F(ToolsManagerTest, StallPastTheDeadlineFailsTheAttempt) {
    serve_standard_tools();
    write_file(tools / "ffmpeg", "f");
    routes["/dl/yt-dlp_linux"].stall_first = 1;
    auto started = std::chrono::steady_clock::now();
    auto done = run(std::nullopt, IncludeJs::No);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(done) << done.error();
    EXPECT_GE(took, std::chrono::seconds(17));
    EXPECT_LT(took, std::chrono::seconds(25));
    EXPECT_EQ(server.count("/dl/yt-dlp_linux"), 2u);
    EXPECT_EQ(read_file(tools / "yt-dlp"), ytdlp_body);
}

TEST_F(ToolsManagerTest, RunsAtTheSameTimeTakeTurns) {
    serve_standard_tools();
    write_file(tools / "ffmpeg", "f");
    auto table = rows();
    std::expected<void, std::string> first, second;
    std::thread a([&] { first = ensure_tools(table, sink(), "yt-dlp", IncludeJs::No); });
    std::thread b([&] { second = ensure_tools(table, sink(), "yt-dlp", IncludeJs::No); });
    a.join();
    b.join();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(most_in_flight.load(), 1);
    EXPECT_EQ(server.count("/dl/yt-dlp_linux"), 2u);
    EXPECT_EQ(read_file(tools / "yt-dlp"), ytdlp_body);
}

TEST_F(ToolsManagerTest, JavaScriptRuntimeComesOnlyWhenAskedFor) {
    serve_standard_tools();
    write_file(tools / "yt-dlp", "y");
    write_file(tools / "ffmpeg", "f");
    ASSERT_TRUE(run(std::nullopt, IncludeJs::No));
    EXPECT_EQ(server.count("/deno/deno-linux.zip"), 0u);
    auto done = run(std::nullopt, IncludeJs::Yes);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(tools / "deno"), "#!/bin/sh\necho deno\n");
    EXPECT_FALSE(fs::exists(tools / "deno.zip"));
    EXPECT_EQ(read_file(tools / "yt-dlp"), "y");
}

TEST_F(ToolsManagerTest, AnotherProgramHoldingTheToolsFolderIsWaitedFor) {
    write_file(tools / "yt-dlp", "y");
    write_file(tools / "ffmpeg", "f");
    const fs::path held = env.root() / "held";
    std::string command =
        fmt::format("flock '{}' -c \"touch '{}'; sleep 1\" &", (tools / ".lock").string(), held.string());
    ASSERT_EQ(std::system(command.c_str()), 0);
    while (!fs::exists(held)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(std::nullopt, IncludeJs::No));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
}

TEST(ChecksumList, FindsTheDigestOfTheAsset) {
    const std::string a(64, 'a');
    const std::string b = std::string(63, 'B') + "c";
    const struct {
        std::string list;
        std::vector<std::string> digests;
    } cases[] = {
        {a + "  x.zip\n" + b + "  y.zip\n", {std::string(63, 'b') + "c"}},
        {a + " *y.zip\r\n", {a}},
        {"\n" + b + "\n", {std::string(63, 'b') + "c"}},
        {a + "\n" + b + "  z\n", {}},
        {a + "  y.zip.sig\n" + "abc  y.zip\n", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(listed_digests(c.list, "y.zip"), c.digests) << c.list;
}

TEST(ToolVersion, FirstLineTrimmedOrEmpty) {
    TempEnv env;
    const fs::path tools = tools_dir();
    const struct {
        const char* script;
        const char* version;
    } cases[] = {
        {"#!/bin/sh\nprintf '  2023.03.04 \\r\\nsecond\\n'\necho err >&2\nexit 3\n", "2023.03.04"},
        {"#!/bin/sh\nprintf '\\nsecond\\n'\n", ""},
        {"#!/bin/sh\nprintf 'only'\n", "only"},
    };
    for (const auto& c : cases) {
        write_file(tools / "yt-dlp", c.script);
        fs::permissions(tools / "yt-dlp", fs::perms(0755));
        EXPECT_EQ(tool_version("yt-dlp"), c.version) << c.script;
    }
    fs::permissions(tools / "yt-dlp", fs::perms(0644));
    EXPECT_EQ(tool_version("yt-dlp"), "");
    fs::remove(tools / "yt-dlp");
    EXPECT_EQ(tool_version("yt-dlp"), "");
}

}  // namespace
}  // namespace quillet
