#include "lib/core/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "lib/core/text.hpp"

extern char** environ;

namespace quillet {

namespace {

// The two ends of one pipe, both close-on-exec; the child's end is put in
// place by dup2 in the spawn actions, which clears the flag on the copy only.
struct PipePair {
    UniqueFd read_end;
    UniqueFd write_end;
};

std::expected<PipePair, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    return PipePair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

pid_t wait_retrying(pid_t pid, int* status) {
    pid_t result;
    do {
        result = ::waitpid(pid, status, 0);
    } while (result < 0 && errno == EINTR);
    return result;
}

// Kills and reaps a child whose set-up did not finish, unless released.
class SpawnGuard {
public:
    explicit SpawnGuard(pid_t pid) : m_pid(pid) {}
    SpawnGuard(const SpawnGuard&) = delete;
    SpawnGuard& operator=(const SpawnGuard&) = delete;
    ~SpawnGuard() {
        if (m_pid <= 0) return;
        ::kill(-m_pid, SIGKILL);
        int status = 0;
        wait_retrying(m_pid, &status);
    }
    void release() { m_pid = -1; }

private:
    pid_t m_pid;
};

// posix_spawn's attribute and action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actions_ready = false;
    bool attributes_ready = false;
    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args,
                                                             const SpawnOptions& options) {
    SpawnSetup setup;
    if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return std::unexpected(os_error_text(rc));
    setup.actions_ready = true;
    if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) return std::unexpected(os_error_text(rc));
    setup.attributes_ready = true;

    std::optional<PipePair> out_pipe;
    std::optional<PipePair> err_pipe;
    auto plan_output = [&](ChildOutput mode, int target,
                           std::optional<PipePair>& pipe) -> std::expected<void, std::string> {
        int rc = 0;
        switch (mode) {
            case ChildOutput::Inherit:
                return {};
            case ChildOutput::Null:
                rc = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
                break;
            case ChildOutput::Pipe: {
                auto made = make_pipe();
                if (!made) return std::unexpected(made.error());
                pipe = std::move(*made);
                rc = posix_spawn_file_actions_adddup2(&setup.actions, pipe->write_end.get(), target);
                break;
            }
        }
        if (rc != 0) return std::unexpected(os_error_text(rc));
        return {};
    };
    if (auto planned = plan_output(options.output, STDOUT_FILENO, out_pipe); !planned)
        return std::unexpected(planned.error());
    if (auto planned = plan_output(options.errors, STDERR_FILENO, err_pipe); !planned)
        return std::unexpected(planned.error());
    if (options.input == ChildStdin::Null) {
        if (int rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            rc != 0) {
            return std::unexpected(os_error_text(rc));
        }
    }

    // The child leads a new process group so that one kill reaches the
    // programs it starts. Its signal mask is cleared and SIGPIPE restored,
    // since the parent may block or ignore signals for its own threads.
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setsigmask(&setup.attributes, &empty_mask);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(
        &setup.attributes, static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    std::string program_text = program.string();
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(program_text.data());
    std::vector<std::string> arg_copies = args;
    for (auto& arg : arg_copies) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (int rc = posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
        rc != 0) {
        return std::unexpected(os_error_text(rc));
    }
    SpawnGuard guard(pid);
    UniqueFd out = out_pipe ? std::move(out_pipe->read_end) : UniqueFd();
    UniqueFd err = err_pipe ? std::move(err_pipe->read_end) : UniqueFd();
    // The write ends close here, so the parent sees the end of each stream
    // once the child and its own children have closed theirs.
    out_pipe.reset();
    err_pipe.reset();
    ChildProcess child(pid, std::move(out), std::move(err));
    guard.release();
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_reaped(std::exchange(other.m_reaped, true)),
      m_stdout(std::move(other.m_stdout)),
      m_stderr(std::move(other.m_stderr)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        m_pid = std::exchange(other.m_pid, -1);
        m_reaped = std::exchange(other.m_reaped, true);
        m_stdout = std::move(other.m_stdout);
        m_stderr = std::move(other.m_stderr);
    }
    return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

void ChildProcess::kill_and_reap() {
    if (m_pid <= 0 || m_reaped) return;
    ::kill(-m_pid, SIGKILL);
    int status = 0;
    wait_retrying(m_pid, &status);
    m_reaped = true;
}

std::optional<UniqueFd> ChildProcess::take_stdout() {
    if (!m_stdout.valid()) return std::nullopt;
    return std::move(m_stdout);
}

std::optional<UniqueFd> ChildProcess::take_stderr() {
    if (!m_stderr.valid()) return std::nullopt;
    return std::move(m_stderr);
}

bool ChildProcess::kill_group() {
    if (m_pid <= 0 || m_reaped) return false;
    return ::kill(-m_pid, SIGKILL) == 0;
}

std::expected<int, std::string> ChildProcess::wait() {
    if (m_pid <= 0 || m_reaped) return std::unexpected(os_error_text(ECHILD));
    int status = 0;
    if (wait_retrying(m_pid, &status) < 0) return std::unexpected(os_error_text(errno));
    m_reaped = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

LineReader::LineReader(UniqueFd fd, std::size_t buffer_size)
    : m_fd(std::move(fd)), m_buffer(buffer_size == 0 ? default_buffer : buffer_size) {}

bool LineReader::fill() {
    m_begin = 0;
    m_end = 0;
    while (true) {
        ssize_t got = ::read(m_fd.get(), m_buffer.data(), m_buffer.size());
        if (got > 0) {
            m_end = static_cast<std::size_t>(got);
            return true;
        }
        if (got == 0) return false;
        if (errno == EINTR) continue;
        m_failed = true;
        return false;
    }
}

LineRead LineReader::read_line(std::string& line) {
    line.clear();
    if (m_failed || !m_fd.valid()) return LineRead::Failed;
    bool any = false;
    while (true) {
        if (m_begin == m_end && !fill()) {
            if (m_failed) return LineRead::Failed;
            if (!any) return LineRead::End;
            break;
        }
        any = true;
        const char* start = m_buffer.data() + m_begin;
        const auto* feed = static_cast<const char*>(std::memchr(start, '\n', m_end - m_begin));
        if (feed == nullptr) {
            line.append(start, m_end - m_begin);
            m_begin = m_end;
            continue;
        }
        line.append(start, static_cast<std::size_t>(feed - start));
        m_begin += static_cast<std::size_t>(feed - start) + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        break;
    }
    // Nearly every line is plain ASCII, which needs no full decoding.
    const bool ascii =
        std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii && !is_valid_utf8(line)) {
        m_failed = true;
        return LineRead::Failed;
    }
    return LineRead::Line;
}

void LineReader::drain() {
    if (!m_fd.valid()) return;
    m_begin = m_end = 0;
    while (true) {
        ssize_t got = ::read(m_fd.get(), m_buffer.data(), m_buffer.size());
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    m_fd.reset();
}

std::expected<CapturedRun, std::string> run_and_capture(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args) {
    auto child =
        ChildProcess::spawn(program, args, SpawnOptions{ChildStdin::Null, ChildOutput::Pipe, ChildOutput::Pipe});
    if (!child) return std::unexpected(child.error());
    UniqueFd out = *child->take_stdout();
    UniqueFd err = *child->take_stderr();
    CapturedRun run;
    // Both streams are read together, so a child that fills one pipe while
    // the other is being read never blocks.
    char chunk[8192];
    while (out.valid() || err.valid()) {
        pollfd fds[2];
        nfds_t count = 0;
        if (out.valid()) fds[count++] = pollfd{out.get(), POLLIN, 0};
        if (err.valid()) fds[count++] = pollfd{err.get(), POLLIN, 0};
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            bool is_out = out.valid() && fds[i].fd == out.get();
            ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                (is_out ? out : err).reset();
                continue;
            }
            (is_out ? run.out : run.err).append(chunk, static_cast<std::size_t>(got));
        }
    }
    auto code = child->wait();
    if (!code) return std::unexpected(code.error());
    run.exit_code = *code;
    return run;
}

}  // namespace quillet
