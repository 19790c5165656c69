// The real program of a test build, whose Yuanbao site is a loopback server
// here: the menu's sign-in opens the sign-in window on that site, whose page
// sets the session's cookies; the watcher reads them, the parse service
// accepts them, the window closes and the sign-in is stored sealed.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/outside_sites.hpp"
#include "gui/gui_env.hpp"
#include "lib/core/json.hpp"
#include "lib/core/secret_box.hpp"
#include "support/files.hpp"

extern char** environ;

namespace quillet::testing {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The test build's Yuanbao site.
constexpr int kYuanbaoPort = 47811;

// The sign-in page: it sets one more cookie of its own and reports the size
// of its window.
constexpr std::string_view kSignInPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>元宝</title></head><body><p>扫码登录</p><script>
document.cookie = "yb_tab=qr-7f3a; path=/";
fetch("/size?" + new URLSearchParams({ size: innerWidth + "x" + innerHeight }));
</script></body></html>
)HTML";

// "yuanbaoUntil" for an instant: its date at UTC+08:00, "%Y/%-m/%-d".
std::string date_at_plus8(sys_seconds instant) {
    year_month_day date{floor<days>(instant + 8h)};
    return fmt::format("{}/{}/{}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") for a cookie's Expires.
std::string http_date(sys_seconds instant) {
    std::time_t t = system_clock::to_time_t(instant);
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

std::set<std::string> cookie_pairs(const std::string& header) {
    std::set<std::string> pairs;
    for (std::size_t at = 0; at <= header.size();) {
        auto end = header.find("; ", at);
        if (end == std::string::npos) end = header.size();
        if (end > at) pairs.insert(header.substr(at, end - at));
        at = end + 2;
    }
    return pairs;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The visible window of the program with exactly this title. The titles
// are compared here: xdotool's patterns do not match Chinese text.
std::string window_of(pid_t pid, std::string_view title) {
    std::string ids = output_of(fmt::format("xdotool search --onlyvisible --pid {} 2>/dev/null", pid));
    for (std::size_t at = 0; at < ids.size();) {
        auto end = ids.find('\n', at);
        if (end == std::string::npos) end = ids.size();
        std::string id = ids.substr(at, end - at);
        at = end + 1;
        if (!id.empty() && trimmed(output_of("xdotool getwindowname " + id + " 2>/dev/null")) == title) return id;
    }
    return {};
}

struct SignInSite {
    httplib::Server server;
    std::thread thread;
    bool bound = false;
    const std::string session_value = "s3cr3t-7c1e";
    const sys_seconds expires = floor<days>(sys_seconds{floor<seconds>(system_clock::now())}) + days{20} + 4h;

    std::mutex mutex;
    std::vector<std::string> sizes;
    struct Probe {
        std::string cookie;
        std::string link;
        bool accepted;
    };
    std::vector<Probe> probes;

    SignInSite() {
        server.Get("/", [this](const httplib::Request&, httplib::Response& response) {
            response.set_header("Set-Cookie",
                                fmt::format("yb_session={}; Path=/; Expires={}", session_value, http_date(expires)));
            response.set_content(std::string(kSignInPage), "text/html; charset=utf-8");
        });
        server.Get("/size", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            sizes.push_back(request.get_param_value("size"));
            response.set_content("ok", "text/plain");
        });
        server.Post("/api/weixin/get_parse_result",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        const std::string cookie = request.get_header_value("cookie");
                        const std::set<std::string> wanted{"yb_session=" + session_value, "yb_tab=qr-7f3a"};
                        const bool accepted = cookie_pairs(cookie) == wanted;
                        auto body = parse_json(request.body);
                        std::lock_guard lock(mutex);
                        probes.push_back({cookie, body && body->is_object() ? body->value("url", "") : "", accepted});
                        response.status = accepted ? 200 : 401;
                        response.set_content(R"({"code":0})", "application/json");
                    });
        bound = server.bind_to_port("127.0.0.1", kYuanbaoPort);
        if (bound) thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~SignInSite() {
        server.stop();
        if (thread.joinable()) thread.join();
    }
    std::optional<Probe> accepted_probe() {
        std::lock_guard lock(mutex);
        for (const auto& probe : probes)
            if (probe.accepted) return probe;
        return std::nullopt;
    }
    std::optional<std::string> size() {
        std::lock_guard lock(mutex);
        if (sizes.empty()) return std::nullopt;
        return sizes.front();
    }
};

void click(const std::string& window, int x, int y) {
    std::system(fmt::format("xdotool mousemove --window {} {} {} click 1", window, x, y).c_str());
}

TEST(SignInWindow, MenuSignInStoresTheSessionOfTheWindowsPage) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ASSERT_EQ(outside_sites().yuanbao_site, fmt::format("http://127.0.0.1:{}", kYuanbaoPort)) << "not a test build";
    const fs::path program = QUILLET_BINARY_DIR "/quillet";
    ASSERT_TRUE(fs::exists(program)) << program;

    SignInSite site;
    ASSERT_TRUE(site.bound) << "port " << kYuanbaoPort << " is taken";

    GuiEnv gui;
    TempEnv& env = gui.env();
    // Only the loopback servers are reachable: anything else meets a closed
    // proxy. Tools in place keep the start-up from fetching them.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
        env.set(name, "http://127.0.0.1:9");
    }
    env.set("no_proxy", "127.0.0.1,localhost");
    env.set("NO_PROXY", "127.0.0.1,localhost");
    const fs::path tools = gui.root() / "data" / "PelkinHarbex" / "tools";
    write_file(tools / "yt-dlp", "#!/bin/sh\necho 2023.03.04\n");
    write_file(tools / "ffmpeg", "#!/bin/sh\nexit 0\n");
    fs::permissions(tools / "yt-dlp", fs::perms::owner_all);
    fs::permissions(tools / "ffmpeg", fs::perms::owner_all);

    Child child;
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&child.pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    auto main_window = poll_for(
        [&]() -> std::optional<std::string> {
            std::string id = window_of(child.pid, "Quillet");
            return id.empty() ? std::nullopt : std::optional(id);
        },
        60s);
    ASSERT_TRUE(main_window) << "no window titled Quillet appeared";

    // The menu button at the top right, then the menu's first entry,
    // "登录腾讯元宝", until the sign-in window shows (the page may still be
    // loading at the first tries). A click on the empty page below closes a
    // menu left open.
    std::optional<std::string> sign_in;
    for (auto end = steady_clock::now() + 60s; !sign_in && steady_clock::now() < end;) {
        click(*main_window, 240, 660);
        click(*main_window, 443, 35);
        std::this_thread::sleep_for(400ms);
        click(*main_window, 300, 127);
        sign_in = poll_for(
            [&]() -> std::optional<std::string> {
                std::string id = window_of(child.pid, "登录腾讯元宝");
                return id.empty() ? std::nullopt : std::optional(id);
            },
            5s);
    }
    ASSERT_TRUE(sign_in) << "no window titled 登录腾讯元宝 appeared";

    // Without a window manager the window is its page's area alone.
    std::string info = output_of("xwininfo -id " + *sign_in);
    EXPECT_NE(info.find("Width: 1100\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 780\n"), std::string::npos) << info;
    auto size = poll_for([&] { return site.size(); }, 30s);
    ASSERT_TRUE(size) << "the sign-in page never loaded";
    EXPECT_EQ(*size, "1100x780");

    auto accepted = poll_for([&] { return site.accepted_probe(); }, 30s);
    ASSERT_TRUE(accepted) << "no probe carried the page's cookies";
    EXPECT_EQ(accepted->link, outside_sites().channels_sample_link);
    bool closed = poll_for([&] { return window_of(child.pid, "登录腾讯元宝").empty(); }, 30s);
    EXPECT_TRUE(closed) << "the sign-in window stayed open";

    const fs::path settings_file = gui.root() / "config" / "PelkinHarbex" / "settings.json";
    auto settings = poll_for(
        [&]() -> std::optional<Json> {
            auto parsed = parse_json(read_file(settings_file));
            if (!parsed || !parsed->is_object() || parsed->value("yuanbaoCookie", "").empty()) return std::nullopt;
            return parsed;
        },
        30s);
    ASSERT_TRUE(settings) << read_file(settings_file);
    const std::string sealed = settings->value("yuanbaoCookie", "");
    EXPECT_TRUE(sealed.starts_with(SEALED_PREFIX)) << sealed;
    EXPECT_EQ(read_file(settings_file).find(site.session_value), std::string::npos) << "the cookie in plain text";
    EXPECT_EQ(open_sealed(sealed, gui.root() / "data" / "PelkinHarbex" / "secret.key"), accepted->cookie);
    EXPECT_EQ(settings->value("yuanbaoUntil", ""), date_at_plus8(site.expires));
    EXPECT_EQ(settings->value("yuanbaoEverLoggedIn", false), true);

    const std::string log = read_file(gui.root() / "data" / "PelkinHarbex" / "logs" / "app.log");
    EXPECT_NE(log.find("] 元宝登录成功\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(site.session_value), std::string::npos) << "the cookie in the log";
}

}  // namespace
}  // namespace quillet::testing
