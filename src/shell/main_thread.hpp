#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "lib/core/runtime.hpp"

namespace quillet {

// The one way work reaches the GTK main thread. Runs `work` at once when the
// caller is the main thread, otherwise at the next turn of the main loop.
void post_to_main(std::function<void()> work);

// True on the thread that runs the main loop.
bool on_main_thread();

// Writes to standard error that a waiting operation was called on the main
// thread, which is a programming error; the operation fails.
void report_main_thread_wait();

// Runs `work` on the main thread and waits for the value it hands to the
// sender. The main thread never waits for a worker; `work` answers later by
// keeping the sender (for example in a callback of an asynchronous call).
// Returns nullopt when the work was dropped unanswered.
template <class T, class F>
std::optional<T> wait_on_main(F&& work) {
    auto [sender, receiver] = oneshot<T>();
    if (on_main_thread()) {
        // The main thread cannot wait for itself: work that answers only
        // from a later callback (a dialog, the clipboard) would never end.
        work(std::move(sender));
        auto ready = receiver.recv_for(std::chrono::milliseconds(0));
        if (!ready) report_main_thread_wait();
        return ready ? std::optional<T>(std::move(*ready)) : std::nullopt;
    }
    post_to_main([sender = std::make_shared<OneShotSender<T>>(std::move(sender)),
                  work = std::forward<F>(work)]() mutable { work(std::move(*sender)); });
    auto result = receiver.recv();
    if (!result) return std::nullopt;
    return std::move(*result);
}

}  // namespace quillet
