/*
 * Launches outside programs with posix_spawn, follows the one under test beneath its bus runner,
 * and turns a window into pixels. start() records the runner's process id and the program's
 * canonical path; pid(), running() and the destructor work from these, and wait_for_window() polls
 * until xdotool names a window. photograph() takes that window id, runs two ImageMagick tools
 * through run_program() and gives the result to Picture::load(). The session calls mean something
 * only after start(), since the id is -1 until then.
 */
#include "gui/program_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace quillet::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> run_program(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string output;
    if (spawned == 0) {
        char buffer[4096];
        // read() gives 0 only once every write end is closed, which is why the parent closes its
        // own copy first. Draining the pipe before waitpid() keeps a child that prints more than
        // the pipe holds from blocking forever.
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

bool ProgramSession::start(const fs::path& file) {
    // /proc shows the resolved path of a running program, so pid() can only match a path without
    // symbolic links.
    m_program = fs::canonical(file);
    std::string runner = "dbus-run-session", separator = "--", path = m_program.string();
    char* argv[] = {runner.data(), separator.data(), path.data(), nullptr};
    return ::posix_spawnp(&m_session, runner.c_str(), nullptr, nullptr, argv, environ) == 0;
}

std::optional<pid_t> ProgramSession::pid() const {
    std::ifstream children("/proc/" + std::to_string(m_session) + "/task/" + std::to_string(m_session) + "/children");
    std::error_code ec;
    for (pid_t child = 0; children >> child;) {
        if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == m_program) return child;
    }
    return std::nullopt;
}

bool ProgramSession::running() const {
    int status = 0;
    // WNOHANG gives 0 while the runner lives. The call that finds it ended also reaps it, and
    // later calls give -1, so the answer stays false.
    return m_session > 0 && ::waitpid(m_session, &status, WNOHANG) == 0;
}

std::string ProgramSession::wait_for_window(std::chrono::seconds limit) const {
    for (auto end = std::chrono::steady_clock::now() + limit; running() && std::chrono::steady_clock::now() < end;) {
        if (auto child = pid()) {
            auto ids = run_program(
                {"xdotool", "search", "--onlyvisible", "--pid", std::to_string(*child), "--name", "^Quillet$"});
            if (ids && !ids->empty()) return ids->substr(0, ids->find('\n'));
        }
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

ProgramSession::~ProgramSession() {
    if (m_session <= 0) return;
    // The runner ends its bus and itself once the program has ended.
    if (auto child = pid()) ::kill(*child, SIGKILL);
    // The runner gets up to 100 × 50 ms = 5 seconds to clean up by itself before it is killed too.
    for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(50ms);
    if (running()) ::kill(m_session, SIGKILL);
    ::waitpid(m_session, nullptr, 0);
}

std::optional<Picture> Picture::load(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string magic;
    Picture picture;
    int max_value = 0;
    if (!(in >> magic >> picture.width >> picture.height >> max_value) || magic != "P6" || max_value != 255) {
        return std::nullopt;
    }
    // Exactly one whitespace byte separates the header from the pixels; skipping more would eat
    // pixel bytes that look like spaces.
    in.get();
    picture.bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (picture.bytes.size() < static_cast<size_t>(picture.width) * picture.height * 3) return std::nullopt;
    return picture;
}

std::optional<Picture> photograph(const std::string& window, const fs::path& png) {
    fs::path ppm = png;
    ppm.replace_extension(".ppm");
    if (!run_program({"import", "-window", window, png.string()})) return std::nullopt;
    if (!run_program({"convert", png.string(), "-alpha", "off", "-depth", "8", "ppm:" + ppm.string()}))
        return std::nullopt;
    auto picture = Picture::load(ppm);
    std::error_code ignored;
    fs::remove(ppm, ignored);
    return picture;
}

}  // namespace quillet::testing
