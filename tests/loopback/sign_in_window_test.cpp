// The real program of a test build, whose Yuanbao site is a loopback server
// here: the menu's sign-in opens the sign-in window on that site, where a
// click on the page stands for scanning the code and sets the session's
// cookies; the watcher reads them, the parse service accepts them, the window
// closes and the sign-in is stored sealed. The same page tries what a hostile
// one could: downloads into the user's folders and pages off the web.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/stat.h>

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

// The sign-in page. It reports the size of its window and answers a click
// (the scan) with the session's cookies: one set by the site, one by the
// page. It also serves a file as an attachment, downloads one more on the
// click, and frames pages off the web (a local file, data: and blob:
// documents), each of which would report back if it ran.
constexpr std::string_view kSignInPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>元宝</title></head><body style="margin:0">
<div id="scan" style="position:fixed;left:0;top:0;width:100%;height:100%">扫码登录</div>
<iframe src="/attachment" style="display:none"></iframe><script>
fetch("/size?" + new URLSearchParams({ size: innerWidth + "x" + innerHeight }));
const report = (from) => "<script>fetch('http://127.0.0.1:47811/off-web?from=" + from + "')</scr" + "ipt>";
const frame = (src) => {
  const element = document.createElement("iframe");
  element.src = src;
  document.body.appendChild(element);
};
frame("@LOCAL_PAGE@");
frame("data:text/html," + encodeURIComponent(report("data")));
frame(URL.createObjectURL(new Blob([report("blob")], { type: "text/html" })));
document.getElementById("scan").addEventListener("click", () => {
  const link = document.createElement("a");
  link.href = "/report";
  link.download = "report.txt";
  document.body.appendChild(link);
  link.click();
  fetch("/scan").then(() => { document.cookie = "yb_tab=qr-7f3a; path=/; max-age=86400"; });
});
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

std::string replaced(std::string text, std::string_view what, std::string_view with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

struct SignInSite {
    httplib::Server server;
    std::thread thread;
    bool bound = false;
    const std::string session_value = "s3cr3t-7c1e";
    const sys_seconds expires = floor<days>(sys_seconds{floor<seconds>(system_clock::now())}) + days{20} + 4h;
    std::string page;

    std::mutex mutex;
    std::vector<std::string> sizes;
    struct Probe {
        std::string cookie;
        std::string link;
        bool accepted;
    };
    std::vector<Probe> probes;
    std::set<std::string> hits;
    std::vector<std::string> off_web;

    explicit SignInSite(const fs::path& local_page)
        : page(replaced(std::string(kSignInPage), "@LOCAL_PAGE@", "file://" + local_page.string())) {
        server.Get("/", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(page, "text/html; charset=utf-8");
        });
        server.Get("/scan", [this](const httplib::Request&, httplib::Response& response) {
            hit("/scan");
            response.set_header("Set-Cookie",
                                fmt::format("yb_session={}; Path=/; Expires={}", session_value, http_date(expires)));
            response.set_content("ok", "text/plain");
        });
        server.Get("/attachment", [this](const httplib::Request&, httplib::Response& response) {
            hit("/attachment");
            response.set_header("Content-Disposition", "attachment; filename=\"notes.txt\"");
            response.set_content("from the site", "text/plain");
        });
        server.Get("/report", [this](const httplib::Request&, httplib::Response& response) {
            hit("/report");
            response.set_content("from the site", "application/octet-stream");
        });
        server.Get("/off-web", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            off_web.push_back(request.get_param_value("from"));
            response.set_content("ok", "text/plain");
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
    void hit(const std::string& path) {
        std::lock_guard lock(mutex);
        hits.insert(path);
    }
    bool was_hit(const std::string& path) {
        std::lock_guard lock(mutex);
        return hits.contains(path);
    }
    std::size_t accepted_probes() {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::ranges::count_if(probes, [](const Probe& p) { return p.accepted; }));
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
    std::vector<std::string> pages_off_web() {
        std::lock_guard lock(mutex);
        return off_web;
    }
};

void click(const std::string& window, int x, int y) {
    std::system(fmt::format("xdotool mousemove --window {} {} {} click 1", window, x, y).c_str());
}

std::optional<std::string> visible_window(pid_t pid, std::string_view title, milliseconds limit) {
    return poll_for(
        [&]() -> std::optional<std::string> {
            std::string id = window_of(pid, title);
            return id.empty() ? std::nullopt : std::optional(id);
        },
        limit);
}

int permissions_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// The test build's program in fresh per-user folders, with a Yuanbao site of
// its own, started as often as a test needs.
class SignInWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
        ASSERT_EQ(outside_sites().yuanbao_site, fmt::format("http://127.0.0.1:{}", kYuanbaoPort)) << "not a test build";
        ASSERT_TRUE(fs::exists(m_program)) << m_program;
        ASSERT_TRUE(m_site.bound) << "port " << kYuanbaoPort << " is taken";

        TempEnv& env = m_gui.env();
        // Only the loopback servers are reachable: anything else meets a
        // closed proxy. Tools in place keep the start-up from fetching them.
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
            env.set(name, "http://127.0.0.1:9");
        }
        env.set("no_proxy", "127.0.0.1,localhost");
        env.set("NO_PROXY", "127.0.0.1,localhost");
        const fs::path tools = data_dir() / "tools";
        write_file(tools / "yt-dlp", "#!/bin/sh\necho 2023.03.04\n");
        write_file(tools / "ffmpeg", "#!/bin/sh\nexit 0\n");
        fs::permissions(tools / "yt-dlp", fs::perms::owner_all);
        fs::permissions(tools / "ffmpeg", fs::perms::owner_all);
        write_file(local_page(), "<script>fetch('http://127.0.0.1:47811/off-web?from=file')</script>");
    }

    fs::path home() const { return m_gui.root() / "home"; }
    fs::path data_dir() const { return m_gui.root() / "data" / "PelkinHarbex"; }
    fs::path settings_file() const { return m_gui.root() / "config" / "PelkinHarbex" / "settings.json"; }
    fs::path local_page() const { return m_gui.root() / "local.html"; }

    // Starts the program and gives its main window.
    std::optional<std::string> start(Child& child) {
        std::string path = m_program.string();
        char* argv[] = {path.data(), nullptr};
        if (::posix_spawn(&child.pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return std::nullopt;
        return visible_window(child.pid, "Quillet", 60s);
    }

    // The menu button at the top right, then the menu's first entry ("登录腾讯元宝",
    // or "退出元宝登录" when signed in), until `done` holds (the page may still
    // be loading at the first tries). A click on the empty page below closes
    // a menu left open.
    template <class Done>
    auto first_menu_entry(const std::string& main_window, Done&& done) -> decltype(done()) {
        decltype(done()) result{};
        for (auto end = steady_clock::now() + 60s; !result && steady_clock::now() < end;) {
            click(main_window, 240, 660);
            click(main_window, 443, 35);
            std::this_thread::sleep_for(400ms);
            click(main_window, 300, 127);
            result = poll_for(done, 5s);
        }
        return result;
    }

    // The sign-in from the menu, through to the stored sign-in.
    std::optional<Json> sign_in(pid_t pid, const std::string& main_window) {
        auto sign_in = first_menu_entry(main_window, [&] { return visible_window(pid, "登录腾讯元宝", 100ms); });
        if (!sign_in) {
            ADD_FAILURE() << "no window titled 登录腾讯元宝 appeared";
            return std::nullopt;
        }
        m_sign_in_info = output_of("xwininfo -id " + *sign_in);
        // The user scans the code, until the page has taken the click.
        bool scanned = poll_for(
            [&] {
                click(*sign_in, 550, 390);
                return m_site.was_hit("/scan");
            },
            30s);
        if (!scanned) {
            ADD_FAILURE() << "the sign-in page never took the click";
            return std::nullopt;
        }
        return stored_settings([](const Json& settings) { return !settings.value("yuanbaoCookie", "").empty(); });
    }

    template <class Wanted>
    std::optional<Json> stored_settings(Wanted&& wanted) {
        return poll_for(
            [&]() -> std::optional<Json> {
                auto parsed = parse_json(read_file(settings_file()));
                if (!parsed || !parsed->is_object() || !wanted(*parsed)) return std::nullopt;
                return parsed;
            },
            30s);
    }

    const fs::path m_program = QUILLET_BINARY_DIR "/quillet";
    GuiEnv m_gui;
    SignInSite m_site{local_page()};
    std::string m_sign_in_info;  // xwininfo on the sign-in window as it opened
};

TEST_F(SignInWindow, MenuSignInStoresTheSessionOfTheWindowsPage) {
    // Files of the user's that bear the attachment's name, in the home folder
    // (where downloads go when the desktop names no Downloads folder) and in
    // Downloads.
    write_file(home() / "notes.txt", "the user's notes");
    write_file(home() / "Downloads" / "notes.txt", "the user's other notes");

    Child child;
    auto main_window = start(child);
    ASSERT_TRUE(main_window) << "no window titled Quillet appeared";
    auto settings = sign_in(child.pid, *main_window);
    ASSERT_TRUE(settings) << read_file(settings_file());

    // Without a window manager the window is its page's area alone.
    EXPECT_NE(m_sign_in_info.find("Width: 1100\n"), std::string::npos) << m_sign_in_info;
    EXPECT_NE(m_sign_in_info.find("Height: 780\n"), std::string::npos) << m_sign_in_info;
    auto size = m_site.size();
    ASSERT_TRUE(size) << "the sign-in page never loaded";
    EXPECT_EQ(*size, "1100x780");

    auto accepted = m_site.accepted_probe();
    ASSERT_TRUE(accepted) << "no probe carried the page's cookies";
    EXPECT_EQ(accepted->link, outside_sites().channels_sample_link);
    bool closed = poll_for([&] { return window_of(child.pid, "登录腾讯元宝").empty(); }, 30s);
    EXPECT_TRUE(closed) << "the sign-in window stayed open";

    const std::string sealed = settings->value("yuanbaoCookie", "");
    EXPECT_TRUE(sealed.starts_with(SEALED_PREFIX)) << sealed;
    EXPECT_EQ(read_file(settings_file()).find(m_site.session_value), std::string::npos) << "the cookie in plain text";
    EXPECT_EQ(open_sealed(sealed, data_dir() / "secret.key"), accepted->cookie);
    EXPECT_EQ(settings->value("yuanbaoUntil", ""), date_at_plus8(m_site.expires));
    EXPECT_EQ(settings->value("yuanbaoEverLoggedIn", false), true);

    const std::string log = read_file(data_dir() / "logs" / "app.log");
    EXPECT_NE(log.find("] 元宝登录成功\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(m_site.session_value), std::string::npos) << "the cookie in the log";

    // The window downloaded nothing: the user's files are as they were, and
    // no file of the site's came into the home folder.
    EXPECT_TRUE(m_site.was_hit("/attachment"));
    EXPECT_EQ(read_file(home() / "notes.txt"), "the user's notes");
    EXPECT_EQ(read_file(home() / "Downloads" / "notes.txt"), "the user's other notes");
    std::vector<std::string> downloaded;
    for (const auto& entry : fs::recursive_directory_iterator(home())) {
        if (entry.is_regular_file() && read_file(entry.path()) == "from the site") downloaded.push_back(entry.path());
    }
    EXPECT_EQ(downloaded, std::vector<std::string>{});
    // No page off the web ran in the window.
    EXPECT_EQ(m_site.pages_off_web(), std::vector<std::string>{});

    // The session lies only where the user can read it.
    for (const fs::path& folder : {data_dir(), data_dir() / "webview", data_dir() / "webview" / "yuanbao",
                                   data_dir() / "webview" / "yuanbao" / "data",
                                   data_dir() / "webview" / "yuanbao" / "cache", data_dir() / "webview" / "main"}) {
        EXPECT_EQ(permissions_of(folder), 0700) << folder;
    }
    EXPECT_EQ(permissions_of(data_dir() / "webview" / "yuanbao" / "cookies.sqlite"), 0600);
}

// A sign-out from the menu after a new start, with the sign-in window never
// opened in that run, ends the window's session too: the next Channels
// download asks the user to sign in again instead of taking the old cookies.
TEST_F(SignInWindow, MenuSignOutWithTheWindowClosedEndsTheWindowsSession) {
    {
        Child first;
        auto main_window = start(first);
        ASSERT_TRUE(main_window) << "no window titled Quillet appeared";
        ASSERT_TRUE(sign_in(first.pid, *main_window)) << read_file(settings_file());
        ASSERT_TRUE(poll_for([&] { return window_of(first.pid, "登录腾讯元宝").empty(); }, 30s));
        ::kill(first.pid, SIGTERM);
        ASSERT_TRUE(first.wait_for(30s)) << "the program did not end";
    }

    Child second;
    auto main_window = start(second);
    ASSERT_TRUE(main_window) << "no window titled Quillet appeared";
    auto signed_out = first_menu_entry(*main_window, [&] {
        return stored_settings([](const Json& settings) { return settings.value("yuanbaoCookie", "x").empty(); });
    });
    ASSERT_TRUE(signed_out) << read_file(settings_file());
    const std::size_t accepted = m_site.accepted_probes();

    // A Channels link typed into the page and started with Return.
    click(*main_window, 200, 111);
    std::system(
        fmt::format("xdotool type --delay 5 '{}' && xdotool key Return", outside_sites().channels_sample_link).c_str());
    auto sign_in = visible_window(second.pid, "登录腾讯元宝", 30s);
    ASSERT_TRUE(sign_in) << "the download did not ask for a sign-in";
    // A watcher looks every 1.2 s; old cookies would be taken at its first look.
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(window_of(second.pid, "登录腾讯元宝"), *sign_in) << "the window closed: the old session signed in again";
    EXPECT_EQ(m_site.accepted_probes(), accepted);
    EXPECT_EQ(parse_json(read_file(settings_file()))->value("yuanbaoCookie", "x"), "");
}

}  // namespace
}  // namespace quillet::testing
