#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/temp_env.hpp"

namespace quillet::testing {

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
