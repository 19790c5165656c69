#include "downloader/download_job.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <thread>

#include "fakes/fake_ytdlp.hpp"
#include "fakes/log_lines.hpp"
#include "lib/app/commands.hpp"
#include "lib/core/app_folders.hpp"
#include "lib/core/folder_names.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_env.hpp"

namespace quillet {
namespace {

using testing::FakeShell;
using testing::FakeYtdlp;
using testing::log_messages;
using testing::TempEnv;

// Records the busy flag at the moment "done" goes out.
class BusyProbeShell : public FakeShell {
public:
    using FakeShell::FakeShell;
    std::expected<void, std::string> emit_event(std::string_view event, const Json& payload) override {
        if (event == "done") busy_at_done.push_back(shared_state()->busy.copy());
        return FakeShell::emit_event(event, payload);
    }
    std::vector<bool> busy_at_done;
};

class DownloadJobTest : public ::testing::Test {
protected:
    DownloadJobTest() {
        std::filesystem::create_directories(save);
        std::ofstream(fake.tools() / "ffmpeg") << "";
        shell = std::make_shared<BusyProbeShell>(std::make_shared<Shared>(Json{{"saveDir", save.string()}}));
    }

    // Runs the task the way `start` would: busy set, cancel cleared.
    void run_task(const std::string& link) {
        shell->shared_state()->busy.with([](bool& busy) { busy = true; });
        start_task(app(), link);
    }

    ShellHandle app() { return ShellHandle(shell); }
    Json done() {
        auto events = shell->events_named("done");
        EXPECT_EQ(events.size(), 1u);
        return events.empty() ? Json() : events.front().payload;
    }

    TempEnv env;
    FakeYtdlp fake;
    std::filesystem::path save = env.root() / "片";
    std::shared_ptr<BusyProbeShell> shell;
};

TEST_F(DownloadJobTest, SuccessLogsSendsOneDoneThenClearsBusy) {
    fake.scenario("out __P__ 50.0%|1|2|3|4|5\nout __FILE__" + (save / "clip [id].mp4").string());
    const std::string link = "https://example.com/watch?v=1";
    run_task(link);

    EXPECT_EQ(done(), (Json{{"ok", true}, {"message", "下载完成，已保存到片"}}));
    EXPECT_EQ(shell->busy_at_done, std::vector<bool>{true});
    EXPECT_FALSE(shell->shared_state()->busy.copy());
    EXPECT_EQ(shell->shared_state()->last_link.copy(), link);
    EXPECT_TRUE(shell->events_named("tools").empty());
    EXPECT_EQ(shell->events_named("progress").size(), 1u);
    EXPECT_EQ(log_messages(), (std::vector<std::string>{"开始下载：[视频] " + link, "下载完成：clip [id].mp4"}));
}

TEST_F(DownloadJobTest, FailureIsLoggedRawAndShownFriendly) {
    fake.scenario("err ERROR: [generic] HTTP Error 404: Not Found\nsleep 0.2\nexit 1");
    const std::string link = "https://www.bilibili.com/video/BV1";
    run_task(link);

    EXPECT_EQ(done(), (Json{{"ok", false}, {"message", "找不到这条视频（404）"}}));
    EXPECT_EQ(log_messages(),
              (std::vector<std::string>{"开始下载：[B站] " + link,
                                        "下载失败：[generic] HTTP Error 404: Not Found（" + link + "）"}));
    EXPECT_FALSE(shell->shared_state()->busy.copy());
}

TEST_F(DownloadJobTest, SuccessWithoutAFileName) {
    fake.scenario("exit 0");
    run_task("https://example.com/v");
    EXPECT_EQ(done()["ok"], true);
    EXPECT_EQ(log_messages().back(), "下载完成：");
}

struct RetryCase {
    const char* name;
    const char* link;
    const char* second_run;  // nullptr: the same failure again
    int runs;
    bool retried;
    Json done;
};

class DownloadJobRetry : public DownloadJobTest, public ::testing::WithParamInterface<RetryCase> {};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

TEST_P(DownloadJobRetry, RetriesOnceAfterTheJavaScriptRuntime) {
    const RetryCase& c = GetParam();
    std::ofstream(fake.tools() / "deno") << "";  // present, so the fetch needs no network
    fake.scenario("out ERROR: no JavaScript runtime found (deno)\nexit 1", 0);
    fake.scenario(c.second_run ? c.second_run : "out ERROR: no JavaScript runtime found (deno)\nexit 1", 1);
    run_task(c.link);

    EXPECT_EQ(fake.runs(), c.runs);
    EXPECT_EQ(done(), c.done);
    auto log = log_messages();
    ASSERT_EQ(log.size(), c.retried ? 3u : 2u);
    EXPECT_EQ(log[1] == "补装 deno 后重试", c.retried);
    // The retry's tools step runs even with deno present: its final event.
    auto tools = shell->events_named("tools");
    ASSERT_EQ(tools.size(), c.retried ? 1u : 0u);
    if (c.retried) {
        EXPECT_EQ(tools[0].payload,
                  (Json{{"phase", "tool"}, {"text", "组件已就绪"}, {"percent", 100}, {"done", true}}));
    }
}

const RetryCase RETRY_CASES[] = {
    {"second_run_succeeds", "https://example.com/v", "out __FILE__/s/v.mp4", 2, true,
     Json{{"ok", true}, {"message", "下载完成，已保存到片"}}},
    {"second_result_is_the_jobs", "https://example.com/v", nullptr, 2, true,
     Json{{"ok", false}, {"message", "no JavaScript runtime found (deno)"}}},
    {"youtube_is_never_retried", "https://www.youtube.com/watch?v=abc", "out __FILE__/s/v.mp4", 1, false,
     Json{{"ok", false}, {"message", "no JavaScript runtime found (deno)"}}},
};

INSTANTIATE_TEST_SUITE_P(Table, DownloadJobRetry, ::testing::ValuesIn(RETRY_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(DownloadJobTest, ChannelsLinkTakesItsOwnRoute) {
    fake.scenario("out __FILE__/s/v.mp4");
    run_task("https://channels.weixin.qq.com/web/pages/feed?eid=x");
    EXPECT_EQ(done(), (Json{{"ok", false}, {"message", "视频号下载还没做好"}}));
    EXPECT_EQ(fake.runs(), 0);
}

// A cancel that came while an earlier phase ran is seen at yt-dlp's first line.
// A cancel given before yt-dlp starts stays set and stops the run at once,
// before its output is read.
TEST_F(DownloadJobTest, AnEarlierCancelStopsTheRunAtOnce) {
    fake.scenario("out __FILE__/s/v.mp4");
    shell->shared_state()->cancel->store(true);
    run_task("https://example.com/v");
    EXPECT_EQ(done(), (Json{{"ok", false}, {"message", "已取消"}}));
    EXPECT_LE(fake.runs(), 1);
}

TEST_F(DownloadJobTest, CancelThroughTheCommandsStopsAtTheNextLine) {
    fake.scenario("every 0.05 __P__  1.0%|1|2|3|4|5");
    auto& shared = *shell->shared_state();
    EXPECT_EQ(commands::start(app(), shared, "看这个 https://example.com/v，"), (Json{{"ok", true}}));
    ASSERT_TRUE(shell->wait_for_event("progress"));
    commands::cancel(shared);
    ASSERT_TRUE(shell->wait_for_event("done"));
    EXPECT_EQ(done(), (Json{{"ok", false}, {"message", "已取消"}}));
    EXPECT_EQ(shared.last_link.copy(), "https://example.com/v");
}

TEST_F(DownloadJobTest, ACancelBeforeStartDoesNotStopTheNextJob) {
    fake.scenario("out __P__ 10.0%|1|2|3|4|5\nout __FILE__/s/v.mp4");
    auto& shared = *shell->shared_state();
    commands::cancel(shared);
    EXPECT_EQ(commands::start(app(), shared, "https://example.com/v"), (Json{{"ok", true}}));
    ASSERT_TRUE(shell->wait_for_event("done"));
    EXPECT_EQ(done()["ok"], true);
}

TEST_F(DownloadJobTest, TwoStartsAtOnceRunOneJob) {
    fake.scenario("sleep 0.5\nout __FILE__/s/v.mp4");
    auto& shared = *shell->shared_state();
    std::latch ready(2);
    Json answers[2];
    auto call = [&](int i) {
        ready.arrive_and_wait();
        answers[i] = commands::start(app(), shared, "https://example.com/v");
    };
    std::thread a(call, 0);
    std::thread b(call, 1);
    a.join();
    b.join();
    int accepted = (answers[0]["ok"] == true) + (answers[1]["ok"] == true);
    EXPECT_EQ(accepted, 1);
    Json refused = answers[0]["ok"] == true ? answers[1] : answers[0];
    EXPECT_EQ(refused, (Json{{"ok", false}, {"message", "上一条还在下载"}}));
    ASSERT_TRUE(shell->wait_for_event("done"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(shell->events_named("done").size(), 1u);
    EXPECT_EQ(fake.runs(), 1);
}

TEST(DownloadJobDisplayName, Table) {
    TempEnv env;
    auto desktop = default_save_dir();
    struct Case {
        std::filesystem::path folder;
        std::string name;
    } cases[] = {
        {desktop, "桌面"},
        {desktop.string() + "/", "桌面"},
        {desktop.string() + "/./", "桌面"},
        {"/data/视频", "视频"},
        {"/data/视频/", "视频"},
        {"/", ""},
        {"/data/..", ""},
        {"/data/bad\xff", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(save_folder_display_name(c.folder), c.name) << c.folder;
}

}  // namespace
}  // namespace quillet
