#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/temp_env.hpp"

namespace quillet::testing {

// Asks `probe` every 100 ms until it gives a value or `limit` has passed,
// and gives its last answer.
template <class F>
auto poll_for(F&& probe, std::chrono::milliseconds limit) -> decltype(probe()) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto value = probe();
        if (value || std::chrono::steady_clock::now() > end) return value;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// A child that is reaped even when the test fails halfway.
struct Child {
    pid_t pid = -1;
    std::optional<int> status;
    ~Child() {
        if (pid > 0 && !status) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::optional<int> wait_for(std::chrono::milliseconds limit) {
        return poll_for(
            [&]() -> std::optional<int> {
                int raw = 0;
                if (::waitpid(pid, &raw, WNOHANG) == pid) status = raw;
                return status;
            },
            limit);
    }
};

// Fresh per-user folders plus a private session bus for one GUI test. The
// display is shared by every test of the run; a session bus of its own
// keeps services that GTK and WebKit start (the accessibility bus) from
// outliving the test and pointing the next one at deleted folders.
class GuiEnv {
public:
    GuiEnv() {
        auto runtime = m_env.root() / "runtime";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        m_env.set("XDG_RUNTIME_DIR", runtime.string());
        std::string address = "unix:path=" + (runtime / "bus").string();
        std::string command = "dbus-daemon --session --fork --nopidfile --print-pid=1 --address=" + address;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            if (std::fscanf(pipe, "%d", &m_bus_pid) != 1) m_bus_pid = -1;
            ::pclose(pipe);
        }
        m_env.set("DBUS_SESSION_BUS_ADDRESS", m_bus_pid > 0 ? address : std::string("disabled:"));
        m_env.set("AT_SPI_BUS_ADDRESS", std::nullopt);
    }
    ~GuiEnv() {
        if (m_bus_pid > 0) ::kill(m_bus_pid, SIGTERM);
    }
    GuiEnv(const GuiEnv&) = delete;
    GuiEnv& operator=(const GuiEnv&) = delete;

    TempEnv& env() { return m_env; }
    const std::filesystem::path& root() const { return m_env.root(); }

private:
    TempEnv m_env;
    int m_bus_pid = -1;
};

}  // namespace quillet::testing
