// The whole road of a download with Debian's real yt-dlp and ffmpeg against
// media that ffmpeg makes at test time and a loopback server serves.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <thread>

#include "fakes/fake_ytdlp.hpp"
#include "fakes/log_lines.hpp"
#include "lib/app/commands.hpp"
#include "lib/core/app_folders.hpp"
#include "lib/core/child_process.hpp"
#include "support/fake_shell.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_env.hpp"

namespace quillet {
namespace {

using testing::FakeShell;
using testing::FakeYtdlp;
using testing::log_messages;
using testing::LoopbackServer;
using testing::TempEnv;

namespace fs = std::filesystem;

void make_media(const fs::path& dir) {
    fs::create_directories(dir / "hls");
    // The noise and the 4M bit rate keep v.mp4 near a megabyte, enough for several progress
    // reports. For the playlist, a key frame every 25 frames at 25 frames a second lets the
    // segments be cut at one second.
    const std::vector<std::vector<std::string>> commands = {
        {"-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=25,noise=alls=60:allf=t", "-c:v", "libx264",
         "-pix_fmt", "yuv420p", "-b:v", "4M", (dir / "v.mp4").string()},
        {"-f", "lavfi", "-i", "testsrc=duration=3:size=320x240:rate=25", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g",
         "25", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_segment_filename",
         (dir / "hls/seg%d.ts").string(), (dir / "hls/index.m3u8").string()},
    };
    // Taken by value because the common options are inserted into each list. Without -y ffmpeg
    // would ask before overwriting a file.
    for (auto args : commands) {
        args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
        auto run = run_and_capture("/usr/bin/ffmpeg", args);
        ASSERT_TRUE(run.has_value()) << run.error();
        ASSERT_EQ(run->exit_code, 0) << run->err;
    }
}

// Processes of the group `pgid` that are still running (not zombies).
std::vector<int> live_members(int pgid) {
    std::vector<int> live;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only directories named entirely in digits are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = FakeYtdlp::read(entry.path() / "stat");
        // The command name stands in parentheses and may itself hold spaces or ")", so the fields
        // are read after the last one. In "12 (a) b) S 1 12" that leads to "S 1 12": state, parent
        // and group.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        int group = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &ppid, &group) != 3) continue;
        if (group == pgid && state != 'Z' && state != 'X') live.push_back(std::stoi(name));
    }
    return live;
}

// The pid of the yt-dlp run whose command line names `marker`.
std::optional<int> find_ytdlp(const std::string& marker) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string cmdline = FakeYtdlp::read(entry.path() / "cmdline");
        // The option sets the yt-dlp run apart from other processes that name the same folder.
        // Arguments in cmdline are separated by zero bytes, so the marker must lie within one
        // argument.
        if (cmdline.find(marker) != std::string::npos && cmdline.find("--progress-template") != std::string::npos) {
            return std::stoi(entry.path().filename().string());
        }
    }
    return std::nullopt;
}

// The media is encoded once for the whole suite and only read by the tests. The save folder,
// server and shell belong to one test each.
class DownloadE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test programs running at the same time out of each other's folder.
        media = new fs::path(fs::temp_directory_path() / ("quillet-e2e-media-" + std::to_string(::getpid())));
        make_media(*media);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(*media, ec);
        delete media;
    }

    DownloadE2e() {
        fs::create_directories(save);
        fs::create_directories(tools_dir());
        for (const char* tool : {"yt-dlp", "ffmpeg", "ffprobe"}) {
            // Links the system's programs into the application's own tools folder; the MP4 test
            // then expects no "tools" event.
            fs::create_symlink(fs::path("/usr/bin") / tool, tools_dir() / tool);
        }
        server.http().set_mount_point("/", media->string());
        // The media folder has no slow.mp4, so the mount above cannot answer and this handler
        // does.
        server.http().Get("/slow.mp4", [this](const httplib::Request&, httplib::Response& response) {
            // The provider runs after the handler has returned, so it shares ownership of the
            // bytes.
            auto body = std::make_shared<std::string>(FakeYtdlp::read(*media / "v.mp4"));
            response.set_content_provider(
                body->size(), "video/mp4",
                [this, body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    server.idle_for(std::chrono::milliseconds(20));
                    // At most 4096 bytes per 20 ms pause is about 200 kB a second, so v.mp4 takes
                    // several seconds and a cancel can land midway. The last piece is shortened to
                    // stay inside the body.
                    std::size_t piece = std::min<std::size_t>(length, 4096);
                    // Returning false ends the transfer, so a stopping server does not have to
                    // send the rest.
                    return !server.stopping() && sink.write(body->data() + offset, piece);
                });
        });
        server.start();
        std::tie(shell, app) = FakeShell::make(Json{{"saveDir", save.string()}});
    }

    // The start call only reports that the run began; its outcome arrives later as the "done"
    // event. Exactly one such event is expected, so call this once per shell. On a timeout it
    // returns a null Json, which makes the caller's comparison fail instead of reading an empty
    // list.
    Json start_and_wait(const std::string& link) {
        EXPECT_EQ(commands::start(*app, *shell->shared_state(), link), (Json{{"ok", true}}));
        EXPECT_TRUE(shell->wait_for_event("done", 1, std::chrono::seconds(60)));
        auto done = shell->events_named("done");
        EXPECT_EQ(done.size(), 1u);
        return done.empty() ? Json() : done.front().payload;
    }

    static inline fs::path* media = nullptr;
    TempEnv env;
    // Members are built in the order of declaration, so env has to come before save.
    fs::path save = env.root() / "saved";
    LoopbackServer server;
    std::shared_ptr<FakeShell> shell;
    std::optional<ShellHandle> app;
};

TEST_F(DownloadE2e, Mp4IsSavedWithRisingProgress) {
    const std::string link = server.url("/v.mp4");
    EXPECT_EQ(start_and_wait(link), (Json{{"ok", true}, {"message", "下载完成，已保存到saved"}}));

    // Title and id are both "v", taken from the link's file name, and the bytes must match the
    // served file exactly.
    EXPECT_EQ(FakeYtdlp::read(save / "v [v].mp4"), FakeYtdlp::read(*media / "v.mp4"));
    EXPECT_TRUE(shell->events_named("tools").empty());
    auto progress = shell->events_named("progress");
    ASSERT_GE(progress.size(), 3u);
    // Starts below zero so that a first report of 0 percent passes.
    double last = -1;
    bool timed = false;
    for (const auto& e : progress) {
        EXPECT_EQ(e.payload["phase"], "download");
        double percent = e.payload["percent"].get<double>();
        EXPECT_GE(percent, last);
        last = percent;
        // One report with a positive speed and a remaining time is enough; the others may lack
        // them.
        timed = timed || (e.payload["speed"].is_number() && e.payload["speed"].get<double>() > 0 &&
                          e.payload["eta"].is_number());
    }
    EXPECT_EQ(last, 100.0);
    EXPECT_TRUE(timed);
    EXPECT_EQ(log_messages(), (std::vector<std::string>{"开始下载：[视频] " + link, "下载完成：v [v].mp4"}));
    EXPECT_FALSE(shell->shared_state()->busy.copy());
}

// yt-dlp reads the output template's "%" sequences: a save folder whose
// name holds one is still the folder the video goes to.
TEST_F(DownloadE2e, ASaveFolderNamedLikeATemplateIsUsedAsNamed) {
    save = env.root() / "100%(id)s 50%% dir";
    fs::create_directories(save);
    // Replaces the shell made by the fixture, whose settings still name the old folder.
    std::tie(shell, app) = FakeShell::make(Json{{"saveDir", save.string()}});
    EXPECT_EQ(start_and_wait(server.url("/v.mp4")),
              (Json{{"ok", true}, {"message", "下载完成，已保存到100%(id)s 50%% dir"}}));
    EXPECT_TRUE(FakeYtdlp::read(save / "v [v].mp4") == FakeYtdlp::read(*media / "v.mp4"));
    std::set<std::string> beside;
    for (const auto& entry : fs::directory_iterator(env.root())) beside.insert(entry.path().filename().string());
    // This is the name a template expansion would give: "%(id)s" becomes "v" and "%%" becomes "%".
    EXPECT_EQ(beside.count("100v 50% dir"), 0u);
}

TEST_F(DownloadE2e, HlsStreamIsJoinedIntoOneFile) {
    // The link names a playlist, so yt-dlp has to fetch the segments it lists; the saved name
    // comes from "index".
    EXPECT_EQ(start_and_wait(server.url("/hls/index.m3u8")),
              (Json{{"ok", true}, {"message", "下载完成，已保存到saved"}}));
    std::error_code ec;
    EXPECT_GT(fs::file_size(save / "index [index].mp4", ec), 0u) << ec.message();
    auto progress = shell->events_named("progress");
    ASSERT_FALSE(progress.empty());
    // Only the last report is checked here; the earlier ones need not rise.
    EXPECT_EQ(progress.back().payload["percent"].get<double>(), 100.0);
}

TEST_F(DownloadE2e, MissingPageEndsWithTheFriendlyText) {
    const std::string link = server.url("/nothing.mp4");
    // The user sees the short text, while the log keeps yt-dlp's own error.
    EXPECT_EQ(start_and_wait(link), (Json{{"ok", false}, {"message", "找不到这条视频（404）"}}));
    auto log = log_messages();
    // Stops the test before log[1] is read from a shorter list.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[1].starts_with("下载失败：") && log[1].find("HTTP Error 404") != std::string::npos) << log[1];
}

TEST_F(DownloadE2e, CancelStopsTheRunAndItsProcessGroup) {
    EXPECT_EQ(commands::start(*app, *shell->shared_state(), server.url("/slow.mp4")), (Json{{"ok", true}}));
    // The first progress report proves that yt-dlp is running and receiving data, so its process
    // can be found and the cancel hits a live transfer.
    ASSERT_TRUE(shell->wait_for_event("progress", 1, std::chrono::seconds(30)));
    // The save folder lies under this test's own root, which makes it a usable marker for this
    // run.
    auto pid = find_ytdlp(save.string());
    ASSERT_TRUE(pid.has_value());
    commands::cancel(*shell->shared_state());
    ASSERT_TRUE(shell->wait_for_event("done", 1, std::chrono::seconds(30)));
    EXPECT_EQ(shell->events_named("done").front().payload, (Json{{"ok", false}, {"message", "已取消"}}));
    // Uses the pid as a group id, which relies on yt-dlp leading its own group. Any helper it
    // started counts too, so "done" may only be sent once the whole group has ended.
    EXPECT_TRUE(live_members(*pid).empty());
    EXPECT_FALSE(fs::exists(save / "v [v].mp4"));
}

}  // namespace
}  // namespace quillet
