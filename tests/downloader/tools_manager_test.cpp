/*
 * Drives the whole fetching of tools against a local test server: download, checksum, unpacking,
 * rename into place, events and log. The fixture serves a standard set of packages, and a test
 * changes single routes or files before it starts a run with run or ensure_tools. Afterwards it
 * compares the folder, the number of requests, the recorded events and the log. A successful run
 * ends with the final event and a failed one does not send it. Further tests cover parsing
 * checksum lists, asking a program for its version, and the lock shared with other processes.
 */
#include "downloader/tools_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "downloader/tool_server.hpp"

namespace quillet {
namespace {

TEST_F(ToolsManagerTest, FetchesTheMissingToolsInTableOrder) {
    serve_standard_tools();
    // Only the address in the row is changed to one that redirects, so the program arrives only if
    // the download follows the redirect.
    Route hop;
    hop.redirect = "/dl/yt-dlp_linux";
    route("/dl/latest", hop);
    auto table = rows();
    // The string lives until the end of the test, longer than the row that is given its address.
    std::string latest = server.url("/dl/latest");
    table[0].url = latest;
    auto done = ensure_tools(table, sink(), std::nullopt, IncludeJs::No);
    ASSERT_TRUE(done) << done.error();

    EXPECT_EQ(read_file(tools / "yt-dlp"), ytdlp_body);
    EXPECT_EQ(fs::status(tools / "yt-dlp").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_TRUE(fs::is_regular_file(tools / "ffmpeg"));
    EXPECT_TRUE(fs::is_regular_file(tools / "ffprobe"));
    // The package is cut down to the kept names, and both the archive and the partial file are
    // gone once the tools are ready.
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
        // An event has exactly three fields, and the percentage is a floating-point number even
        // when whole. It is therefore written as "100.0" and not "100".
        EXPECT_EQ(e.size(), 3u);
        EXPECT_TRUE(e["percent"].is_number_float());
    }
    EXPECT_EQ(ytdlp_events.back()["percent"].dump(), "100.0");
    auto unpack = std::find_if(all.begin(), all.end(),
                               [](const Json& e) { return e.value("text", "") == "正在解压组件 ffmpeg"; });
    EXPECT_NE(unpack, all.end());

    // The positions must rise, so yt-dlp is ready before the download of ffmpeg begins; the tools
    // are not fetched side by side.
    std::string log = log_text();
    auto first = log.find("开始下载组件：yt-dlp");
    auto second = log.find("组件已就绪：yt-dlp");
    auto third = log.find("开始下载组件：ffmpeg");
    auto fourth = log.find("组件已就绪：ffmpeg");
    EXPECT_TRUE(first < second && second < third && third < fourth) << log;
}

TEST_F(ToolsManagerTest, ForcedUpdateFetchesOnlyTheNamedToolAgain) {
    serve_standard_tools();
    // Neither required tool is missing here. Only naming yt-dlp makes the run fetch it, and ffmpeg
    // must keep its old contents.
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
    // Looks at the events before the last one, which is the final event. Writing i + 1 < size
    // avoids subtracting from an unsigned size.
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
    // The log may not exist when nothing was logged, so its presence is tested before it is read.
    EXPECT_FALSE(fs::exists(logs_dir() / "app.log") && log_text().find("组件") != std::string::npos);
}

TEST_F(ToolsManagerTest, BodyWithoutLengthReportsZeroPercent) {
    serve_standard_tools();
    write_file(tools / "ffmpeg", "f");
    // A chunked answer carries no total length, so no share can be worked out and the percentage
    // stays at 0.0 until the final event.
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
    // The first answer breaks off and the second is whole. The file must equal the full body,
    // which it would not if the second attempt were appended to the first part.
    routes["/dl/yt-dlp_linux"].cut_first = 1;
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(std::nullopt, IncludeJs::No));
    // The pause before the second attempt lasts at least two seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(server.count("/dl/yt-dlp_linux"), 2u);
    EXPECT_EQ(read_file(tools / "yt-dlp"), ytdlp_body);
    // A failure that the second attempt makes good is not logged as a failed download.
    EXPECT_EQ(log_text().find("组件下载失败"), std::string::npos);
}

// One way for a download to fail in both attempts. The arrange step changes the routes, and
// partial_left tells whether the .part file is still there after the run.
struct FailureCase {
    const char* label;
    std::function<void(ToolsManagerTest&)> arrange;
    std::string failure;  // empty: any text
    bool partial_left;
};

TEST_F(ToolsManagerTest, FailedAttemptsNeverBecomeATool) {
    // With a 404 for the program itself no partial file is left. In the other cases bytes were
    // received before the failure, so the .part file stays, but it never takes the tool's name.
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
            // Counters, events and routes are changed together under the fixture's mutex, so the
            // arrange step must not lock it again.
            std::lock_guard lock(mutex);
            served.clear();
            events.clear();
            c.arrange(*this);
        }
        // Deleting the folder and the log keeps a .part file or a failure line of the previous
        // case from meeting the checks of this one.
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
        // Two attempts are the limit: the program is requested again after the first failure and
        // then no more.
        EXPECT_EQ(served["/dl/yt-dlp_linux"], 2);
        EXPECT_EQ(read_file(tools / "yt-dlp"), "old");
        EXPECT_EQ(fs::exists(tools / "yt-dlp.part"), c.partial_left);
        std::string log = log_text();
        EXPECT_NE(log.find("组件下载失败：" + done.error()), std::string::npos) << log;
        // The first failure prefix must be where the last complete failure line starts. The
        // complete line is searched for because the error can begin with the same words: after a
        // 404 the prefix stands twice in a single line, and the last prefix alone would be the
        // inner one.
        EXPECT_EQ(log.find("组件下载失败："), log.rfind("组件下载失败：" + done.error())) << "exactly one failure line";
        for (const auto& e : recorded()) EXPECT_NE(e, final_event());
    }
}

TEST_F(ToolsManagerTest, FolderNamedLikeTheToolFailsTheRename) {
    serve_standard_tools();
    // A folder does not count as an installed tool, so the download starts and fails only at the
    // rename. Both attempts meet the same obstacle, which gives two requests and leaves the .part
    // file.
    fs::create_directories(tools / "yt-dlp");
    write_file(tools / "ffmpeg", "f");
    auto done = run(std::nullopt, IncludeJs::No);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("os error"), std::string::npos) << done.error();
    EXPECT_EQ(server.count("/dl/yt-dlp_linux"), 2u);
    EXPECT_TRUE(fs::is_directory(tools / "yt-dlp"));
    EXPECT_TRUE(fs::exists(tools / "yt-dlp.part"));
}

TEST_F(ToolsManagerTest, AStalledAttemptIsRetried) {
    serve_standard_tools();
    write_file(tools / "ffmpeg", "f");
    // The first answer stops sending without ending. The run must give it up by itself, or the
    // second request would never come.
    routes["/dl/yt-dlp_linux"].stall_first = 1;
    auto done = run(std::nullopt, IncludeJs::No);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(server.count("/dl/yt-dlp_linux"), 2u);
    EXPECT_EQ(read_file(tools / "yt-dlp"), ytdlp_body);
}

TEST_F(ToolsManagerTest, RunsAtTheSameTimeTakeTurns) {
    serve_standard_tools();
    write_file(tools / "ffmpeg", "f");
    auto table = rows();
    // Each thread writes its own result, and both are read only after the joins.
    std::expected<void, std::string> first, second;
    std::thread a([&] { first = ensure_tools(table, sink(), "yt-dlp", IncludeJs::No); });
    std::thread b([&] { second = ensure_tools(table, sink(), "yt-dlp", IncludeJs::No); });
    a.join();
    b.join();
    ASSERT_TRUE(first && second);
    // At no time were two requests open together. There are still two downloads, because naming
    // the tool forces a fetch even after the other run has just finished one.
    EXPECT_EQ(most_in_flight.load(), 1);
    EXPECT_EQ(server.count("/dl/yt-dlp_linux"), 2u);
    EXPECT_EQ(read_file(tools / "yt-dlp"), ytdlp_body);
}

TEST_F(ToolsManagerTest, JavaScriptRuntimeComesOnlyWhenAskedFor) {
    serve_standard_tools();
    write_file(tools / "yt-dlp", "y");
    write_file(tools / "ffmpeg", "f");
    // The first run leaves deno missing without an error, so the second starts from the same
    // folder and differs only in the flag.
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
    // The shell command holds the lock file in the tools folder for one second and creates the
    // marker once it has the lock. The trailing & lets system return while the lock is still held.
    std::string command =
        fmt::format("flock '{}' -c \"touch '{}'; sleep 1\" &", (tools / ".lock").string(), held.string());
    ASSERT_EQ(std::system(command.c_str()), 0);
    while (!fs::exists(held)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto started = std::chrono::steady_clock::now();
    // Both tools are present and no routes are served, so the wait shows that the lock is taken
    // even when there is nothing to fetch.
    ASSERT_TRUE(run(std::nullopt, IncludeJs::No));
    // Less than the full second is asked for, because some of it passes between the creation of
    // the marker and the start of the clock.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
}

TEST(ChecksumList, FindsTheDigestOfTheAsset) {
    const std::string a(64, 'a');
    // Upper-case digits check that digests are returned in lower case, so they can be compared as
    // text.
    const std::string b = std::string(63, 'B') + "c";
    // A name may follow two spaces or a space and a star, and a carriage return at the end is
    // ignored. A digest without a name counts when it is the only entry, but not beside a second
    // line. "y.zip.sig" is another file, and "abc" is too short for a digest of 64 digits.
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
    // Only the first line of standard output counts. The first script also writes to standard
    // error and exits with 3, and neither changes the answer. The second has an empty first line,
    // so the version is empty and not "second". The third shows that the line needs no newline at
    // its end.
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
    // A file that may not be executed gives the same empty version as one that does not exist,
    // with no error for the caller to handle.
    fs::permissions(tools / "yt-dlp", fs::perms(0644));
    EXPECT_EQ(tool_version("yt-dlp"), "");
    fs::remove(tools / "yt-dlp");
    EXPECT_EQ(tool_version("yt-dlp"), "");
}

// A yt-dlp that hangs on "--version" has an unknown version after the time
// limit, and neither it nor what it started is left running.
TEST(ToolVersion, AProgramThatHangsIsKilledAndTheVersionIsUnknown) {
    TempEnv env;
    const fs::path tools = tools_dir();
    const fs::path pid_file = env.root() / "grandchild";
    // The script starts a sleeper in the background, notes its process id and then becomes a
    // sleeper itself. Killing only the started program would leave the background one running.
    write_file(tools / "yt-dlp",
               fmt::format("#!/bin/sh\nsleep 600 &\necho $! > '{}'\nexec sleep 600\n", pid_file.string()));
    fs::permissions(tools / "yt-dlp", fs::perms(0755));
    EXPECT_EQ(tool_version("yt-dlp"), "");
    pid_t grandchild = 0;
    // The id stays 0 if the script never got as far as writing it, which the next check catches.
    std::ifstream(pid_file) >> grandchild;
    ASSERT_GT(grandchild, 0);
    // Killed, so at most a zombie where nothing reaps orphans.
    for (int i = 0;; ++i) {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The state letter follows the program name, which stands in parentheses and may itself
        // contain one, so the last ")" is looked for. In "123 (sleep) Z" it is at index 10 and the
        // state at 12. Empty text means the process is gone.
        if (text.empty() || text[text.rfind(')') + 2] == 'Z') break;
        // 500 rounds of 10 ms give the kill about five seconds to take effect.
        ASSERT_LT(i, 500) << "still running: " << text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace
}  // namespace quillet
