// yt-dlp runs that go wrong: a child that goes silent, a line that is not
// UTF-8, a grandchild that keeps the output open, output without end.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "downloader/ytdlp_runner.hpp"
#include "fakes/fake_ytdlp.hpp"
#include "lib/core/child_process.hpp"
#include "support/temp_env.hpp"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using testing::FakeYtdlp;
using testing::TempEnv;

class YtdlpRunnerFaultsTest : public ::testing::Test {
protected:
    // Runs the scenario, setting the cancel flag once it reaches "mark cancel".
    std::expected<std::string, std::string> run_cancelled(const std::string& scenario) {
        fake.scenario(scenario);
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        std::thread canceller([&] {
            for (int i = 0; i < 3000 && !fake.marked("cancel"); ++i) std::this_thread::sleep_for(10ms);
            cancel->store(true);
        });
        auto result = run_ytdlp(
            "https://example.com/v", save, [](const Json&) {}, cancel);
        canceller.join();
        return result;
    }

    TempEnv env;
    FakeYtdlp fake;
    std::filesystem::path save = env.root() / "save";
};

using RunResult = std::expected<std::string, std::string>;
const RunResult kCancelled = std::unexpected(std::string("已取消"));

// The cancel is looked at while the runner waits for output, so a child
// that prints nothing is killed with its group all the same.
TEST_F(YtdlpRunnerFaultsTest, ASilentChildIsCancelled) {
    EXPECT_EQ(run_cancelled("grandchild\nmark cancel\nsleep 60"), kCancelled);
    auto grandchild = fake.grandchild();
    ASSERT_TRUE(grandchild.has_value());
    EXPECT_TRUE(FakeYtdlp::ended_within(*grandchild, 5s));
}

// After a line that is not UTF-8 the output is no longer read as lines, but
// the run still ends at a cancel.
TEST_F(YtdlpRunnerFaultsTest, ACancelAfterALineThatIsNotUtf8) {
    EXPECT_EQ(run_cancelled("out bad \\xff line\nmark cancel\nrepeat 1000 more\nsleep 60"), kCancelled);
}

// A grandchild that keeps standard output open does not hold the run once
// yt-dlp itself has exited.
TEST_F(YtdlpRunnerFaultsTest, AGrandchildHoldingTheOutputDoesNotHoldTheRun) {
    fake.scenario("grandchild\nout __FILE__/v.mp4\nexit 0");
    auto result = run_ytdlp(
        "https://example.com/v", save, [](const Json&) {}, std::make_shared<std::atomic<bool>>());
    auto grandchild = fake.grandchild();
    ASSERT_TRUE(grandchild.has_value());
    EXPECT_FALSE(FakeYtdlp::ended_within(*grandchild, 0ms)) << "the run waited for the grandchild";
    EXPECT_EQ(result, RunResult("/v.mp4"));
    ::kill(*grandchild, SIGKILL);
}

TEST_F(YtdlpRunnerFaultsTest, TheChildWritesUtf8WhateverTheLocale) {
    fake.scenario("exit 0");
    ASSERT_TRUE(run_ytdlp(
        "https://example.com/v", save, [](const Json&) {}, std::make_shared<std::atomic<bool>>()));
    EXPECT_EQ(fake.environment().value("PYTHONIOENCODING", ""), "utf-8");
}

// The peak memory of a whole run, measured in a process of its own.
struct ProbeRun {
    std::string result;
    long peak_kib = 0;
};

ProbeRun probe(const std::filesystem::path& save) {
    auto run = run_and_capture(YTDLP_RUN_PROBE_PATH, {save.string()});
    if (!run) return {run.error(), 0};
    ProbeRun out;
    const auto feed = run->out.find('\n');
    out.result = run->out.substr(0, feed);
    if (feed != std::string::npos) out.peak_kib = std::atol(run->out.c_str() + feed + 1);
    return out;
}

TEST_F(YtdlpRunnerFaultsTest, WhatTheChildPrintsDoesNotGrowTheMemory) {
    fake.scenario("exit 0");
    const ProbeRun quiet = probe(save);
    ASSERT_EQ(quiet.result, "ok ");
    struct Case {
        const char* name;
        const char* scenario;
        const char* result;
    } cases[] = {
        {"a 100 MB line", "fill 104857600 a\nout \nout __FILE__/v.mp4", "ok /v.mp4"},
        {"3 million error lines", "errrepeat 3000000 ERROR: flood\nsleep 3\nexit 1", "failed flood"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.scenario(c.scenario);
        const ProbeRun loud = probe(save);
        EXPECT_EQ(loud.result, c.result);
        std::printf("peak resident memory: %ld KiB quiet, %ld KiB with %s\n", quiet.peak_kib, loud.peak_kib, c.name);
        EXPECT_LT(loud.peak_kib, quiet.peak_kib + 16 * 1024);
    }
}

}  // namespace
}  // namespace quillet
