// Starts the real program with fresh per-user folders on the test display
// and checks its window, its first log line and its exit.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "gui/gui_env.hpp"
#include "lib/core/version.hpp"
#include "support/files.hpp"

extern char** environ;

namespace {

using quillet::testing::Child;
using quillet::testing::output_of;
using quillet::testing::poll_for;

using namespace std::chrono_literals;

std::optional<std::string> first_line(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    return line;
}

// The value of `name` in the environment of the program's web process, which
// the program starts after it has set up its own environment.
std::optional<std::string> web_process_environment(pid_t program, const std::string& name) {
    std::string pids = output_of(fmt::format(
        "ps -e -o pid=,ppid=,comm= | awk -v root={} '{{kids[$2]=kids[$2]\" \"$1; comm[$1]=$3}} END {{q=root; "
        "while (q!=\"\") {{n=split(q,a,\" \"); q=\"\"; for (i=1;i<=n;i++) if (kids[a[i]]!=\"\") {{q=q kids[a[i]]; "
        "m=split(kids[a[i]],b,\" \"); for (j=1;j<=m;j++) if (comm[b[j]]==\"WebKitWebProces\") print b[j]}}}}}}'",
        program));
    const std::string pid = pids.substr(0, pids.find('\n'));
    if (pid.empty()) return std::nullopt;
    std::ifstream in("/proc/" + pid + "/environ", std::ios::binary);
    for (std::string entry; std::getline(in, entry, '\0');) {
        if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    }
    return std::string();
}

TEST(ProgramGui, MainWindowLogAndExit) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    const std::filesystem::path program = QUILLET_BINARY_DIR "/quillet";
    ASSERT_TRUE(std::filesystem::exists(program)) << program;

    quillet::testing::GuiEnv gui;
    quillet::testing::TempEnv& env = gui.env();
    // The start-up tools task would fetch from the internet: a closed
    // loopback proxy keeps every request on this machine.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
        env.set(name, "http://127.0.0.1:9");
    }
    env.set("no_proxy", std::nullopt);
    env.set("NO_PROXY", std::nullopt);

    Child child;
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&child.pid, path.c_str(), nullptr, nullptr, argv, environ), 0);

    auto window = poll_for(
        [&]() -> std::optional<std::string> {
            std::string id = output_of("xdotool search --onlyvisible --name '^Quillet$' 2>/dev/null | head -n1");
            while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
            if (id.empty()) return std::nullopt;
            return id;
        },
        60s);
    ASSERT_TRUE(window.has_value()) << "no window titled Quillet appeared";

    EXPECT_EQ(output_of("xdotool getwindowname " + *window), "Quillet\n");
    std::string info = output_of("xwininfo -id " + *window);
    EXPECT_NE(info.find("Width: 480\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 700\n"), std::string::npos) << info;
    std::string hints = output_of("xprop -id " + *window + " WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("minimum size: 420 by 600"), std::string::npos) << hints;

    const auto log = env.root() / "data" / "PelkinHarbex" / "logs" / "app.log";
    auto line = poll_for([&] { return first_line(log); }, 30s);
    ASSERT_TRUE(line.has_value()) << "no log at " << log;
    auto message_at = line->find("] ", line->find("[pid "));
    ASSERT_NE(message_at, std::string::npos) << *line;
    EXPECT_EQ(line->substr(message_at + 2), fmt::format("App 启动（{}）", quillet::kAppVersion));

    // The web views paint in software, so GTK renders with cairo too.
    auto renderer = poll_for([&] { return web_process_environment(child.pid, "GSK_RENDERER"); }, 30s);
    EXPECT_EQ(renderer, "cairo");

    // Give the page a moment to paint, then keep a picture for people.
    std::this_thread::sleep_for(1500ms);
    const auto shots = std::filesystem::path(QUILLET_BINARY_DIR) / "gui-screenshots";
    std::filesystem::create_directories(shots);
    EXPECT_EQ(std::system(("import -window root " + (shots / "quillet-main.png").string()).c_str()), 0);

    ASSERT_EQ(std::system((std::string(CLOSE_WINDOW_PATH) + " " + *window).c_str()), 0);
    auto status = child.wait_for(30s);
    ASSERT_TRUE(status.has_value()) << "the program did not end after its window closed";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(ProgramGui, RestartStartsTheProgramAgain) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    quillet::testing::GuiEnv gui;
    const std::string counter = (gui.root() / "starts.txt").string();
    Child child;
    std::string path = RESTART_PROBE_PATH;
    char* argv[] = {path.data(), const_cast<char*>(counter.c_str()), nullptr};
    ASSERT_EQ(::posix_spawn(&child.pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    auto status = child.wait_for(60s);
    ASSERT_TRUE(status.has_value()) << "the restarted program did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    std::ifstream in(counter);
    int starts = 0;
    for (std::string line; std::getline(in, line);) ++starts;
    EXPECT_EQ(starts, 2);
}

TEST(ProgramGui, ARendererTheUserChoseStays) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    quillet::testing::GuiEnv gui;
    gui.env().set("GSK_RENDERER", "gl");
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
        gui.env().set(name, "http://127.0.0.1:9");
    }
    Child child;
    std::string path = QUILLET_BINARY_DIR "/quillet";
    char* argv[] = {path.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&child.pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    auto renderer = poll_for([&] { return web_process_environment(child.pid, "GSK_RENDERER"); }, 60s);
    EXPECT_EQ(renderer, "gl");
}

}  // namespace
