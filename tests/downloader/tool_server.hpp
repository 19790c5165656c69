/*
 * Lets a test script how a local HTTP server behaves for each path and then run the tool downloads
 * against it. Tests fill the route map, rows() points a copy of the tools table at the server, and
 * run() passes that table to ensure_tools. Requests arrive in answer(), which copies the route
 * under the mutex and plays it back, while progress collects in events under the same mutex.
 * Routes must be in place before a download starts, because an unknown path gets a 404.
 */
#pragma once

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "downloader/tools_manager.hpp"
#include "lib/core/app_folders.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_env.hpp"

// A loopback server of the three tools with their checksum lists, and the
// tools table pointed at it.
namespace quillet {

using quillet::testing::read_file;
using quillet::testing::sha256_hex;
using quillet::testing::write_file;

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::TempEnv;

// Repeatable bytes that vary along the body, so lost or misplaced pieces change the digest. Each
// byte is the seed plus 0 to 60: with seed 'a' and i = 10, 70 % 61 = 9 gives 'j'. The i / 251 term
// shifts the pattern by one step every 251 bytes.
inline std::string payload(std::size_t size, char seed) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + (i * 7 + i / 251) % 61);
    return data;
}

// How the server answers one path.
struct Route {
    // Not sent when the route redirects or has a status other than 200.
    std::string body;
    int status = 200;
    bool chunked = false;  // no Content-Length
    // Compared with the number of earlier requests for the path: with 1, the first response is cut
    // and a retry gets the rest of the route's behaviour.
    int cut_first = 0;     // this many responses stop after part of the body
    int stall_first = 0;   // this many responses stall after part of the body
    std::string redirect;  // answer 302 to this path
    // With a Content-Length, `pace_bytes` of the body every `pace_every`.
    std::size_t pace_bytes = 0;
    std::chrono::milliseconds pace_every{0};
    bool endless = false;  // no Content-Length, and pieces until the client goes
};

// Fixture for tests that download tools. Its constructor leaves a running server with no routes,
// so a test calls serve_standard_tools() or adds its own.
class ToolsManagerTest : public ::testing::Test {
public:
    ToolsManagerTest() {
        // Both spellings are cleared, since a proxy variable may be read in either case and would
        // send loopback requests elsewhere.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env.set(name, std::nullopt);
        env.set("no_proxy", "127.0.0.1");
        // The desktop's own proxy setting must not reach the loopback server.
        env.set("GSETTINGS_BACKEND", "memory");
        // One catch-all handler, registered before the server starts, so routes can be added or
        // changed later without touching httplib.
        server.http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        server.start();
        tools = tools_dir();
    }

    // Replaces an earlier route for the path but doesn't reset its count in served. A path already
    // fetched once won't cut its next response with cut_first = 1.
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
        // Another file is listed first, so the right digest has to be found by name, not by
        // position.
        serve("/dl/SHA2-256SUMS",
              fmt::format("{}  yt-dlp.exe\n{}  yt-dlp_linux\n", std::string(64, '0'), sha256_hex(ytdlp_body)));
        serve_ffmpeg(ffmpeg_package({{"bin/ffmpeg", "#!/bin/sh\necho ffmpeg\n"},
                                     {"bin/ffprobe", "#!/bin/sh\necho ffprobe\n"},
                                     {"bin/ffplay", "ffplay\n"},
                                     {"doc/readme.txt", "doc\n"}}));
        serve_deno(deno_package("#!/bin/sh\necho deno\n"));
    }

    // The ffmpeg package: a tar.xz of the folder ffmpeg-build with these
    // files (paths below it), in name order.
    std::string ffmpeg_package(const std::map<std::string, std::string>& files) {
        // Emptied first, so files from an earlier package don't end up in this one.
        const fs::path work = env.root() / "pack";
        fs::remove_all(work);
        for (const auto& [name, data] : files) write_file(work / "ffmpeg-build" / name, data);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and so can't be used
        // in a function that returns a string.
        EXPECT_EQ(
            std::system(fmt::format("cd '{}' && tar --sort=name -cJf ff.tar.xz ffmpeg-build", work.string()).c_str()),
            0);
        return read_file(work / "ff.tar.xz");
    }
    // Serves the package with a checksum list that lists it.
    void serve_ffmpeg(std::string package) {
        // The digest is taken before the package is moved into its route on the next line;
        // swapping the two would hash a moved-from string.
        serve("/ff/checksums.sha256", fmt::format("{}  ffmpeg-linux64.tar.xz\n", sha256_hex(package)));
        serve("/ff/ffmpeg-linux64.tar.xz", std::move(package));
    }

    // The deno package: a ZIP whose one member "deno" holds `contents`.
    std::string deno_package(const std::string& contents) {
        const fs::path work = env.root() / "pack";
        write_file(work / "deno", contents);
        // Changing into the folder first stores the member as plain "deno", without directories.
        // Mode 'w' overwrites an archive left by an earlier call.
        EXPECT_EQ(std::system(fmt::format("cd '{}' && python3 -c \"import zipfile; z=zipfile.ZipFile('d.zip','w',"
                                          "zipfile.ZIP_DEFLATED); z.write('deno'); z.close()\"",
                                          work.string())
                                  .c_str()),
                  0);
        return read_file(work / "d.zip");
    }
    void serve_deno(std::string package) {
        // This list is a bare digest with no file name, unlike the other two.
        serve("/deno/deno-linux.zip.sha256sum", sha256_hex(package) + "\n");
        serve("/deno/deno-linux.zip", std::move(package));
    }

    // The names in the tools folder, the lock file left out.
    std::set<std::string> tool_files() const {
        // Partial downloads such as yt-dlp.part appear here as well, so a test can check for
        // leftovers. The folder must exist, or the iterator throws.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(tools)) names.insert(entry.path().filename().string());
        names.erase(".lock");
        return names;
    }

    std::vector<ToolSpec> rows() {
        // Addresses come in pairs, the download and then its checksum list, so row n uses urls[2n]
        // and urls[2n + 1]. This relies on the order of TOOL_SPECS.
        urls = {server.url("/dl/yt-dlp_linux"),          server.url("/dl/SHA2-256SUMS"),
                server.url("/ff/ffmpeg-linux64.tar.xz"), server.url("/ff/checksums.sha256"),
                server.url("/deno/deno-linux.zip"),      server.url("/deno/deno-linux.zip.sha256sum")};
        std::vector<ToolSpec> table(TOOL_SPECS.begin(), TOOL_SPECS.end());
        table[0].url = urls[0];
        table[0].checksums_url = urls[1];
        table[1].url = urls[2];
        table[1].checksums_url = urls[3];
        // Must equal the name written by serve_ffmpeg() in the checksum list.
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
        // The callback holds a pointer to the fixture and takes its mutex, so it must not be
        // called with that mutex held.
        return [this](const Json& value) {
            std::lock_guard lock(mutex);
            events.push_back(value);
        };
    }

    std::vector<Json> recorded() {
        // Returns a copy made under the lock, so the caller can walk it while more events arrive.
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
    // Guards routes, served and events, which server threads and the test may touch at the same
    // time.
    std::mutex mutex;
    std::map<std::string, Route> routes;
    // Requests per path, counted only for paths that have a route.
    std::map<std::string, int> served;
    std::atomic<int> in_flight{0};
    // The highest value in_flight has reached. A peak of 1 shows that no two handler calls
    // overlapped.
    std::atomic<int> most_in_flight{0};
    std::vector<Json> events;

private:
    void answer(const httplib::Request& req, httplib::Response& res) {
        Route r;
        int nth = 0;
        {
            // Held only for the lookup and the copy, so a slow response doesn't block other
            // requests or the progress sink.
            std::lock_guard lock(mutex);
            auto found = routes.find(req.path);
            if (found == routes.end()) {
                res.status = 404;
                return;
            }
            r = found->second;
            // The count before this request, so the first one sees 0.
            nth = served[req.path]++;
        }
        int now = ++in_flight;
        // Raises the peak without a lock. A failed exchange reloads seen, so with now = 2 the loop
        // stores 2 over 1, but stops if another thread has meanwhile stored 3.
        for (int seen = most_in_flight; now > seen && !most_in_flight.compare_exchange_weak(seen, now);) {
        }
        if (!r.redirect.empty()) {
            res.set_redirect(r.redirect, 302);
        } else if (r.status != 200) {
            res.status = r.status;
            res.set_content("nope", "text/plain");
        } else if (nth < r.cut_first || nth < r.stall_first) {
            // Stalling wins while both apply: with stall_first = 1 and cut_first = 2, the first
            // response stalls, the second is cut and the third goes on to the later branches.
            bool stall = nth < r.stall_first;
            // httplib calls the provider after this handler has returned, so the body needs an
            // owner that outlives the local route.
            auto body = std::make_shared<std::string>(r.body);
            // The full size is announced but only a third is sent. Returning false then ends the
            // connection, and the client sees a body shorter than its Content-Length.
            res.set_content_provider(body->size(), "application/octet-stream",
                                     [this, body, stall](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset > 0) return false;
                                         sink.write(body->data(), body->size() / 3);
                                         if (stall) server.idle_for(std::chrono::seconds(25));
                                         return false;
                                     });
        } else if (r.pace_bytes > 0) {
            auto body = std::make_shared<std::string>(r.body);
            res.set_content_provider(body->size(), "application/octet-stream",
                                     [this, body, r](size_t offset, size_t, httplib::DataSink& sink) {
                                         // The first piece goes out at once and the pause comes
                                         // before each later one, so n pieces take n - 1 pauses.
                                         if (offset > 0) server.idle_for(r.pace_every);
                                         if (server.stopping()) return false;
                                         // The minimum trims the last piece: 1500 KiB in steps of
                                         // 16 KiB ends with 12 KiB.
                                         return sink.write(body->data() + offset,
                                                           std::min(r.pace_bytes, body->size() - offset));
                                     });
        } else if (r.endless) {
            // Never calls done(), so the stream ends only when a write fails or the server is
            // stopping.
            res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                static const std::string piece(64 * 1024, 'x');
                return !server.stopping() && sink.write(piece.data(), piece.size());
            });
        } else if (r.chunked) {
            auto body = std::make_shared<std::string>(r.body);
            res.set_chunked_content_provider(
                "application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
                    // Without Content-Length the end must be signalled by done(). A 250 KiB body
                    // goes out as 100, 100 and 50 KiB, and the next call finishes it.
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
        // Bodies sent through a provider are still to come at this point, so in_flight measures
        // handler calls and not transfers.
        --in_flight;
    }
};

}  // namespace quillet
