#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace quillet {

class ElasticPool;

// The program's task runtime. Tasks are detached. A task that blocks (a
// folder chooser, a child process, a long wait) never starves the others,
// because a new worker starts whenever none is idle, up to WORKER_LIMIT;
// beyond it tasks wait in order for a worker to come free. Idle workers end
// after a while. Created on first use and kept until the process ends.
class TaskRuntime {
public:
    static TaskRuntime& global();

    // The most worker threads at once: far more than the tasks that block
    // together in normal use (the job with its error reader and sign-in
    // watcher, the menu's watcher, a folder chooser, the tools tasks, a few
    // update checks), so only a flood of calls ever waits.
    static constexpr std::size_t WORKER_LIMIT = 128;

    // Starts a detached task. An exception that leaves the task ends it and
    // is reported on standard error; it never reaches the caller. False when
    // the task will never run: the system refused a thread for it and no
    // worker exists to take it later. The task has then been dropped, here,
    // without running.
    bool spawn(std::function<void()> task);

    // Runs file work on the pool for blocking work, detached; false, as for
    // spawn, when the work has been dropped. The pool has no bound of its
    // own: its callers are workers, each waiting for its own piece of work.
    bool spawn_blocking(std::function<void()> work);
    // The same, then runs `then` on that thread while it already counts as
    // free for the next job.
    bool spawn_blocking(std::function<void()> work, std::function<void()> then);

    // Runs `f` on the blocking pool and waits for its result; where no
    // thread of the pool can be had, on the caller's thread.
    template <class F>
    std::invoke_result_t<F> run_blocking(F&& f);

    // Worker threads and blocking-pool threads that currently exist (for tests).
    std::size_t worker_threads() const;
    std::size_t blocking_threads() const;

    TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

private:
    std::shared_ptr<ElasticPool> m_workers;
    std::shared_ptr<ElasticPool> m_blocking;
};

void sleep_for(std::chrono::milliseconds duration);

enum class RecvError { Closed, TimedOut };

namespace detail {
template <class T>
struct OneShotState {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool sender_alive = true;
};
}  // namespace detail

// The sending half of a one-shot channel. Dropping it unsent wakes the
// receiver at once with RecvError::Closed.
template <class T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : m_state(std::move(state)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        close();
        m_state = std::move(other.m_state);
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { close(); }

    // Sends the value; a second send, or a send after the move, does nothing.
    void send(T value) {
        if (!m_state) return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->value.emplace(std::move(value));
            m_state->sender_alive = false;
        }
        m_state->ready.notify_all();
        m_state.reset();
    }

private:
    void close() {
        if (!m_state) return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->sender_alive = false;
        }
        m_state->ready.notify_all();
        m_state.reset();
    }

    std::shared_ptr<detail::OneShotState<T>> m_state;
};

template <class T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : m_state(std::move(state)) {}

    std::expected<T, RecvError> recv() {
        std::unique_lock lock(m_state->mutex);
        m_state->ready.wait(lock, [&] { return m_state->value.has_value() || !m_state->sender_alive; });
        return take();
    }

    template <class Rep, class Period>
    std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> limit) {
        std::unique_lock lock(m_state->mutex);
        if (!m_state->ready.wait_for(lock, limit,
                                     [&] { return m_state->value.has_value() || !m_state->sender_alive; })) {
            return std::unexpected(RecvError::TimedOut);
        }
        return take();
    }

private:
    std::expected<T, RecvError> take() {
        if (!m_state->value) return std::unexpected(RecvError::Closed);
        T value = std::move(*m_state->value);
        m_state->value.reset();
        return value;
    }

    std::shared_ptr<detail::OneShotState<T>> m_state;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

template <class F>
std::invoke_result_t<F> TaskRuntime::run_blocking(F&& f) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        run_blocking([fn = std::forward<F>(f)]() mutable {
            fn();
            return true;
        });
    } else {
        auto [tx, rx] = oneshot<R>();
        auto sender = std::make_shared<OneShotSender<R>>(std::move(tx));
        auto value = std::make_shared<std::optional<R>>();
        auto fn = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
        // The caller wakes only once the thread is free again, so that a
        // caller that runs one piece of work after another keeps one thread.
        const bool queued = spawn_blocking([value, fn] { value->emplace((*fn)()); },
                                           [sender, value] {
                                               if (*value) sender->send(std::move(**value));
                                           });
        if (!queued) return (*fn)();
        auto result = rx.recv();
        if (!result) throw std::runtime_error("blocking work failed");
        return std::move(*result);
    }
}

}  // namespace quillet
