#pragma once

#include <sys/types.h>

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

struct SpawnOptions {
    ChildStdin input = ChildStdin::Inherit;
    ChildOutput output = ChildOutput::Pipe;
    ChildOutput errors = ChildOutput::Pipe;
};

// A child process started with posix_spawn in a process group of its own.
// The parent's pipe ends are close-on-exec, so no other child inherits them.
// The working folder and the environment are the parent's.
//
// A child that is dropped before `wait` has reaped it is killed (its whole
// group) and reaped, so no zombie and no stray process outlives the owner.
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

private:
    ChildProcess(pid_t pid, UniqueFd out, UniqueFd err)
        : m_pid(pid), m_stdout(std::move(out)), m_stderr(std::move(err)) {}
    void kill_and_reap();

    pid_t m_pid = -1;
    bool m_reaped = false;
    UniqueFd m_stdout;
    UniqueFd m_stderr;
};

enum class LineRead { Line, End, Failed };

// A buffered reader of text lines over a pipe. A line ends at a line feed; a
// carriage return right before it is removed; a last line without a line feed
// still counts as a line. A line that is not valid UTF-8 is a read failure.
class LineReader {
public:
    static constexpr std::size_t default_buffer = 8 * 1024;

    explicit LineReader(UniqueFd fd, std::size_t buffer_size = default_buffer);

    // Reads the next line into `line` (replacing its content).
    LineRead read_line(std::string& line);
    // Reads and drops everything up to the end of the stream, so the writer
    // never blocks on a full pipe.
    void drain();

private:
    bool fill();

    UniqueFd m_fd;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_failed = false;
};

// What a finished child printed.
struct CapturedRun {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// Runs `program` with `args` and standard input from /dev/null, collects both
// output streams whole and waits for its exit. Blocks the calling thread.
std::expected<CapturedRun, std::string> run_and_capture(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args);

}  // namespace quillet
