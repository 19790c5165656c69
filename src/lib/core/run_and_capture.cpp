/*
 * Starts a program with no input, gathers what it writes to its two output pipes and returns both
 * texts with the exit code. One optional deadline covers the reading as well as the wait for the
 * exit, and reaching it gives an error without the partial output. Each stream keeps at most
 * `limits.output` bytes, and the text is cut there without an error.
 */
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "lib/core/child_process.hpp"

namespace quillet {

namespace {

// Milliseconds left until `deadline` for poll: -1 without one.
int poll_timeout(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    if (!deadline) return -1;
    // Rounded up, so that 0.4 ms left becomes 1 and not 0, which poll would report as a timeout
    // too early. A deadline already past gives a negative number, which poll takes as no limit, so
    // it is raised to 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

}  // namespace

std::expected<CapturedRun, std::string> run_and_capture(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args,
                                                        const CaptureLimits& limits) {
    auto child =
        ChildProcess::spawn(program, args, SpawnOptions{ChildStdin::Null, ChildOutput::Pipe, ChildOutput::Pipe});
    if (!child) return std::unexpected(child.error());
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (limits.time) deadline = std::chrono::steady_clock::now() + *limits.time;
    // Past the deadline the group is killed and reaped when `child` is dropped.
    const auto timed_out = [] { return std::unexpected(os_error_text(ETIME)); };

    UniqueFd out = *child->take_stdout();
    UniqueFd err = *child->take_stderr();
    CapturedRun run;
    // Both streams are read together, so a child that fills one pipe while
    // the other is being read never blocks.
    char chunk[8192];
    while (out.valid() || err.valid()) {
        pollfd fds[2];
        nfds_t count = 0;
        // Only open streams are listed: once `out` has ended, `err` sits in slot 0, so the slot
        // number does not tell which stream it is and the descriptors are compared below.
        if (out.valid()) fds[count++] = pollfd{out.get(), POLLIN, 0};
        if (err.valid()) fds[count++] = pollfd{err.get(), POLLIN, 0};
        const int ready = ::poll(fds, count, poll_timeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) return timed_out();
        for (nfds_t i = 0; i < count; ++i) {
            // A hang-up or error also sets revents without being asked for; the read then returns
            // 0 or fails, which closes that stream.
            if (fds[i].revents == 0) continue;
            const bool is_out = out.valid() && fds[i].fd == out.get();
            const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                (is_out ? out : err).reset();
                continue;
            }
            std::string& kept = is_out ? run.out : run.err;
            // With a limit of 10000 and 8192 bytes kept, a further 8192 add only 1808. Later reads
            // find no room but go on, because a pipe left full would block the child.
            const std::size_t room = limits.output - std::min(limits.output, kept.size());
            kept.append(chunk, std::min(static_cast<std::size_t>(got), room));
        }
    }
    if (deadline) {
        // A child can close both pipes and keep running, so its exit gets only the time that is
        // left.
        auto ended = child->exited_within(std::chrono::milliseconds(poll_timeout(deadline)));
        if (!ended) return std::unexpected(ended.error());
        if (!*ended) return timed_out();
    }
    auto code = child->wait();
    if (!code) return std::unexpected(code.error());
    run.exit_code = *code;
    return run;
}

}  // namespace quillet
