#pragma once

#include <mutex>
#include <stdexcept>
#include <utility>

namespace quillet {

// Thrown when a task tries to take a lock whose holder failed while holding
// it. It ends the task at the task border; nothing tries to repair the lock.
class PoisonedLock : public std::runtime_error {
public:
    PoisonedLock() : std::runtime_error("poisoned lock") {}
};

// One value behind one plain, non-re-entrant lock. The value is reached only
// inside `with`, so no reference to it escapes the lock.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(m_mutex);
        if (m_poisoned) throw PoisonedLock();
        try {
            return std::forward<F>(f)(m_value);
        } catch (...) {
            m_poisoned = true;
            throw;
        }
    }

    T copy() {
        return with([](T& v) { return v; });
    }

private:
    std::mutex m_mutex;
    bool m_poisoned = false;
    T m_value{};
};

}  // namespace quillet
