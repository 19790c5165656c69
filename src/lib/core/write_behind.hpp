#pragma once

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillet {

// Writes the pieces of a download to a descriptor on the blocking pool, one
// at a time and in the order given, while the caller goes on receiving the
// next piece: handing over a piece first waits for the write of the one
// before. Each piece comes back, whole, once written, so that the caller
// can count it and reuse its buffer. The descriptor must stay open until
// `wait` has returned; dropping the writer waits too.
class WriteBehind {
public:
    explicit WriteBehind(int fd);
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;
    ~WriteBehind();

    // The piece whose write ended (nullopt when none was in flight), or the
    // failure of that write: `piece` is then not written, and nothing more
    // will be.
    using Written = std::expected<std::optional<std::string>, std::string>;

    // Waits for the write in flight, then, when it did not fail, starts
    // writing `piece`.
    Written write(std::string piece);
    // Waits for the write in flight.
    Written wait();
    // True when no write is in flight: `wait` would return at once.
    bool idle() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace quillet
