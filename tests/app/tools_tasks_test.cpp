/*
 * Runs the startup and the update task for the download tools against a loopback release server
 * and a fake shell that records events. The fixture copies `TOOL_SPECS` and points the addresses
 * at the server, so a test decides the outcome by the programs it writes to the tools folder and
 * the bodies it serves. Results are read from three places: the `tools` and `state` events, the
 * version in the shared state and the log. In these tests a run ends with a `state` event, after
 * success and failure alike.
 */
#include "lib/app/tools_tasks.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "lib/core/app_folders.hpp"
#include "support/fake_shell.hpp"
#include "support/loopback_server.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace quillet {
namespace {

using quillet::testing::read_file;
using quillet::testing::sha256_hex;

namespace fs = std::filesystem;
using testing::FakeShell;
using testing::LoopbackServer;
using testing::RecordedEvent;
using testing::TempEnv;

void write_program(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    // The version is found by running the file, so the script needs its execute bits.
    fs::permissions(path, fs::perms(0755));
}

std::string version_script(std::string_view version) { return fmt::format("#!/bin/sh\necho '{}'\n", version); }

const Json kReady = {{"phase", "tool"}, {"text", "组件已就绪"}, {"percent", 100}, {"done", true}};
const Json kStartupFailed = {{"text", "下载组件失败，检查网络后点菜单里的「更新下载组件」"}, {"done", true}};
const Json kUpdated = {{"text", "下载组件已更新"}, {"done", true}};
const Json kUpdate404 = {{"text", "更新失败：组件下载失败：对方返回 404 Not Found"}, {"done", true}};

// A release server for yt-dlp (a script that prints its version) and
// ffmpeg; a path that is not served answers 404.
class ToolsTasksTest : public ::testing::Test {
protected:
    ToolsTasksTest() {
        // Proxy variables from the developer's session could send the loopback requests elsewhere.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env.set(name, std::nullopt);
        env.set("GSETTINGS_BACKEND", "memory");
        // Runs on a server thread, hence the lock. The map is searched on each request, so a test
        // can add bodies after the server has started.
        server.http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            auto found = bodies.find(req.path);
            if (found == bodies.end()) {
                res.status = 404;
                return;
            }
            res.set_content(found->second, "application/octet-stream");
        });
        server.start();
        auto made = FakeShell::make();
        shell = made.first;
        app = std::make_unique<ShellHandle>(made.second);
        tools = tools_dir();
        table.assign(TOOL_SPECS.begin(), TOOL_SPECS.end());
        for (auto& row : table) {
            urls.push_back(server.url(fmt::format("/{}/asset", row.file)));
            row.url = urls.back();
            urls.push_back(server.url(fmt::format("/{}/sums", row.file)));
            row.checksums_url = urls.back();
            // Must equal the name in the checksum line that `serve_ytdlp` writes, as that is how
            // the hash of the asset is found.
            row.asset_name = "asset";
        }
    }

    void serve_ytdlp(std::string_view version) {
        std::string body = version_script(version);
        std::lock_guard lock(mutex);
        bodies["/yt-dlp/asset"] = body;
        // The layout of `sha256sum`: the hash, two spaces, the file name.
        bodies["/yt-dlp/sums"] = sha256_hex(body) + "  asset\n";
    }

    std::vector<Json> payloads(std::string_view name) {
        std::vector<Json> out;
        for (const auto& e : shell->events())
            if (e.name == name) out.push_back(e.payload);
        return out;
    }

    std::string stored_version() { return app->shared_state()->ytdlp_version.copy(); }

    std::string log_text() { return read_file(logs_dir() / "app.log"); }

    // Counts without overlap, since the search goes on behind each hit: "aa" is found twice in
    // "aaaa". `part` must not be empty, or the position would not advance.
    static std::size_t occurrences(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
        return n;
    }

    // Declared first and so destroyed last: the temporary folders and variables outlast the server
    // and the shell.
    TempEnv env;
    LoopbackServer server;
    std::mutex mutex;
    std::map<std::string, std::string> bodies;
    std::shared_ptr<FakeShell> shell;
    std::unique_ptr<ShellHandle> app;
    fs::path tools;
    std::vector<std::string> urls;
    std::vector<ToolSpec> table;
};

TEST_F(ToolsTasksTest, StartupWithToolsPresentOnlyReadsTheVersion) {
    write_program(tools / "yt-dlp", version_script("2023.03.04"));
    write_program(tools / "ffmpeg", "#!/bin/sh\n");
    startup_tools_task(*app, table);
    // deno is missing here too, yet nothing is fetched or announced: yt-dlp and ffmpeg are enough.
    EXPECT_TRUE(payloads("tools").empty());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(stored_version(), "2023.03.04");
    auto states = payloads("state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["tools"]["ytdlp"], "2023.03.04");
    EXPECT_EQ(states[0]["toolsReady"], true);
}

TEST_F(ToolsTasksTest, StartupFetchFailureIsLoggedAnnouncedAndStillSendsState) {
    startup_tools_task(*app, table);
    std::string log = log_text();
    EXPECT_NE(log.find("开始下载组件：yt-dlp"), std::string::npos);
    // Both failed attempts are logged, while the announcement below is sent once.
    EXPECT_EQ(occurrences(log, "组件下载失败：组件下载失败：对方返回 404 Not Found"), 2u) << log;
    EXPECT_EQ(payloads("tools"), std::vector<Json>{kStartupFailed});
    EXPECT_EQ(stored_version(), "");
    auto states = payloads("state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["toolsReady"], false);
    EXPECT_EQ(shell->events().back().name, "state");
}

TEST_F(ToolsTasksTest, StartupWithOnlyFfmpegMissingStillReadsTheVersion) {
    write_program(tools / "yt-dlp", version_script("2023.03.04"));
    startup_tools_task(*app, table);
    EXPECT_EQ(server.count("/yt-dlp/asset"), 0u);
    // Two requests, one for each attempt; yt-dlp is already there and is not asked for.
    EXPECT_EQ(server.count("/ffmpeg/asset"), 2u);
    EXPECT_EQ(payloads("tools"), std::vector<Json>{kStartupFailed});
    EXPECT_EQ(stored_version(), "2023.03.04");
}

TEST_F(ToolsTasksTest, UpdateReplacesYtdlpAndReportsInOrder) {
    write_program(tools / "yt-dlp", version_script("2023.03.04"));
    write_program(tools / "ffmpeg", "#!/bin/sh\n");
    serve_ytdlp("2025.06.30");
    update_tools_task(*app, table);
    EXPECT_EQ(stored_version(), "2025.06.30");
    // An update does not bring in deno, although it is missing.
    EXPECT_FALSE(fs::exists(tools / "deno"));
    EXPECT_EQ(server.count("/deno/asset"), 0u);

    auto events = shell->events();
    ASSERT_GE(events.size(), 4u);
    // Looks at all events but the last three, which are checked by position below. Written as `i +
    // 3 < size`, the condition cannot wrap around; with 4 events just index 0 is looked at.
    for (std::size_t i = 0; i + 3 < events.size(); ++i) {
        EXPECT_EQ(events[i].name, "tools");
        EXPECT_EQ(events[i].payload["text"], "正在下载组件 yt-dlp");
    }
    EXPECT_EQ(events[events.size() - 3].payload, kReady);
    EXPECT_EQ(events[events.size() - 2].payload, kUpdated);
    EXPECT_EQ(events.back().name, "state");
    EXPECT_EQ(events.back().payload["tools"]["ytdlp"], "2025.06.30");
}

TEST_F(ToolsTasksTest, FailedUpdateKeepsTheOldVersion) {
    struct Case {
        const char* label;
        bool ffmpeg_present;
        bool ytdlp_served;
    };
    // The order of the rows matters: what `serve_ytdlp` puts into `bodies` stays there, so the row
    // in which yt-dlp is not served has to come first.
    for (const Case c : {Case{"yt-dlp not served", true, false}, Case{"ffmpeg missing and not served", false, true}}) {
        SCOPED_TRACE(c.label);
        fs::remove_all(tools);
        fs::remove(logs_dir() / "app.log");
        write_program(tools / "yt-dlp", version_script("2023.03.04"));
        if (c.ffmpeg_present) write_program(tools / "ffmpeg", "#!/bin/sh\n");
        if (c.ytdlp_served) serve_ytdlp("2025.06.30");
        // The tasks share one app, so the version is put back by hand for each row.
        app->shared_state()->ytdlp_version.with([](std::string& v) { v = "2023.03.04"; });
        // Events pile up over the rows; counting from here makes sure that the last two belong to
        // this update.
        auto before = shell->events().size();

        update_tools_task(*app, table);
        EXPECT_EQ(stored_version(), "2023.03.04");
        auto events = shell->events();
        ASSERT_GE(events.size(), before + 2);
        EXPECT_EQ(events[events.size() - 2].payload, kUpdate404);
        EXPECT_EQ(events.back().name, "state");
        EXPECT_NE(log_text().find("更新组件失败：组件下载失败：对方返回 404 Not Found"), std::string::npos);
        // In the second row yt-dlp was already replaced when ffmpeg failed. The file on disk is
        // then the new one, while the stored version stays at 2023.03.04, because it changes after
        // a complete update.
        if (c.ytdlp_served) {
            EXPECT_EQ(read_file(tools / "yt-dlp"), version_script("2025.06.30"));
        } else {
            EXPECT_EQ(read_file(tools / "yt-dlp"), version_script("2023.03.04"));
        }
    }
}

}  // namespace
}  // namespace quillet
