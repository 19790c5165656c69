#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/posix.hpp"

namespace quillet {

enum class ChildStdin { Inherit, Null };
enum class ChildOutput { Pipe, Null, Inherit };

struct EnvironmentVariable {
    std::string name;
    std::string value;
};

struct SpawnOptions {
    ChildStdin input = ChildStdin::Inherit;
    ChildOutput output = ChildOutput::Pipe;
    ChildOutput errors = ChildOutput::Pipe;
    // Set in the child's environment, over the parent's values of those names.
    std::vector<EnvironmentVariable> environment = {};
};

// A child process started with posix_spawn in a process group of its own.
// The parent's pipe ends are close-on-exec, so no other child inherits them.
// The working folder is the parent's, and so is the environment apart from
// what the options set.
//
// A child that is dropped before `wait` has reaped it is killed (its whole
// group) and reaped, so no zombie and no stray process outlives the owner.
// While a child is not reaped, its group is known to
// `kill_all_child_groups`.
class ChildProcess {
public:
    // Starts `program` with `args` (argv[1..]; each element is one argument,
    // never split or interpreted by a shell). A failure is the system's error
    // text, for example "No such file or directory (os error 2)".
    static std::expected<ChildProcess, std::string> spawn(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args,
                                                          const SpawnOptions& options = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return m_pid; }

    // Hands over the read end of a piped stream; empty when the stream was not
    // piped or was taken before.
    std::optional<UniqueFd> take_stdout();
    std::optional<UniqueFd> take_stderr();

    // Sends SIGKILL to the child's process group, which ends the programs the
    // child started too. True when the system accepted the request.
    bool kill_group();

    // Waits until the child has exited and reaps it. The result is its exit
    // code, or 128 plus the signal number when a signal ended it.
    std::expected<int, std::string> wait();
    // Waits at most `limit` for the child to exit, without reaping it: until
    // `wait`, its group can still be killed. True once it has exited.
    std::expected<bool, std::string> exited_within(std::chrono::milliseconds limit);

private:
    ChildProcess(pid_t pid, UniqueFd out, UniqueFd err)
        : m_pid(pid), m_stdout(std::move(out)), m_stderr(std::move(err)) {}
    void kill_and_reap();
    // Waits for the exit and reaps the child; the result is the raw status.
    std::expected<int, std::string> reap();

    pid_t m_pid = -1;
    bool m_reaped = false;
    UniqueFd m_stdout;
    UniqueFd m_stderr;
};

// What a finished child printed.
struct CapturedRun {
    int exit_code = 0;
    std::string out;
    std::string err;
};

struct CaptureLimits {
    // Past it, the child's group is killed and the run fails.
    std::optional<std::chrono::milliseconds> time;
    // Bytes kept of each stream; the rest is read and dropped.
    std::size_t output = static_cast<std::size_t>(-1);
};

// Runs `program` with `args` and standard input from /dev/null, collects both
// output streams and waits for its exit. Blocks the calling thread.
std::expected<CapturedRun, std::string> run_and_capture(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args,
                                                        const CaptureLimits& limits = {});

// Kills the process group of every child that is not reaped yet and refuses
// every later spawn: for a program that is about to end, so that no child
// it started goes on unseen.
void kill_all_child_groups();

}  // namespace quillet
