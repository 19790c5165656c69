#include "lib/core/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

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

// The process groups of the children that are not reaped yet. A spawn
// holds the lock from the start of the child until its group is listed, so
// that a kill of every group never misses a child being started; a child
// leaves the list while it is still a zombie, which keeps its group's
// number from going to another process, so that no stranger is killed.
struct LiveGroups {
    std::mutex mutex;
    std::set<pid_t> groups;
    bool closed = false;

    // Never destroyed: children may be reaped while the program ends.
    static LiveGroups& instance() {
        static auto* live = new LiveGroups;
        return *live;
    }
    void forget(pid_t pid) {
        std::lock_guard lock(mutex);
        groups.erase(pid);
    }
};

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

// The environment of a child: the parent's, with the options' names set.
struct ChildEnvironment {
    explicit ChildEnvironment(const std::vector<EnvironmentVariable>& set) {
        entries.reserve(set.size());
        for (const auto& variable : set) entries.push_back(variable.name + "=" + variable.value);
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const std::string_view name = text.substr(0, text.find('='));
            const bool replaced = std::any_of(
                set.begin(), set.end(), [&](const EnvironmentVariable& variable) { return variable.name == name; });
            if (!replaced) pointers.push_back(*entry);
        }
        for (auto& entry : entries) pointers.push_back(entry.data());
        pointers.push_back(nullptr);
    }
    std::vector<std::string> entries;
    std::vector<char*> pointers;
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

    ChildEnvironment environment(options.environment);
    pid_t pid = -1;
    {
        LiveGroups& live = LiveGroups::instance();
        std::lock_guard lock(live.mutex);
        if (live.closed) return std::unexpected(os_error_text(ECANCELED));
        if (int rc = posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attributes, argv.data(),
                                 environment.pointers.data());
            rc != 0) {
            return std::unexpected(os_error_text(rc));
        }
        live.groups.insert(pid);
    }
    UniqueFd out = out_pipe ? std::move(out_pipe->read_end) : UniqueFd();
    UniqueFd err = err_pipe ? std::move(err_pipe->read_end) : UniqueFd();
    // The write ends close here, so the parent sees the end of each stream
    // once the child and its own children have closed theirs.
    out_pipe.reset();
    err_pipe.reset();
    return ChildProcess(pid, std::move(out), std::move(err));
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
    (void)reap();
}

std::expected<int, std::string> ChildProcess::reap() {
    // The exit is waited for without reaping, so that the group leaves the
    // list of live groups before its number can be reused.
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(os_error_text(errno));
    LiveGroups::instance().forget(m_pid);
    int status = 0;
    if (wait_retrying(m_pid, &status) < 0) return std::unexpected(os_error_text(errno));
    m_reaped = true;
    return status;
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
    auto status = reap();
    if (!status) return std::unexpected(status.error());
    return exit_code_of(*status);
}

std::expected<bool, std::string> ChildProcess::exited_within(std::chrono::milliseconds limit) {
    if (m_pid <= 0 || m_reaped) return std::unexpected(os_error_text(ECHILD));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    UniqueFd process;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (info.si_pid != 0) return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const int wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
        // A descriptor of the process becomes readable when it exits; where
        // the system has none, the exit is looked for every few milliseconds.
        if (!process.valid()) process = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0)));
        if (process.valid()) {
            pollfd watched{process.get(), POLLIN, 0};
            ::poll(&watched, 1, wait_ms);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 10)));
        }
    }
}

void kill_all_child_groups() {
    LiveGroups& live = LiveGroups::instance();
    std::lock_guard lock(live.mutex);
    live.closed = true;
    for (const pid_t group : live.groups) ::kill(-group, SIGKILL);
}

}  // namespace quillet
