#include "lib/core/write_behind.hpp"

#include "lib/core/posix.hpp"
#include "lib/core/runtime.hpp"

namespace quillet {

struct WriteBehind::State {
    explicit State(int descriptor) : fd(descriptor) {}

    const int fd;
    mutable std::mutex mutex;
    std::condition_variable ended;
    bool busy = false;
    std::optional<std::string> piece;  // in flight, then written
    std::optional<std::string> failure;

    void write() {
        auto wrote = write_all(fd, *piece);
        std::lock_guard lock(mutex);
        if (!wrote) failure = std::move(wrote.error());
    }
    // Runs once the pool counts the thread as free again, so that a writer
    // that hands over one piece after another keeps one thread.
    void end() {
        {
            std::lock_guard lock(mutex);
            busy = false;
        }
        ended.notify_all();
    }
};

WriteBehind::WriteBehind(int fd) : m_state(std::make_shared<State>(fd)) {}

WriteBehind::~WriteBehind() { (void)wait(); }

WriteBehind::Written WriteBehind::write(std::string piece) {
    Written before = wait();
    if (!before) return before;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->busy = true;
        m_state->piece = std::move(piece);
    }
    const bool queued = TaskRuntime::global().spawn_blocking([state = m_state] { state->write(); },
                                                             [state = m_state] { state->end(); });
    // Where no thread of the pool can be had, the caller writes.
    if (!queued) {
        m_state->write();
        m_state->end();
    }
    return before;
}

WriteBehind::Written WriteBehind::wait() {
    std::unique_lock lock(m_state->mutex);
    m_state->ended.wait(lock, [this] { return !m_state->busy; });
    if (m_state->failure) {
        m_state->piece.reset();
        return std::unexpected(*m_state->failure);
    }
    std::optional<std::string> written = std::move(m_state->piece);
    m_state->piece.reset();
    return written;
}

bool WriteBehind::idle() const {
    std::lock_guard lock(m_state->mutex);
    return !m_state->busy;
}

}  // namespace quillet
