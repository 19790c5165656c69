// Starts the real program with fresh per-user folders on the test display
// and checks its window, its first log line and its exit.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_ytdlp.hpp"
#include "gui/gui_env.hpp"
#include "lib/core/secret_box.hpp"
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

// The real program with the per-user folders of `gui` and a closed loopback
// proxy, so that the start-up tools task keeps every request on this machine.
class RealProgram {
public:
    explicit RealProgram(quillet::testing::GuiEnv& gui) : m_gui(gui) {
        quillet::testing::TempEnv& env = gui.env();
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
            env.set(name, "http://127.0.0.1:9");
        }
        env.set("no_proxy", std::nullopt);
        env.set("NO_PROXY", std::nullopt);
    }

    // Starts the program and gives the id of its window once it shows.
    std::optional<std::string> start() {
        const std::filesystem::path program = QUILLET_BINARY_DIR "/quillet";
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};
        if (::posix_spawn(&m_child.pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return std::nullopt;
        return poll_for(
            [&]() -> std::optional<std::string> {
                std::string id = output_of("xdotool search --onlyvisible --name '^Quillet$' 2>/dev/null | head -n1");
                while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
                if (id.empty()) return std::nullopt;
                return id;
            },
            60s);
    }

    // Closes the window as a window manager would and gives the exit status.
    std::optional<int> close(const std::string& window) {
        if (std::system((std::string(CLOSE_WINDOW_PATH) + " " + window).c_str()) != 0) return std::nullopt;
        return m_child.wait_for(30s);
    }
    std::optional<int> wait_for(std::chrono::milliseconds limit) { return m_child.wait_for(limit); }
    pid_t pid() const { return m_child.pid; }

    std::filesystem::path data_folder() const { return m_gui.root() / "data" / "PelkinHarbex"; }
    std::filesystem::path settings_file() const { return m_gui.root() / "config" / "PelkinHarbex" / "settings.json"; }

private:
    quillet::testing::GuiEnv& m_gui;
    Child m_child;
};

void expect_clean_exit(const std::optional<int>& status) {
    ASSERT_TRUE(status.has_value()) << "the program did not end after its window closed";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

void click(const std::string& window, int x, int y) {
    std::system(fmt::format("xdotool mousemove --window {} {} {} click 1", window, x, y).c_str());
}

TEST(ProgramGui, MainWindowLogAndExit) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    quillet::testing::GuiEnv gui;
    RealProgram program(gui);
    auto window = program.start();
    ASSERT_TRUE(window.has_value()) << "no window titled Quillet appeared";

    EXPECT_EQ(output_of("xdotool getwindowname " + *window), "Quillet\n");
    std::string info = output_of("xwininfo -id " + *window);
    EXPECT_NE(info.find("Width: 480\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 700\n"), std::string::npos) << info;
    std::string hints = output_of("xprop -id " + *window + " WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("minimum size: 420 by 600"), std::string::npos) << hints;

    const auto log = program.data_folder() / "logs" / "app.log";
    auto line = poll_for([&] { return first_line(log); }, 30s);
    ASSERT_TRUE(line.has_value()) << "no log at " << log;
    auto message_at = line->find("] ", line->find("[pid "));
    ASSERT_NE(message_at, std::string::npos) << *line;
    EXPECT_EQ(line->substr(message_at + 2), fmt::format("App 启动（{}）", quillet::kAppVersion));

    // The web views paint in software, so GTK renders with cairo too.
    auto renderer = poll_for([&] { return web_process_environment(program.pid(), "GSK_RENDERER"); }, 30s);
    EXPECT_EQ(renderer, "cairo");

    // Give the page a moment to paint, then keep a picture for people.
    std::this_thread::sleep_for(1500ms);
    const auto shots = std::filesystem::path(QUILLET_BINARY_DIR) / "gui-screenshots";
    std::filesystem::create_directories(shots);
    EXPECT_EQ(std::system(("import -window root " + (shots / "quillet-main.png").string()).c_str()), 0);

    expect_clean_exit(program.close(*window));
}

// A settings file that cannot be read means the defaults: the program starts
// as usual and ends normally.
TEST(ProgramGui, AnUnreadableSettingsFileStillStarts) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    quillet::testing::GuiEnv gui;
    RealProgram program(gui);
    std::filesystem::create_directories(program.settings_file());
    auto window = program.start();
    ASSERT_TRUE(window.has_value()) << "no window titled Quillet appeared; status "
                                    << program.wait_for(0ms).value_or(-1);
    expect_clean_exit(program.close(*window));
}

struct FifoCase {
    const char* name;
    std::filesystem::path (*fifo)(const RealProgram& program);
    bool sealed_cookie;
};

void start_with_fifo(const FifoCase& c) {
    quillet::testing::GuiEnv gui;
    RealProgram program(gui);
    std::string settings_text;
    if (c.sealed_cookie) {
        auto sealed = quillet::seal_text("a=b", gui.root() / "key-of-the-seal");
        ASSERT_TRUE(sealed.has_value()) << sealed.error();
        settings_text = fmt::format("{{\"yuanbaoCookie\":\"{}\",\"yuanbaoUntil\":\"2026/3/5\"}}", *sealed);
        quillet::testing::write_file(program.settings_file(), settings_text);
    }
    const std::filesystem::path fifo = c.fifo(program);
    std::filesystem::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    auto window = program.start();
    ASSERT_TRUE(window.has_value()) << "no window titled Quillet appeared; status "
                                    << program.wait_for(0ms).value_or(-1);
    expect_clean_exit(program.close(*window));
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_fifo(fifo, ec));
    if (c.sealed_cookie) {
        EXPECT_EQ(quillet::testing::read_file(program.settings_file()), settings_text);
    }
}

// A FIFO in place of a file that the program reads at start or appends to
// counts as a file that cannot be read or written: the window shows and
// works (it closes when asked), and the FIFO stays as it was.
TEST(ProgramGui, AFifoInPlaceOfAnOwnFileStillGivesAWorkingWindow) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    const FifoCase cases[] = {
        {"settings", [](const RealProgram& p) { return p.settings_file(); }, false},
        {"secret_key", [](const RealProgram& p) { return p.data_folder() / "secret.key"; }, true},
        {"log", [](const RealProgram& p) { return p.data_folder() / "logs" / "app.log"; }, false},
    };
    for (const FifoCase& c : cases) {
        SCOPED_TRACE(c.name);
        start_with_fifo(c);
    }
}

// A settings file nested far deeper than any real one counts as unreadable,
// so that the next save (a folder chosen in the page) writes the defaults
// and the new folder alone.
TEST(ProgramGui, ADeeplyNestedSettingsFileLeavesTheNextSaveSmall) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    quillet::testing::GuiEnv gui;
    RealProgram program(gui);
    quillet::testing::write_file(program.settings_file(),
                                 "{\"extra\":" + std::string(2000, '[') + std::string(2000, ']') + "}");
    const std::filesystem::path chosen = gui.root() / "chosen";
    std::filesystem::create_directories(chosen);
    auto window = program.start();
    ASSERT_TRUE(window.has_value()) << "no window titled Quillet appeared";

    // The menu's "更改保存位置…", then the folder typed into the chooser: a
    // window without a title that was not there before.
    const auto untitled = [] {
        std::set<std::string> ids;
        std::istringstream lines(output_of("xdotool search --onlyvisible --name '^$' 2>/dev/null"));
        for (std::string id; std::getline(lines, id);) ids.insert(id);
        return ids;
    };
    const std::set<std::string> before = untitled();
    auto chooser = poll_for(
        [&]() -> std::optional<std::string> {
            click(*window, 443, 33);
            std::this_thread::sleep_for(500ms);
            click(*window, 230, 215);
            return poll_for(
                [&]() -> std::optional<std::string> {
                    for (const auto& id : untitled())
                        if (!before.contains(id)) return id;
                    return std::nullopt;
                },
                3s);
        },
        45s);
    ASSERT_TRUE(chooser.has_value()) << "no folder chooser appeared";
    std::this_thread::sleep_for(500ms);
    std::system(fmt::format("xdotool windowfocus --sync {} key ctrl+l", *chooser).c_str());
    std::system(fmt::format("xdotool type '{}'", chosen.string()).c_str());
    std::system("xdotool key Return");

    auto saved = poll_for(
        [&]() -> std::optional<std::string> {
            std::error_code ec;
            if (!std::filesystem::is_regular_file(program.settings_file(), ec)) return std::nullopt;
            std::string text = quillet::testing::read_file(program.settings_file());
            if (text.find("chosen") == std::string::npos) return std::nullopt;
            return text;
        },
        30s);
    ASSERT_TRUE(saved.has_value()) << "the chosen folder was never saved";
    EXPECT_LT(saved->size(), 1024u);
    EXPECT_EQ(saved->find("extra"), std::string::npos);
    EXPECT_NE(saved->find(fmt::format("\"saveDir\": \"{}\"", chosen.string())), std::string::npos) << *saved;

    expect_clean_exit(program.close(*window));
}

// The processes of group `group` that are still running (not zombies).
std::vector<int> live_members(int group) {
    std::vector<int> live;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = quillet::testing::read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0, member_of = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &parent, &member_of) != 3) continue;
        if (member_of == group && state != 'Z' && state != 'X') live.push_back(std::stoi(name));
    }
    return live;
}

// Closing the main window during a download ends yt-dlp's process group,
// though yt-dlp prints nothing.
TEST(ProgramGui, ClosingTheWindowMidDownloadEndsTheDownloadsProcesses) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    quillet::testing::GuiEnv gui;
    RealProgram program(gui);
    quillet::testing::FakeYtdlp fake;
    quillet::testing::write_file(fake.tools() / "version", "2023.03.04\n");
    quillet::testing::write_file(fake.tools() / "ffmpeg", "");
    fake.scenario("grandchild\nmark started\nsleep 600");
    auto window = program.start();
    ASSERT_TRUE(window.has_value()) << "no window titled Quillet appeared";

    // Typed into the link field and started with Return, again until the
    // page, still loading at first, has taken it.
    const bool started = poll_for(
        [&] {
            click(*window, 200, 106);
            std::system(fmt::format("xdotool key --window {} ctrl+a", *window).c_str());
            std::system(fmt::format("xdotool type --window {} 'https://example.com/v'", *window).c_str());
            std::system(fmt::format("xdotool key --window {} Return", *window).c_str());
            return poll_for([&] { return fake.marked("started"); }, 2s);
        },
        45s);
    ASSERT_TRUE(started) << "the download never started yt-dlp";
    auto grandchild = fake.grandchild();
    ASSERT_TRUE(grandchild.has_value());
    const int group = ::getpgid(*grandchild);
    ASSERT_GT(group, 0);

    auto status = program.close(*window);
    const auto left = live_members(group);
    // Whatever the outcome, nothing of the group outlives the test.
    ::kill(-group, SIGKILL);
    expect_clean_exit(status);
    EXPECT_TRUE(left.empty()) << left.size() << " processes of yt-dlp's group still run";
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
    RealProgram program(gui);
    auto window = program.start();
    ASSERT_TRUE(window.has_value()) << "no window titled Quillet appeared";
    auto renderer = poll_for([&] { return web_process_environment(program.pid(), "GSK_RENDERER"); }, 30s);
    EXPECT_EQ(renderer, "gl");
    expect_clean_exit(program.close(*window));
}

}  // namespace
