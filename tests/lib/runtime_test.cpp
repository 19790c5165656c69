#include "lib/core/runtime.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "support/thread_limit.hpp"

namespace quillet {
namespace {

using namespace std::chrono_literals;

TEST(TaskRuntime, BlockedTasksDoNotStarveNewOnes) {
    // Every task blocks until the last one has started, which only works when
    // each gets a thread of its own.
    constexpr int kTasks = 64;
    std::latch all_started(kTasks);
    std::atomic<int> finished = 0;
    for (int i = 0; i < kTasks; ++i) {
        TaskRuntime::global().spawn([&] {
            all_started.arrive_and_wait();
            ++finished;
        });
    }
    all_started.wait();
    while (finished.load() < kTasks) std::this_thread::sleep_for(1ms);
    EXPECT_GE(TaskRuntime::global().worker_threads(), static_cast<std::size_t>(kTasks));
}

// A burst of blocked tasks keeps to the bound of the workers; the tasks
// beyond it wait their turn, and every one runs once the others let go.
TEST(TaskRuntime, ABurstOfBlockedTasksKeepsToTheBoundAndAllRun) {
    constexpr int kTasks = 1000;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> finished = 0;
    auto& runtime = TaskRuntime::global();
    for (int i = 0; i < kTasks; ++i) {
        runtime.spawn([released, &finished] {
            released.wait();
            ++finished;
        });
    }
    EXPECT_LE(runtime.worker_threads(), TaskRuntime::WORKER_LIMIT);
    release.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (finished.load() < kTasks && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(finished.load(), kTasks);
}

// Where the system refuses every thread, file work runs on the caller's
// thread, and a task that no worker can take is dropped and says so.
TEST(TaskRuntimeDeathTest, WithoutThreadsFileWorkRunsOnTheCaller) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as a user with no other process";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!testing::limit_threads(1)) std::_Exit(2);
            auto& runtime = TaskRuntime::global();
            auto ran = std::make_shared<std::atomic<bool>>(false);
            const bool spawned = runtime.spawn([ran] { *ran = true; });
            const auto ran_on = runtime.run_blocking([] { return std::this_thread::get_id(); });
            std::_Exit(!spawned && !*ran && ran_on == std::this_thread::get_id() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TaskRuntime, ThrowingTaskEndsOnlyItself) {
    TaskRuntime::global().spawn([] { throw std::runtime_error("boom"); });
    auto [tx, rx] = oneshot<int>();
    auto sender = std::make_shared<OneShotSender<int>>(std::move(tx));
    TaskRuntime::global().spawn([sender] { sender->send(7); });
    EXPECT_EQ(rx.recv(), 7);
}

// A caller that runs one piece of file work after another, as a download
// does chunk after chunk, finds the thread of the last piece free again.
TEST(TaskRuntime, RunBlockingOneAfterAnotherKeepsOneThread) {
    auto& runtime = TaskRuntime::global();
    runtime.run_blocking([] {});
    const std::size_t before = runtime.blocking_threads();
    for (int i = 0; i < 2000; ++i) EXPECT_EQ(runtime.run_blocking([i] { return i; }), i);
    EXPECT_LE(runtime.blocking_threads(), before);
}

TEST(TaskRuntime, RunBlockingReturnsTheResult) {
    auto caller = std::this_thread::get_id();
    auto ran_on = TaskRuntime::global().run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(ran_on, caller);
    EXPECT_EQ(TaskRuntime::global().run_blocking([] { return std::string("done"); }), "done");
}

TEST(OneShot, DroppedSenderWakesTheReceiverAtOnce) {
    auto [tx, rx] = oneshot<std::string>();
    std::thread dropper([sender = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        auto gone = std::move(sender);
    });
    auto start = std::chrono::steady_clock::now();
    auto result = rx.recv_for(30s);
    dropper.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), RecvError::Closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(OneShot, TimesOutWhileTheSenderLives) {
    auto [tx, rx] = oneshot<int>();
    auto result = rx.recv_for(30ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), RecvError::TimedOut);
    tx.send(3);
    EXPECT_EQ(rx.recv(), 3);
}

}  // namespace
}  // namespace quillet
