/*
 * Checks that `setup` writes one start line to the log and runs the tools task on another thread,
 * and that the configuration can be built through the config thread. The task is a free function
 * that receives just the app, so it finds its test through the global `g_record`, which must be
 * set before `setup` is called. The task reports through `started` and then waits for `release`.
 */
#include "lib/app/startup.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "lib/app/config_thread.hpp"
#include "lib/core/app_folders.hpp"
#include "support/fake_shell.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"
#include "lib/core/version.hpp"

namespace quillet::testing {
namespace {

using quillet::testing::read_file;

using namespace std::chrono_literals;

struct ToolsTaskRecord {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::pair<ShellBackend*, std::thread::id>> started;
};
ToolsTaskRecord* g_record = nullptr;

// Blocks until the test lets it go, so that a `setup` that waited for its
// task would never return.
void blocking_tools_task(ShellHandle app) {
    // The record belongs to the test, which may end once `started` is set.
    std::shared_future<void> released = g_record->released;
    // Sets the test free to go on, so `released` has to be copied out of the record before this.
    g_record->started.set_value({&app.backend(), std::this_thread::get_id()});
    released.wait_for(10s);
}

TEST(Setup, LogsTheStartOnceAndStartsTheToolsTaskDetached) {
    TempEnv env;
    ToolsTaskRecord record;
    g_record = &record;
    auto [shell, app] = FakeShell::make();
    auto started = record.started.get_future();

    setup(app, blocking_tools_task);

    // The bounded wait comes before `get()`, which would block forever if the task never ran.
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    auto [backend, thread] = started.get();
    EXPECT_EQ(backend, shell.get());
    EXPECT_NE(thread, std::this_thread::get_id());
    record.release.set_value();

    std::string log = read_file(logs_dir() / "app.log");
    const std::string line = fmt::format("App 启动（{}）\n", kAppVersion);
    ASSERT_TRUE(log.ends_with("] " + line)) << log;
    // First and last position agree when the line occurs exactly once.
    EXPECT_EQ(log.find(line), log.rfind(line));
    EXPECT_TRUE(log.starts_with("[")) << log;
    EXPECT_NE(log.find("] [pid " + std::to_string(::getpid()) + "] "), std::string::npos) << log;
}

TEST(Setup, ConfigurationIsBuiltOnItsOwnThread) {
    auto config = build_configuration_on_thread({});
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->product_name, "Quillet");
    EXPECT_EQ(config->windows.size(), 1u);
}

}  // namespace
}  // namespace quillet::testing
