/*
 * Sends commands by name with JSON arguments through the dispatch, as calls from the page would
 * arrive, and checks the answer or refusal together with what changed in the shared state and the
 * fake shell. PendingCall plays the shell's side: it hands the call over, and its wait() collects
 * the result that a worker thread delivers. Refusal texts are compared whole, so rewording one
 * breaks a test. The last part runs a burst of blocking calls in a child process whose thread
 * count is limited.
 */
#include "lib/app/dispatch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <vector>

#include "app/call_helper.hpp"
#include "lib/app/state_snapshot.hpp"
#include "lib/core/settings.hpp"
#include "lib/core/version.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_env.hpp"
#include "support/thread_limit.hpp"
#include "yuanbao/parse_request.hpp"

namespace quillet::testing {
namespace {

// The comparison includes the order; the names run from the shortest, with four letters, to the
// longest, with fourteen.
TEST(Dispatch, TableHoldsTheTwelveCommands) {
    std::vector<std::string_view> expected = {"copy",         "state",        "paste",         "start",
                                              "cancel",       "open_log",     "pick_folder",   "open_folder",
                                              "update_tools", "check_update", "yuanbao_login", "yuanbao_logout"};
    EXPECT_EQ(command_names(), expected);
}

TEST(Dispatch, NamesThatDoNotMatchExactlyAreRefused) {
    TempEnv env;
    auto [shell, app] = FakeShell::make();
    // No case folding, no trimming and no match on a prefix such as "sta". The argument sent along
    // is a valid one, so only the name can cause the refusal. For the empty name the text has two
    // blanks in a row: "Command  not found".
    const char* names[] = {"Start", "start ",       " start",        "START",          "",
                           "sta",   "Check_update", "yuanbao_Login", "yuanbao_logout "};
    for (const char* name : names) {
        CallOutcome outcome = call_command(app, name, Json{{"arg", "https://example.com/v"}});
        ASSERT_FALSE(outcome.result.has_value()) << name;
        EXPECT_EQ(outcome.result.error(), std::string("Command ") + name + " not found");
    }
    // Still false, so none of the near misses of "start" reached its body.
    EXPECT_FALSE(shell->shared_state()->busy.copy());
    EXPECT_TRUE(shell->events().empty());
}

TEST(Dispatch, MissingArgIsRefusedAndNothingRuns) {
    TempEnv env;
    auto [shell, app] = FakeShell::make();
    auto shared = shell->shared_state();
    // Start clears this flag when it accepts a link, so finding it still set further down shows
    // that the body did not run.
    shared->cancel->store(true);

    CallOutcome start = call_command(app, "start", Json::object());
    ASSERT_FALSE(start.result.has_value());
    EXPECT_EQ(start.result.error(), "invalid args `arg` for command `start`: command start missing required key arg");
    EXPECT_FALSE(shared->busy.copy());
    EXPECT_TRUE(shared->cancel->load());

    // Another key does not stand in for "arg", even when it holds a string.
    CallOutcome copy = call_command(app, "copy", Json{{"text", "x"}});
    ASSERT_FALSE(copy.result.has_value());
    EXPECT_EQ(copy.result.error(), "invalid args `arg` for command `copy`: command copy missing required key arg");
    EXPECT_FALSE(shell->clipboard_written().has_value());
}

TEST(Dispatch, NonStringArgIsRefusedWithItsType) {
    struct WrongType {
        Json value;
        const char* reason;
    };
    // Numbers and booleans are quoted with their value, while null, maps and sequences are named
    // by kind only. A null value counts as a wrong type, not as a missing key.
    const WrongType cases[] = {
        {Json(nullptr), "null"},        {Json(5), "integer `5`"},
        {Json(-3), "integer `-3`"},     {Json(1.5), "floating point `1.5`"},
        {Json(true), "boolean `true`"}, {Json{{"a", 1}}, "map"},
        {Json::array({1}), "sequence"},
    };
    TempEnv env;
    auto [shell, app] = FakeShell::make();
    for (const WrongType& c : cases) {
        for (const char* command : {"copy", "start"}) {
            CallOutcome outcome = call_command(app, command, Json{{"arg", c.value}});
            ASSERT_FALSE(outcome.result.has_value()) << command;
            EXPECT_EQ(outcome.result.error(), std::string("invalid args `arg` for command `") + command +
                                                  "`: invalid type: " + c.reason + ", expected a string");
        }
    }
    EXPECT_FALSE(shell->clipboard_written().has_value());
    EXPECT_FALSE(shell->shared_state()->busy.copy());
}

TEST(Dispatch, StringArgReachesTheBodyAndIsAnsweredOffTheCallingThread) {
    TempEnv env;
    auto [shell, app] = FakeShell::make();
    CallOutcome outcome = call_command(app, "copy", Json{{"arg", "你好 text"}, {"other", 1}});
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_EQ(*outcome.result, ok_answer(true));
    EXPECT_EQ(shell->clipboard_written(), "你好 text");
    // PendingCall notes the thread that ran its callback; the caller must not be kept busy with
    // the body.
    EXPECT_NE(outcome.answered_on, std::this_thread::get_id());
}

TEST(Dispatch, CommandsWithoutArgIgnoreExtraKeys) {
    TempEnv env;
    auto [shell, app] = FakeShell::make();
    shell->set_clipboard(std::string("  hello  "));

    // A number would be refused by copy or start, but state takes no argument and so does not look
    // at it.
    CallOutcome state = call_command(app, "state", Json{{"arg", 42}});
    ASSERT_TRUE(state.result.has_value());
    EXPECT_EQ(state.result->at("version"), kAppVersion);

    for (const Json& args : {Json::object(), Json{{"arg", 5}}, Json{{"arg", "x"}, {"more", nullptr}}}) {
        CallOutcome paste = call_command(app, "paste", args);
        ASSERT_TRUE(paste.result.has_value()) << args.dump();
        EXPECT_EQ(*paste.result, (Json{{"ok", true}, {"text", "hello"}}));
    }
}

// An empty string is a valid argument, so the command runs and turns it down with an ordinary
// {"ok": false} answer rather than a refusal of the call.
TEST(Dispatch, StartWithEmptyTextRunsTheBody) {
    TempEnv env;
    auto [shell, app] = FakeShell::make();
    CallOutcome outcome = call_command(app, "start", Json{{"arg", ""}});
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_EQ(*outcome.result, (Json{{"message", "没找到链接，先粘贴视频链接"}, {"ok", false}}));
    EXPECT_FALSE(shell->shared_state()->busy.copy());
}

TEST(Dispatch, ConcurrentStateCallsAreEachAnswered) {
    TempEnv env;
    auto [shell, app] = FakeShell::make();
    std::vector<std::unique_ptr<PendingCall>> calls;
    // All eight calls are sent before the first wait, so they can be in flight together.
    for (int i = 0; i < 8; ++i) calls.push_back(std::make_unique<PendingCall>(app, "state", Json::object()));
    for (auto& call : calls) {
        CallOutcome outcome = call->wait();
        ASSERT_TRUE(outcome.result.has_value());
        EXPECT_EQ(outcome.result->at("saveDirName"), "桌面");
    }
}

TEST(Dispatch, CancelIsAnsweredWithoutAJob) {
    TempEnv env;
    auto [shell, app] = FakeShell::make();
    CallOutcome outcome = call_command(app, "cancel");
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_EQ(*outcome.result, ok_answer(true));
    EXPECT_TRUE(shell->shared_state()->cancel->load());
}

TEST(Dispatch, BrokenLockStillAnswersTheCall) {
    TempEnv env;
    auto [shell, app] = FakeShell::make();
    auto shared = shell->shared_state();
    // An exception that leaves the holder's function marks the lock as poisoned. The next start
    // then fails on it, and the page must get that as a refusal rather than wait for an answer
    // forever.
    EXPECT_THROW(shared->busy.with([](bool&) -> bool { throw std::runtime_error("holder failed"); }),
                 std::runtime_error);

    CallOutcome outcome = call_command(app, "start", Json{{"arg", "https://example.com/v"}});
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error(), "command start failed: poisoned lock");
    EXPECT_FALSE(shared->cancel->load());
}

TEST(Dispatch, SignInCommandsUseTheBuildsSiteAndSendTheStateSnapshot) {
    TempEnv env;
    auto [shell, app] = FakeShell::make(default_settings());
    CallOutcome in = call_command(app, "yuanbao_login");
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(in.result.has_value()) << in.result.error();
    EXPECT_EQ(*in.result, ok_answer(true));
    ASSERT_EQ(shell->window_history().size(), 1u);
    EXPECT_EQ(shell->window_history()[0].url, yuanbao_root(outside_sites()));

    CallOutcome out = call_command(app, "yuanbao_logout");
    ASSERT_TRUE(out.result.has_value()) << out.result.error();
    EXPECT_EQ(*out.result, ok_answer(true));
    EXPECT_EQ(shell->closed(), std::vector<std::string>{"yuanbao"});
    ASSERT_EQ(shell->events_named("state").size(), 1u);
    // Compared with a snapshot taken now, so the event must already carry the state that the
    // sign-out leaves behind.
    EXPECT_EQ(shell->events_named("state")[0].payload, state_snapshot(*shell->shared_state()));
    // The menu's watcher ends at its next look.
    EXPECT_TRUE(shell->wait_for_window_misses("yuanbao"));
}

// A folder chooser that stays open until the test lets every one go.
class StuckChooser : public FakeShell {
public:
    using FakeShell::FakeShell;
    // Keeps its worker blocked until release(), then answers as if the user had cancelled.
    std::optional<std::filesystem::path> choose_folder(const std::filesystem::path&) override {
        m_released.wait();
        return std::nullopt;
    }
    // May be called only once: a second set_value on the same promise throws.
    void release() { m_release.set_value(); }

private:
    std::promise<void> m_release;
    // Shared, because many workers wait for the same release. It is initialised from m_release, so
    // it has to be declared after it.
    std::shared_future<void> m_released = m_release.get_future().share();
};

// In a child of the test: a burst of calls that each hold a worker, under
// the thread limit. Ends the process with 0 when every call was answered,
// with the body's answer when `runs` is set and else with the refusal.
[[noreturn]] void burst_under_thread_limit(rlim_t threads, bool runs) {
    TempEnv env;
    auto shell = std::make_shared<StuckChooser>(std::make_shared<Shared>(default_settings()));
    ShellHandle app(shell);
    // Exit code 2 sets a failed preparation apart from wrong answers, which end with 1.
    if (!limit_threads(threads)) {
        std::fprintf(stderr, "the thread limit could not be set\n");
        std::_Exit(2);
    }
    // Far more calls than the limit allows threads, so most must wait for a worker or be refused.
    constexpr int kCalls = 300;
    std::vector<std::unique_ptr<PendingCall>> calls;
    for (int i = 0; i < kCalls; ++i) calls.push_back(std::make_unique<PendingCall>(app, "pick_folder", Json::object()));
    // Only after the last call is sent; released earlier, workers would come free and the burst
    // would not press against the limit.
    shell->release();
    const std::expected<Json, std::string> expected =
        runs ? std::expected<Json, std::string>(ok_answer(false))
             : std::unexpected(std::string("command pick_folder could not start: the system allows no more threads"));
    int wrong = 0;
    for (auto& call : calls) {
        CallOutcome outcome = call->wait(std::chrono::seconds(60));
        if (outcome.result == expected) continue;
        // Prints the first three wrong answers only, so that a general failure does not fill the
        // output with 300 lines.
        if (++wrong <= 3)
            std::fprintf(stderr, "answered %s\n",
                         outcome.result ? outcome.result->dump().c_str() : outcome.result.error().c_str());
    }
    // Ends the child at once, without destructors or exit handlers, whatever the remaining threads
    // are doing.
    std::_Exit(wrong == 0 ? 0 : 1);
}

// Where the system refuses another thread, a call waits for a worker that
// exists, and with none at all it is refused; nothing aborts.
TEST(DispatchDeathTest, ABurstUnderAThreadLimitIsAnsweredWithoutAnAbort) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the burst as a user with no other process";
    // This style runs the test program anew for the child instead of only forking, so the child
    // does not start as a copy of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        rlim_t threads;
        bool runs;
    };
    // With a limit of 1 the child's own thread uses it up, so no worker can start and all calls
    // are refused. With 8 a few workers exist and have to serve all 300 in turn.
    const Case cases[] = {{"no_thread_at_all", 1, false}, {"a_few_threads", 8, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(burst_under_thread_limit(c.threads, c.runs), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace quillet::testing
