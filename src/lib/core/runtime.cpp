#include "lib/core/runtime.hpp"

#include <cstdio>
#include <deque>
#include <exception>
#include <thread>

namespace quillet {

// A pool that starts a thread whenever a job arrives and no thread is idle,
// so that a job that blocks can never hold up the ones behind it.
class ElasticPool : public std::enable_shared_from_this<ElasticPool> {
public:
    explicit ElasticPool(const char* name) : m_name(name) {}

    void submit(std::function<void()> job) {
        bool start_thread = false;
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
            if (m_idle == 0) {
                ++m_threads;
                start_thread = true;
            } else {
                --m_idle;  // that idle thread is now spoken for
            }
        }
        if (start_thread) {
            std::thread([self = shared_from_this()] { self->work(); }).detach();
        } else {
            m_ready.notify_one();
        }
    }

    std::size_t threads() const {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    void work() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_jobs.empty()) {
                ++m_idle;
                bool woken = m_ready.wait_for(lock, kIdleLimit, [&] { return !m_jobs.empty(); });
                if (!woken) {
                    --m_idle;
                    --m_threads;
                    return;
                }
                // submit() already took this thread off the idle count.
            }
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            run_guarded(job);
            job = nullptr;
            lock.lock();
        }
    }

    void run_guarded(const std::function<void()>& job) {
        try {
            job();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s task failed: %s\n", m_name, e.what());
        } catch (...) {
            std::fprintf(stderr, "%s task failed\n", m_name);
        }
    }

    static constexpr std::chrono::seconds kIdleLimit{30};

    const char* m_name;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_jobs;
    std::size_t m_idle = 0;
    std::size_t m_threads = 0;
};

TaskRuntime::TaskRuntime()
    : m_workers(std::make_shared<ElasticPool>("worker")), m_blocking(std::make_shared<ElasticPool>("blocking")) {}

TaskRuntime& TaskRuntime::global() {
    // Never destroyed: detached tasks may still run while the process ends.
    static TaskRuntime* runtime = new TaskRuntime();
    return *runtime;
}

void TaskRuntime::spawn(std::function<void()> task) { m_workers->submit(std::move(task)); }

void TaskRuntime::spawn_blocking(std::function<void()> work) { m_blocking->submit(std::move(work)); }

std::size_t TaskRuntime::worker_threads() const { return m_workers->threads(); }

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace quillet
