// The real program of the test build, started from a copy of its file, is
// asked through its page's menu to check for updates; the loopback update
// server offers a newer version signed with the test build's key, and the
// program installs it over its file and starts again as the new program.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/log_lines.hpp"
#include "gui/program_session.hpp"
#include "lib/core/json.hpp"
#include "lib/core/version.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/minisign_keys.hpp"
#include "support/temp_env.hpp"

namespace quillet::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The update origin of the "loopback" preset.
constexpr int kUpdatePort = 47813;

// The menu button, at the right of the page's header in a 480 by 700 window.
constexpr int kMoreX = 443, kMoreY = 35;

struct Band {
    int top = 0, bottom = 0;
};

// The lines of text that opening the menu put up: rows where a light pixel
// of the page turned into dark text, grouped into lines.
std::vector<Band> menu_lines(const Picture& before, const Picture& after) {
    std::vector<Band> lines;
    if (before.width != after.width || before.height != after.height) return lines;
    for (int y = 0; y < after.height; ++y) {
        bool text = false;
        for (int x = 160; x < std::min(after.width, 465) && !text; ++x) {
            const Rgb was = before.at(x, y), now = after.at(x, y);
            text = was.r > 200 && was.g > 200 && was.b > 200 && now.r + now.g + now.b < 3 * 150;
        }
        if (!text) continue;
        if (!lines.empty() && y - lines.back().bottom <= 4)
            lines.back().bottom = y;
        else
            lines.push_back({y, y});
    }
    return lines;
}

bool page_drawn(const Picture& p) {
    // The logo's face runs from violet at the top left to amber at the bottom right.
    if (p.width != 480 || p.height != 700) return false;
    const Rgb violet = p.at(26, 26), amber = p.at(46, 46);
    return violet.b > violet.g + 50 && amber.r > amber.b + 100;
}

template <class F>
auto poll_for(F&& probe, std::chrono::milliseconds limit) -> decltype(probe()) {
    for (auto end = std::chrono::steady_clock::now() + limit;;) {
        auto value = probe();
        if (value || std::chrono::steady_clock::now() > end) return value;
        std::this_thread::sleep_for(250ms);
    }
}

void write_program(const fs::path& file, const std::string& text) {
    write_file(file, text);
    fs::permissions(file, fs::perms(0755));
}

TEST(UpdateGui, TheProgramUpdatesItselfAndStartsAgain) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    const fs::path secret_key = QUILLET_TEST_UPDATE_SECRET_KEY;
    ASSERT_FALSE(secret_key.empty()) << "the test build has no update key pair of its own (QUILLET_UPDATE_PUBKEY set)";

    TempEnv env;
    fs::create_directories(env.root() / "runtime");
    fs::permissions(env.root() / "runtime", fs::perms::owner_all);
    env.set("XDG_RUNTIME_DIR", (env.root() / "runtime").string());
    // Every request but those to the loopback servers goes to a closed proxy.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        env.set(name, "http://127.0.0.1:9");
    env.set("no_proxy", "127.0.0.1");
    env.set("NO_PROXY", std::nullopt);
    env.set("GSETTINGS_BACKEND", "memory");
    const fs::path tools = env.root() / "data" / "PelkinHarbex" / "tools";
    write_program(tools / "yt-dlp", "#!/bin/sh\necho 2023.03.04\n");
    write_program(tools / "ffmpeg", "#!/bin/sh\nexit 0\n");

    // A copy of the build's program, which the update replaces.
    const fs::path program = env.root() / "app" / "quillet";
    write_program(program, read_file(QUILLET_BINARY_DIR "/quillet"));
    ASSERT_GT(fs::file_size(program), 0u);

    // The new version: a small program that tells how it was started.
    const fs::path marker = env.root() / "home" / "started-again";
    const std::string package = "#!/bin/sh\nprintf '%s\\n' \"$0\" > \"$HOME/started-again\"\n";
    const auto keys = MinisignKeys::with_secret_key(secret_key, env.root() / "signing");
    const std::string signature = keys.sign(package);
    ASSERT_FALSE(signature.empty());

    const std::string check = "/api/update/linux/x86_64/" + std::string(kAppVersion);
    LoopbackServer server;
    server.http().Get(check, [&](const httplib::Request&, httplib::Response& res) {
        const Json description = {
            {"version", "1.0.12"},
            {"notes", "测试版本"},
            {"pub_date", "2026-12-20T08:00:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", server.url("/quillet-1.0.12")}, {"signature", signature}}}}}};
        res.set_content(description.dump(), "application/json");
    });
    server.http().Get("/quillet-1.0.12", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(package, "application/octet-stream");
    });
    server.start(kUpdatePort);

    ProgramSession session;
    ASSERT_TRUE(session.start(program));
    const std::string window = session.wait_for_window(60s);
    ASSERT_FALSE(window.empty()) << "no window titled Quillet appeared";

    const auto shots = fs::path(QUILLET_BINARY_DIR) / "gui-screenshots";
    fs::create_directories(shots);
    auto before = poll_for(
        [&]() -> std::optional<Picture> {
            auto picture = photograph(window, shots / "update-before-menu.png");
            return picture && page_drawn(*picture) ? picture : std::nullopt;
        },
        45s);
    ASSERT_TRUE(before.has_value()) << "the page was not drawn";

    // Open the menu, wait until it shows its nine lines (the sign-in section
    // shows one of its two entries once the first snapshot has arrived) and
    // choose "检查更新", the third line from the end.
    ASSERT_TRUE(run_program(
        {"xdotool", "mousemove", "--window", window, std::to_string(kMoreX), std::to_string(kMoreY), "click", "1"}));
    std::vector<Band> lines;
    poll_for(
        [&] {
            auto after = photograph(window, shots / "update-menu.png");
            lines = after ? menu_lines(*before, *after) : std::vector<Band>{};
            return lines.size() == 9;
        },
        15s);
    ASSERT_EQ(lines.size(), 9u) << "the open menu does not show its nine lines (picture: update-menu.png)";
    const Band entry = lines[6];
    ASSERT_TRUE(run_program({"xdotool", "mousemove", "--window", window, "300",
                             std::to_string((entry.top + entry.bottom) / 2), "click", "1"}));

    const bool started_again = poll_for([&] { return fs::exists(marker) && !read_file(marker).empty(); }, 60s);
    ASSERT_TRUE(started_again) << "the program did not start again after the update";
    EXPECT_EQ(read_file(marker), fs::canonical(program).string() + "\n");
    EXPECT_EQ(read_file(program), package);
    EXPECT_EQ(server.count(check), 1u);
    EXPECT_EQ(server.count("/quillet-1.0.12"), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()), 1)
        << "a temporary file was left beside the program";
    EXPECT_EQ(log_messages(), (std::vector<std::string>{fmt::format("App 启动（{}）", kAppVersion),
                                                        "发现新版本 1.0.12，开始下载", "新版本 1.0.12 已装好，重启"}));
}

}  // namespace
}  // namespace quillet::testing
