#include "lib/core/runtime.hpp"

#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

namespace quillet {

// A pool that starts a thread whenever a job arrives and no idle thread is
// left to take it, up to its bound, so that a job that blocks holds up the
// ones behind it only once the bound is reached.
class ElasticPool : public std::enable_shared_from_this<ElasticPool> {
public:
    ElasticPool(const char* name, std::size_t max_threads) : m_name(name), m_max_threads(max_threads) {}

    bool submit(std::function<void()> work, std::function<void()> then = {}) {
        // Declared before the lock, so that a dropped job ends after the
        // lock is released: what it holds may answer a caller.
        Job dropped;
        std::lock_guard lock(m_mutex);
        m_jobs.push_back({std::move(work), std::move(then)});
        // Each queued job needs a thread that will look at the queue before
        // it sleeps; a busy thread may stay busy for a long time. Beyond the
        // bound, or where the system refuses another thread, a thread that
        // exists takes the job once it is done with its own. The thread
        // starts under the lock, so that a refusal knows for certain whether
        // any thread is left.
        const bool needs_thread = m_jobs.size() > m_idle && m_threads < m_max_threads;
        if (needs_thread && !start_thread() && m_threads == 0) {
            dropped = std::move(m_jobs.back());
            m_jobs.pop_back();
            return false;
        }
        m_ready.notify_one();
        return true;
    }

    std::size_t threads() const {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    struct Job {
        std::function<void()> work;
        std::function<void()> then;
    };

    // Called with the lock held. The system refuses a thread at a process
    // or memory limit.
    bool start_thread() {
        try {
            std::thread([self = shared_from_this()] { self->work(); }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        ++m_threads;
        return true;
    }

    // Only the threads themselves change the idle count, so that it always
    // says how many will still look at the queue.
    void work() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            while (m_jobs.empty()) {
                ++m_idle;
                const bool woken = m_ready.wait_for(lock, kIdleLimit, [&] { return !m_jobs.empty(); });
                --m_idle;
                if (!woken) {
                    --m_threads;
                    return;
                }
            }
            Job job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            run_guarded(job.work);
            job.work = nullptr;
            lock.lock();
            if (!job.then) continue;
            // The thread counts as idle while `then` tells the caller that
            // the work is done: a caller that answers with its next job, as
            // run_blocking's callers do chunk after chunk, finds this thread
            // instead of starting another.
            ++m_idle;
            lock.unlock();
            run_guarded(job.then);
            job.then = nullptr;
            lock.lock();
            --m_idle;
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
    const std::size_t m_max_threads;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Job> m_jobs;
    std::size_t m_idle = 0;
    std::size_t m_threads = 0;
};

TaskRuntime::TaskRuntime()
    : m_workers(std::make_shared<ElasticPool>("worker", WORKER_LIMIT)),
      m_blocking(std::make_shared<ElasticPool>("blocking", std::numeric_limits<std::size_t>::max())) {}

TaskRuntime& TaskRuntime::global() {
    // Never destroyed: detached tasks may still run while the process ends.
    static TaskRuntime* runtime = new TaskRuntime();
    return *runtime;
}

bool TaskRuntime::spawn(std::function<void()> task) { return m_workers->submit(std::move(task)); }

bool TaskRuntime::spawn_blocking(std::function<void()> work) { return m_blocking->submit(std::move(work)); }

bool TaskRuntime::spawn_blocking(std::function<void()> work, std::function<void()> then) {
    return m_blocking->submit(std::move(work), std::move(then));
}

std::size_t TaskRuntime::worker_threads() const { return m_workers->threads(); }

std::size_t TaskRuntime::blocking_threads() const { return m_blocking->threads(); }

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace quillet
