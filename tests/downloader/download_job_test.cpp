/*
 * Runs whole download jobs against a scripted yt-dlp and a recording shell, and checks what the
 * page is told, what the log keeps and when the busy flag falls. Tests enter at one of three
 * depths: download_job with a request built by hand, start_task on a thread of the test with busy
 * raised first, or commands::start, which returns early so that the test must wait for an event.
 * The shared state carries busy, cancel and the last link between them. The later tests point the
 * tool table at a loopback server, so a tool fetch needs no outside network.
 */
#include "downloader/download_job.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <latch>
#include <optional>
#include <span>
#include <thread>

#include "downloader/tool_specs.hpp"
#include "fakes/fake_ytdlp.hpp"
#include "fakes/log_lines.hpp"
#include "lib/app/commands.hpp"
#include "lib/core/app_folders.hpp"
#include "lib/core/folder_names.hpp"
#include "support/fake_shell.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_env.hpp"

namespace quillet {
namespace {

using testing::FakeShell;
using testing::FakeYtdlp;
using testing::log_messages;
using testing::LoopbackServer;
using testing::read_file;
using testing::sha256_hex;
using testing::TempEnv;
using testing::write_file;

// Records the busy flag at the moment "done" goes out.
class BusyProbeShell : public FakeShell {
public:
    using FakeShell::FakeShell;
    // Reads busy before passing the event on, so the value is the one in force while "done" goes
    // out. A job that lowered busy first would leave false here.
    std::expected<void, std::string> emit_event(std::string_view event, const Json& payload) override {
        if (event == "done") busy_at_done.push_back(shared_state()->busy.copy());
        return FakeShell::emit_event(event, payload);
    }
    // One entry per "done", in order, so comparing with {true} also checks that just one was sent.
    std::vector<bool> busy_at_done;
};

class DownloadJobTest : public ::testing::Test {
protected:
    DownloadJobTest() {
        std::filesystem::create_directories(save);
        // An empty file is enough to count as an installed ffmpeg. deno is not placed here, which
        // is what makes the runtime fetches below happen.
        std::ofstream(fake.tools() / "ffmpeg") << "";
        shell = std::make_shared<BusyProbeShell>(std::make_shared<Shared>(Json{{"saveDir", save.string()}}));
    }

    // Runs the task the way `start` would: busy set, cancel cleared.
    void run_task(const std::string& link) {
        // The probe expects true at "done" and the tests expect false afterwards, so the flag has
        // to be up before the task runs.
        shell->shared_state()->busy.with([](bool& busy) { busy = true; });
        start_task(app(), link);
    }

    ShellHandle app() { return ShellHandle(shell); }
    // Returns the payload of the one "done" event. EXPECT does not stop the test, so with no event
    // an empty Json comes back and the caller's comparison fails, instead of front() being read
    // from an empty list.
    Json done() {
        auto events = shell->events_named("done");
        EXPECT_EQ(events.size(), 1u);
        return events.empty() ? Json() : events.front().payload;
    }

    // Declared first: save is built from its root, and it is destroyed after the other members.
    TempEnv env;
    FakeYtdlp fake;
    // The last component is the name that the success message shows.
    std::filesystem::path save = env.root() / "片";
    std::shared_ptr<BusyProbeShell> shell;
};

TEST_F(DownloadJobTest, SuccessLogsSendsOneDoneThenClearsBusy) {
    // The __P__ line becomes the single "progress" event. The __FILE__ line gives the saved path,
    // whose last component ends the log line.
    fake.scenario("out __P__ 50.0%|1|2|3|4|5\nout __FILE__" + (save / "clip [id].mp4").string());
    const std::string link = "https://example.com/watch?v=1";
    run_task(link);

    EXPECT_EQ(done(), (Json{{"ok", true}, {"message", "下载完成，已保存到片"}}));
    EXPECT_EQ(shell->busy_at_done, std::vector<bool>{true});
    // Busy was still true at "done" and is false once start_task has returned, so it falls between
    // the two.
    EXPECT_FALSE(shell->shared_state()->busy.copy());
    EXPECT_EQ(shell->shared_state()->last_link.copy(), link);
    // deno is missing, yet an ordinary link that succeeds sets off no tool step.
    EXPECT_TRUE(shell->events_named("tools").empty());
    EXPECT_EQ(shell->events_named("progress").size(), 1u);
    EXPECT_EQ(log_messages(), (std::vector<std::string>{"开始下载：[视频] " + link, "下载完成：clip [id].mp4"}));
}

TEST_F(DownloadJobTest, FailureIsLoggedRawAndShownFriendly) {
    // The fake lives on for 0.2 s after its error line, so the reason has to be kept until the
    // exit code arrives.
    fake.scenario("err ERROR: [generic] HTTP Error 404: Not Found\nsleep 0.2\nexit 1");
    const std::string link = "https://www.bilibili.com/video/BV1";
    run_task(link);

    // One failure in two forms: the page gets a plain sentence, while the log keeps yt-dlp's own
    // text without "ERROR: " and adds the link.
    EXPECT_EQ(done(), (Json{{"ok", false}, {"message", "找不到这条视频（404）"}}));
    EXPECT_EQ(log_messages(),
              (std::vector<std::string>{"开始下载：[B站] " + link,
                                        "下载失败：[generic] HTTP Error 404: Not Found（" + link + "）"}));
    EXPECT_FALSE(shell->shared_state()->busy.copy());
}

TEST_F(DownloadJobTest, SuccessWithoutAFileName) {
    // No __FILE__ line is printed. The exit code alone makes this a success, and the log line
    // simply ends after its colon.
    fake.scenario("exit 0");
    run_task("https://example.com/v");
    EXPECT_EQ(done()["ok"], true);
    EXPECT_EQ(log_messages().back(), "下载完成：");
}

struct RetryCase {
    const char* name;
    const char* link;
    const char* second_run;  // nullptr: the same failure again
    // Starts of yt-dlp: 2 with a retry, 1 without.
    int runs;
    bool retried;
    Json done;
};

class DownloadJobRetry : public DownloadJobTest, public ::testing::WithParamInterface<RetryCase> {};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RetryCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

TEST_P(DownloadJobRetry, RetriesOnceAfterTheJavaScriptRuntime) {
    const RetryCase& c = GetParam();
    std::ofstream(fake.tools() / "deno") << "";  // present, so the fetch needs no network
    // The second argument numbers the run: 0 is the first start of yt-dlp, 1 the retry.
    fake.scenario("out ERROR: no JavaScript runtime found (deno)\nexit 1", 0);
    fake.scenario(c.second_run ? c.second_run : "out ERROR: no JavaScript runtime found (deno)\nexit 1", 1);
    run_task(c.link);

    EXPECT_EQ(fake.runs(), c.runs);
    // done() also holds the job to a single "done", so a first failure that leads to a retry is
    // not reported to the page.
    EXPECT_EQ(done(), c.done);
    auto log = log_messages();
    // With a retry the log holds start, retry notice and result; without one, start and result.
    // ASSERT guards the read of log[1] below.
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

// In the second row both runs fail for the missing runtime, and the result of the second run is
// what "done" carries. The third row scripts a success for run 1 that is never reached.
const RetryCase RETRY_CASES[] = {
    {"second_run_succeeds", "https://example.com/v", "out __FILE__/s/v.mp4", 2, true,
     Json{{"ok", true}, {"message", "下载完成，已保存到片"}}},
    {"second_result_is_the_jobs", "https://example.com/v", nullptr, 2, true,
     Json{{"ok", false}, {"message", "no JavaScript runtime found (deno)"}}},
    {"youtube_is_never_retried", "https://www.youtube.com/watch?v=abc", "out __FILE__/s/v.mp4", 1, false,
     Json{{"ok", false}, {"message", "no JavaScript runtime found (deno)"}}},
};

// The row names become test name suffixes, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, DownloadJobRetry, ::testing::ValuesIn(RETRY_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(DownloadJobTest, ChannelsLinkTakesItsOwnRoute) {
    fake.scenario("out __FILE__/s/v.mp4");
    const std::string link = "https://channels.weixin.qq.com/web/pages/feed?eid=x";
    std::vector<std::string> routed;
    // Calls download_job directly, because the channels route is a field of the request and can be
    // replaced by a recorder here.
    const DownloadRequest request{
        .link = link,
        .kind = classify_link(link),
        .save_folder = save,
        .progress = [](const Json&) {},
        .tools = [](const Json&) {},
        .cancel = shell->shared_state()->cancel,
        .tool_table = TOOL_SPECS,
        .channels = [&](std::string_view channels_link, const std::filesystem::path& folder, const ProgressSink&,
                        const CancelFlag&) -> std::expected<std::string, std::string> {
            // Link and folder go into one string, so a single comparison checks both arguments and
            // the number of calls.
            routed.push_back(std::string(channels_link) + " " + folder.string());
            return "/saved.mp4";
        },
    };
    EXPECT_EQ(download_job(request), "/saved.mp4");
    EXPECT_EQ(routed, std::vector<std::string>{link + " " + save.string()});
    EXPECT_EQ(fake.runs(), 0);
}

// A cancel that came while an earlier phase ran is seen at yt-dlp's first line.
// A cancel given before yt-dlp starts stays set and stops the run at once,
// before its output is read.
TEST_F(DownloadJobTest, AnEarlierCancelStopsTheRunAtOnce) {
    fake.scenario("out __FILE__/s/v.mp4");
    // start_task leaves a raised flag as it is. Lowering it belongs to commands::start, as a later
    // test shows.
    shell->shared_state()->cancel->store(true);
    run_task("https://example.com/v");
    EXPECT_EQ(done(), (Json{{"ok", false}, {"message", "已取消"}}));
    // The stop may come before or after the fake has noted its run, so 0 and 1 both pass.
    EXPECT_LE(fake.runs(), 1);
}

TEST_F(DownloadJobTest, CancelThroughTheCommandsStopsAtTheNextLine) {
    // The line is repeated every 0.05 s, so one soon follows the cancel and gives the job a chance
    // to notice it.
    fake.scenario("every 0.05 __P__  1.0%|1|2|3|4|5");
    auto& shared = *shell->shared_state();
    // The link is picked out of pasted text: the words before it and the full-width comma after it
    // are dropped, as the check of last_link confirms.
    EXPECT_EQ(commands::start(app(), shared, "看这个 https://example.com/v，"), (Json{{"ok", true}}));
    // Progress proves that yt-dlp is running. A cancel sent sooner would only repeat the test of
    // an earlier cancel.
    ASSERT_TRUE(shell->wait_for_event("progress"));
    commands::cancel(shared);
    ASSERT_TRUE(shell->wait_for_event("done"));
    EXPECT_EQ(done(), (Json{{"ok", false}, {"message", "已取消"}}));
    EXPECT_EQ(shared.last_link.copy(), "https://example.com/v");
}

TEST_F(DownloadJobTest, ACancelBeforeStartDoesNotStopTheNextJob) {
    fake.scenario("out __P__ 10.0%|1|2|3|4|5\nout __FILE__/s/v.mp4");
    auto& shared = *shell->shared_state();
    // No job is there to stop. start has to lower this flag, or the new job would end at once as
    // cancelled.
    commands::cancel(shared);
    EXPECT_EQ(commands::start(app(), shared, "https://example.com/v"), (Json{{"ok", true}}));
    ASSERT_TRUE(shell->wait_for_event("done"));
    EXPECT_EQ(done()["ok"], true);
}

TEST_F(DownloadJobTest, TwoStartsAtOnceRunOneJob) {
    // The sleep keeps the accepted job busy while the other call arrives. If it ended sooner, the
    // second start could rightly be accepted too.
    fake.scenario("sleep 0.5\nout __FILE__/s/v.mp4");
    auto& shared = *shell->shared_state();
    // Holds each thread until both are there, so the two calls of start overlap as closely as
    // possible.
    std::latch ready(2);
    // Each thread writes its own element and both are read after the joins, so no lock is needed.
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
    // start answers before its job is over, so the events and runs can be counted only after this
    // wait.
    ASSERT_TRUE(shell->wait_for_tasks());
    EXPECT_EQ(shell->events_named("done").size(), 1u);
    EXPECT_EQ(fake.runs(), 1);
}

// A release of the JavaScript runtime on a loopback server: deno.zip and its
// checksum list, or 404 for both. The job's tool table points at it; the
// other tools are installed already.
class DenoRelease {
public:
    explicit DenoRelease(const std::filesystem::path& work, bool published = true) {
        write_file(work / "deno", "#!/bin/sh\necho deno\n");
        // Needs python3 on the machine. The path stands in single quotes for the shell and so must
        // not contain one.
        EXPECT_EQ(std::system(fmt::format("cd '{}' && python3 -c \"import zipfile; z=zipfile.ZipFile('d.zip','w',"
                                          "zipfile.ZIP_DEFLATED); z.write('deno'); z.close()\"",
                                          work.string())
                                  .c_str()),
                  0);
        m_zip = read_file(work / "d.zip");
        // The handler keeps `this`, so the object must stay at one address while the server runs.
        m_server.http().Get(".*", [this, published](const httplib::Request& req, httplib::Response& res) {
            if (!published) {
                res.status = 404;
            } else if (req.path == "/deno.zip") {
                // A promise gives out its future once, so with hold() in force the archive can be
                // requested a single time.
                if (m_hold) m_hold->get_future().wait();
                res.set_content(m_zip, "application/zip");
            } else {
                res.set_content(sha256_hex(m_zip) + "\n", "text/plain");
            }
        });
        m_server.start();
        // The rows hold views: the addresses live as long as this object.
        m_urls = {m_server.url("/deno.zip"), m_server.url("/deno.zip.sha256sum")};
        m_table.assign(TOOL_SPECS.begin(), TOOL_SPECS.end());
        // Row 2 has to be deno's. If TOOL_SPECS is reordered, this index must follow, or another
        // tool would be redirected. Only the copy is changed.
        m_table[2].url = m_urls[0];
        m_table[2].checksums_url = m_urls[1];
        m_table[2].asset_name = "deno.zip";
    }
    // The archive waits for `release` before it is sent.
    void hold() { m_hold.emplace(); }
    // Needs hold() first, and works once.
    void release() { m_hold->set_value(); }
    std::size_t archive_requests() const { return m_server.count("/deno.zip"); }
    std::span<const ToolSpec> table() const { return m_table; }

private:
    std::string m_zip;
    std::optional<std::promise<void>> m_hold;
    // Declared after m_zip and m_hold, so it is destroyed before the data its handler reads.
    LoopbackServer m_server;
    std::vector<std::string> m_urls;
    std::vector<ToolSpec> m_table;
};

TEST_F(DownloadJobTest, AYoutubeLinkFetchesTheMissingRuntimeFirst) {
    DenoRelease release(env.root());
    fake.scenario("out __P__ 50.0%|1|2|3|4|5\nout __FILE__" + (save / "v [id].mp4").string());
    const std::string link = "https://www.youtube.com/watch?v=abc";
    shell->shared_state()->busy.with([](bool& busy) { busy = true; });
    start_task(app(), link, release.table());

    EXPECT_EQ(done(), (Json{{"ok", true}, {"message", "下载完成，已保存到片"}}));
    EXPECT_TRUE(std::filesystem::is_regular_file(fake.tools() / "deno"));
    // Every "tools" event, ending with the ready notice, comes before the run.
    auto events = shell->events();
    auto last_tools = std::find_if(events.rbegin(), events.rend(), [](auto& e) { return e.name == "tools"; });
    auto first_progress = std::find_if(events.begin(), events.end(), [](auto& e) { return e.name == "progress"; });
    ASSERT_NE(last_tools, events.rend());
    ASSERT_NE(first_progress, events.end());
    // base() of a reverse iterator points one past its element, hence the -1. With "tools" events
    // at 1, 2 and 3 and progress at 4, base() stands at 4, and 3 < 4 holds.
    EXPECT_LT(std::distance(events.begin(), last_tools.base()) - 1, std::distance(events.begin(), first_progress));
    EXPECT_EQ(last_tools->payload["text"], "组件已就绪");
    // The runtime now present is named to yt-dlp.
    const Json args = fake.args(0);
    EXPECT_NE(std::find(args.begin(), args.end(), "--js-runtimes"), args.end());
    EXPECT_EQ(log_messages(), (std::vector<std::string>{"开始下载：[YouTube] " + link, "开始下载组件：deno",
                                                        "组件已就绪：deno", "下载完成：v [id].mp4"}));
}

TEST_F(DownloadJobTest, AFailedRuntimeFetchDuringTheRetryEndsTheJobWithItsText) {
    DenoRelease release(env.root(), false);
    fake.scenario("out ERROR: no JavaScript runtime found (deno)\nexit 1");
    const std::string link = "https://example.com/v";
    shell->shared_state()->busy.with([](bool& busy) { busy = true; });
    start_task(app(), link, release.table());

    const std::string fetch = "组件下载失败：对方返回 404 Not Found";
    EXPECT_EQ(done(), (Json{{"ok", false}, {"message", fetch}}));
    // The retry was announced but never ran: the 404 for the runtime ended the job between the two
    // starts.
    EXPECT_EQ(fake.runs(), 1);
    EXPECT_EQ(log_messages(),
              (std::vector<std::string>{"开始下载：[视频] " + link, "补装 deno 后重试", "开始下载组件：deno",
                                        "组件下载失败：" + fetch, "下载失败：" + fetch + "（" + link + "）"}));
}

TEST_F(DownloadJobTest, ACancelWhileToolsArriveStopsTheRunOnceTheyAreIn) {
    DenoRelease release(env.root());
    release.hold();
    fake.scenario("out __P__ 50.0%|1|2|3|4|5\nout __FILE__/s/v.mp4");
    auto& shared = *shell->shared_state();
    shared.busy.with([](bool& busy) { busy = true; });
    // start_task blocks until the job is over, so it needs its own thread while this one cancels.
    std::thread job([&] { start_task(app(), "https://youtu.be/abc", release.table()); });
    // Waits up to about 10 s (2000 times 5 ms) until the server has the archive request in hand,
    // so the cancel falls inside the fetch.
    for (int i = 0; i < 2000 && release.archive_requests() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Cancel comes before release. The other way round, the fetch could end and yt-dlp could
    // report progress before the flag is up.
    commands::cancel(shared);
    release.release();
    job.join();

    // The fetch ran to its end; the run that followed saw the flag at once
    // and was stopped before it reported anything.
    EXPECT_TRUE(std::filesystem::is_regular_file(fake.tools() / "deno"));
    EXPECT_EQ(shell->events_named("tools").back().payload["text"], "组件已就绪");
    EXPECT_LE(fake.runs(), 1);
    EXPECT_TRUE(shell->events_named("progress").empty());
    EXPECT_EQ(done(), (Json{{"ok", false}, {"message", "已取消"}}));
}

TEST_F(DownloadJobTest, ALongFailureIsCutForThePageAndLoggedWhole) {
    std::string reason;
    for (int i = 0; i < 130; ++i) reason += "错";
    fake.scenario("out ERROR: " + reason + "\nexit 1");
    const std::string link = "https://example.com/v";
    run_task(link);

    // The character takes three bytes in UTF-8, so the page gets 120 characters, 360 of the 390
    // bytes. A cut counted in bytes would fail here.
    EXPECT_EQ(done(), (Json{{"ok", false}, {"message", reason.substr(0, 120 * 3)}}));
    EXPECT_EQ(log_messages().back(), "下载失败：" + reason + "（" + link + "）");
}

TEST(DownloadJobDisplayName, Table) {
    TempEnv env;
    auto desktop = default_save_dir();
    // The desktop gets its own label, other folders show their last component, and a path without
    // a usable one shows nothing. A trailing slash or "/./" still counts as the desktop. The byte
    // \xff is not valid UTF-8, so that name comes out empty.
    struct Case {
        std::filesystem::path folder;
        std::string name;
    } cases[] = {
        {desktop, "桌面"},
        {desktop.string() + "/", "桌面"},
        {desktop.string() + "/./", "桌面"},
        // Compared component by component: ".." is a component, not a step back.
        {desktop.string() + "/../" + desktop.filename().string(), desktop.filename().string()},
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
