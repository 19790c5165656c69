/*
 * Calls the command bodies directly, without the dispatch, against a fake shell and a temporary
 * environment, and checks each answer together with the shared state, the files and what the shell
 * was asked to do. The background work behind start and update_tools is replaced by plain
 * functions that only record that they ran. Such functions carry no state of their own, so their
 * records are file-wide, and the fixture empties the job record before each test. The work runs
 * apart from the caller, so a test has to wait before it reads a record.
 */
#include "lib/app/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "app/call_helper.hpp"
#include "lib/core/app_folders.hpp"
#include "lib/core/settings.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_env.hpp"

namespace quillet::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a stand-in for the download job saw when it ran.
struct JobRecord {
    std::mutex mutex;
    std::vector<std::string> links;
    // Entry i belongs to links[i]: the value of the cancel flag when that job began.
    std::vector<bool> cancel_at_start;
};
JobRecord g_jobs;

// Reads the flag before taking the lock, so that waiting for the mutex cannot delay the reading.
// It does not reset busy, which is why tests still find busy set after the job has ended.
void recording_job(ShellHandle app, std::string link) {
    bool cancel = app.shared_state()->cancel->load();
    // One lock covers both pushes, so a reader that counts one link also finds cancel_at_start[0].
    std::lock_guard lock(g_jobs.mutex);
    g_jobs.links.push_back(std::move(link));
    g_jobs.cancel_at_start.push_back(cancel);
}

// Takes the lock itself; a caller that already holds g_jobs.mutex would lock a non-recursive mutex
// twice.
std::size_t jobs_run() {
    std::lock_guard lock(g_jobs.mutex);
    return g_jobs.links.size();
}

// Polls every 5 ms for up to 2000 rounds, about ten seconds, and returns as soon as the count is
// reached. More jobs than asked for also count as success, so a test that wants an exact number
// must compare it separately.
bool wait_for_jobs(std::size_t count) {
    for (int i = 0; i < 2000 && jobs_run() < count; ++i) std::this_thread::sleep_for(5ms);
    return jobs_run() >= count;
}

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard lock(g_jobs.mutex);
        g_jobs.links.clear();
        g_jobs.cancel_at_start.clear();
    }
    // A member, not a local of the test, so the environment outlives the shell that a test body
    // creates.
    TempEnv m_env;
};

TEST_F(Commands, SharedStartsWithTheDefaults) {
    Shared shared(load_settings());
    EXPECT_EQ(shared.settings.copy(), default_settings());
    EXPECT_EQ(shared.ytdlp_version.copy(), "");
    EXPECT_EQ(shared.last_link.copy(), "");
    EXPECT_FALSE(shared.busy.copy());
    EXPECT_FALSE(shared.cancel->load());
}

// Cancel sets the flag even when nothing runs. Start has to clear it before launching the job, or
// the new job would see a stale cancel. The link is also cut out of its text: the words before it
// and the closing "。" are dropped.
TEST_F(Commands, CancelWithoutAJobIsClearedByTheNextStart) {
    auto [shell, app] = FakeShell::make();
    auto shared = shell->shared_state();
    EXPECT_EQ(commands::cancel(*shared), ok_answer(true));
    EXPECT_TRUE(shared->cancel->load());

    Json answer = commands::start(app, *shared, "看这个 https://example.com/v?id=1。", recording_job);
    EXPECT_EQ(answer, ok_answer(true));
    EXPECT_TRUE(shared->busy.copy());
    ASSERT_TRUE(wait_for_jobs(1));
    std::lock_guard lock(g_jobs.mutex);
    EXPECT_EQ(g_jobs.links, std::vector<std::string>{"https://example.com/v?id=1"});
    EXPECT_FALSE(g_jobs.cancel_at_start[0]);
}

// A refused start must not touch the flag, since clearing it would lose a cancel meant for the job
// that is running.
TEST_F(Commands, StartWhileBusyKeepsTheCancelFlag) {
    auto [shell, app] = FakeShell::make();
    auto shared = shell->shared_state();
    shared->busy.with([](bool& busy) { busy = true; });
    shared->cancel->store(true);
    Json answer = commands::start(app, *shared, "https://example.com/a", recording_job);
    EXPECT_EQ(answer, (Json{{"message", "上一条还在下载"}, {"ok", false}}));
    EXPECT_TRUE(shared->cancel->load());
    // Waiting first gives a wrongly started job time to be recorded; otherwise a count of zero
    // might only mean that it had not run yet.
    ASSERT_TRUE(shell->wait_for_tasks());
    EXPECT_EQ(jobs_run(), 0u);
}

TEST_F(Commands, OfStartsThatOverlapExactlyOneIsAccepted) {
    auto [shell, app] = FakeShell::make();
    auto shared = shell->shared_state();
    constexpr int kCalls = 16;
    // Holds every thread until all sixteen have arrived, so that the calls overlap as closely as
    // possible.
    std::latch go(kCalls);
    // Sized before the threads start; each thread writes only its own element, so no lock is
    // needed.
    std::vector<Json> answers(kCalls);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) {
        threads.emplace_back([&, i, app = app] {
            go.arrive_and_wait();
            answers[i] = commands::start(app, *shared, "https://example.com/" + std::to_string(i), recording_job);
        });
    }
    for (auto& t : threads) t.join();

    int accepted = 0;
    for (const Json& answer : answers) {
        if (answer == ok_answer(true)) {
            ++accepted;
        } else {
            EXPECT_EQ(answer, (Json{{"message", "上一条还在下载"}, {"ok", false}}));
        }
    }
    EXPECT_EQ(accepted, 1);
    ASSERT_TRUE(shell->wait_for_tasks());
    EXPECT_EQ(jobs_run(), 1u);
    EXPECT_TRUE(shared->busy.copy());
}

struct PasteCase {
    std::expected<std::string, std::string> clipboard;
    Json answer;
};

// U+3000 is a three-byte character in UTF-8, which a trim of ASCII blanks alone would leave in
// place. Text that is empty after trimming and a clipboard that cannot be read give the same
// answer; the error text is not passed on.
TEST_F(Commands, PasteTrimsUnicodeWhiteSpace) {
    const PasteCase cases[] = {
        {std::string("  https://example.com/v \n"), Json{{"ok", true}, {"text", "https://example.com/v"}}},
        {std::string("\u3000链接\u3000"), Json{{"ok", true}, {"text", "链接"}}},
        {std::string(" \r\n\t\u3000 \n"), Json{{"ok", false}, {"text", ""}}},
        {std::string(""), Json{{"ok", false}, {"text", ""}}},
        {std::unexpected(std::string("Format text/plain not supported")), Json{{"ok", false}, {"text", ""}}},
    };
    auto [shell, app] = FakeShell::make();
    for (const PasteCase& c : cases) {
        shell->set_clipboard(c.clipboard);
        EXPECT_EQ(commands::paste(app), c.answer) << c.answer.dump();
    }
}

TEST_F(Commands, CopyReportsTheClipboardOutcome) {
    auto [shell, app] = FakeShell::make();
    EXPECT_EQ(commands::copy(app, "abc"), ok_answer(true));
    EXPECT_EQ(shell->clipboard_written(), "abc");
}

TEST_F(Commands, PickFolderCancelledChangesNothing) {
    fs::path chosen_before = m_env.root() / "Videos";
    fs::create_directories(chosen_before);
    auto [shell, app] = FakeShell::make(Json{{"saveDir", chosen_before.string()}});
    shell->set_folder_choice(std::nullopt);

    EXPECT_EQ(commands::pick_folder(app, *shell->shared_state()), ok_answer(false));
    EXPECT_EQ(shell->folder_chooser_start(), chosen_before);
    EXPECT_EQ(shell->shared_state()->settings.copy()["saveDir"], chosen_before.string());
    // The settings given to make() are held in memory only, so this file could come only from
    // pick_folder saving them.
    EXPECT_FALSE(fs::exists(settings_dir() / "settings.json"));
}

TEST_F(Commands, PickFolderStoresAndSavesTheChoice) {
    fs::path desktop = default_save_dir();
    fs::create_directories(desktop);
    struct Case {
        fs::path chosen;
        std::string name;
    };
    // The answer carries only the last part of the path, while the settings keep the whole path.
    // The root has no last part, so its name is empty.
    const Case cases[] = {
        {m_env.root() / "下载", "下载"},
        {fs::path("/"), ""},
        {desktop, desktop.filename().string()},
    };
    auto [shell, app] = FakeShell::make(default_settings());
    for (const Case& c : cases) {
        // Read before the call, because picking replaces it; each case starts from the folder that
        // the case before it chose.
        fs::path start_before = shell->shared_state()->settings.with([](Settings& s) { return save_folder(s); });
        shell->set_folder_choice(c.chosen);
        EXPECT_EQ(commands::pick_folder(app, *shell->shared_state()), (Json{{"ok", true}, {"saveDir", c.name}}));
        EXPECT_EQ(shell->folder_chooser_start(), start_before);
        EXPECT_EQ(shell->shared_state()->settings.copy()["saveDir"], c.chosen.string());
        EXPECT_EQ(load_settings()["saveDir"], c.chosen.string());
    }
}

TEST_F(Commands, OpenFolderOpensTheEffectiveFolder) {
    auto [shell, app] = FakeShell::make();
    EXPECT_EQ(commands::open_folder(app, *shell->shared_state()), ok_answer(true));
    EXPECT_EQ(shell->opened(), std::vector<std::string>{default_save_dir().string()});
}

TEST_F(Commands, OpeningFailsWithTheSystemsText) {
    auto [shell, app] = FakeShell::make();
    shell->set_open_result(std::unexpected(std::string("No application is registered as handling this file")));
    Json expected{{"message", "打不开：No application is registered as handling this file"}, {"ok", false}};
    EXPECT_EQ(commands::open_folder(app, *shell->shared_state()), expected);
    EXPECT_EQ(commands::open_log(app), expected);
}

TEST_F(Commands, OpenLogCreatesAnEmptyLogFirst) {
    auto [shell, app] = FakeShell::make();
    fs::path log = logs_dir() / "app.log";
    ASSERT_FALSE(fs::exists(log));
    EXPECT_EQ(commands::open_log(app), ok_answer(true));
    EXPECT_TRUE(fs::is_regular_file(log));
    EXPECT_EQ(fs::file_size(log), 0u);
    EXPECT_EQ(shell->opened(), std::vector<std::string>{log.string()});

    // An existing log is opened as it is.
    { std::ofstream(log, std::ios::app) << "line\n"; }
    EXPECT_EQ(commands::open_log(app), ok_answer(true));
    // "line\n" is five bytes; a log emptied on opening would give 0.
    EXPECT_EQ(fs::file_size(log), 5u);
}

// Atomic because the task stores it while the test polls; null means that the task has not run
// yet.
std::atomic<ShellBackend*> g_tools_backend{nullptr};
void recording_tools_task(ShellHandle app) { g_tools_backend = &app.backend(); }

TEST_F(Commands, UpdateToolsAnswersAtOnceAndStartsTheTask) {
    auto [shell, app] = FakeShell::make();
    g_tools_backend = nullptr;
    EXPECT_EQ(commands::update_tools(app, recording_tools_task), ok_answer(true));
    for (int i = 0; i < 2000 && g_tools_backend.load() == nullptr; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(g_tools_backend.load(), shell.get());
}

}  // namespace
}  // namespace quillet::testing
