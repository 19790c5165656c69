#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace quillet {

class ElasticPool;

// The program's task runtime. Tasks are detached; a worker that blocks (a
// folder chooser, a child process, a long wait) never starves the others,
// because a new worker is started whenever none is idle. Idle workers end
// after a while. Created on first use and kept until the process ends.
class TaskRuntime {
public:
    static TaskRuntime& global();

    // Starts a detached task. An exception that leaves the task ends it and
    // is reported on standard error; it never reaches the caller.
    void spawn(std::function<void()> task);

    // Runs file work on the pool for blocking work, detached.
    void spawn_blocking(std::function<void()> work);
    // The same, then runs `then` on that thread while it already counts as
    // free for the next job.
    void spawn_blocking(std::function<void()> work, std::function<void()> then);

    // Runs `f` on the blocking pool and waits for its result.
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
        // The caller wakes only once the thread is free again, so that a
        // caller that runs one piece of work after another keeps one thread.
        spawn_blocking([value, fn = std::forward<F>(f)]() mutable { value->emplace(fn()); },
                       [sender, value] {
                           if (*value) sender->send(std::move(**value));
                       });
        auto result = rx.recv();
        if (!result) throw std::runtime_error("blocking work failed");
        return std::move(*result);
    }
}

}  // namespace quillet
