/*
 * Runs the Yuanbao sign-in from end to end against a scripted shell and a loopback parse service.
 * A download waits for a cookie while a watcher looks at the login window, probes the cookies it
 * finds and hands over a text that the service accepts. The tests steer this through the window's
 * cookies and the service's rule, then check the returned cookie, the events, the windows and the
 * stored settings. A watcher can outlive the call that started it, so several tests wait for an
 * event or for a look that misses the window before they go on.
 */
#include "yuanbao/sign_in.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib/core/secret_box.hpp"
#include "yuanbao/cookies.hpp"
#include "yuanbao/sign_in_support.hpp"
#include "yuanbao/yuanbao_commands.hpp"

namespace quillet::testing {
namespace {

using namespace std::chrono_literals;

// Not the sample link that the service's sites carry, so the link of a probe tells whether a
// download or the menu sent it.
constexpr std::string_view kDownloadLink = "https://channels.weixin.qq.com/web/pages/feed?eid=export%2F1";
const Json kLoginProgress{{"phase", "login"}, {"percent", 0}, {"text", "需要登录腾讯元宝，请在弹出的窗口里扫码登录"}};

// Worked out on each call, because every test has fresh folders.
std::filesystem::path settings_file() { return settings_dir() / "settings.json"; }

// The secret must stay out of the log, the file's plain text and every event.
void expect_nowhere_in_the_open(FakeShell& shell, const std::string& secret) {
    EXPECT_EQ(app_log().find(secret), std::string::npos) << "in the log";
    EXPECT_EQ(read_file(settings_file()).find(secret), std::string::npos) << "in settings.json";
    for (const auto& event : shell.events())
        EXPECT_EQ(event.payload.dump().find(secret), std::string::npos) << event.name;
}

// Waits until the sign-in window has been created (a look at what exists,
// never at what is missing).
bool wait_for_window(FakeShell& shell, std::size_t created = 1) {
    // Goes by the window history, which also keeps windows that are closed by now, so a window
    // that came and went between two looks still counts. The limit of 30 seconds only matters when
    // a test fails.
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        if (shell.window_history().size() >= created) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

class SignIn : public SignInTest {
protected:
    // The sign-in wait on a thread of its own.
    std::future<std::expected<std::string, std::string>> wait_async(SignInContext context) {
        // The launch policy is needed: by default the call may be put off until get(), and the
        // test would wait for a window that nobody opens. The future also blocks in its
        // destructor, so a test that stops early still waits for the call to end before the
        // fixture goes away.
        return std::async(std::launch::async,
                          [context = std::move(context)] { return wait_for_yuanbao_login(context, kDownloadLink); });
    }
};

TEST_F(SignIn, FirstSignInDuringADownload) {
    const std::int64_t expires = days_from_now(30);
    m_shell->set_cookies(kLabel,
                         {make_cookie("sid", "s3cr3t-sid", ".yuanbao.tencent.com", expires),
                          make_cookie("uin", "o0123", ".qq.com"), make_cookie("ad", "1", ".example.com")},
                         2);
    // The service accepts this exact text only. The "ad" cookie of the other domain must therefore
    // be gone before the probe, and the order of the other two kept.
    m_service.accept("sid=s3cr3t-sid; uin=o0123");

    auto cookie = wait_for_yuanbao_login(sign_in_context(m_app, m_service), kDownloadLink);
    ASSERT_TRUE(cookie) << cookie.error();
    EXPECT_EQ(*cookie, "sid=s3cr3t-sid; uin=o0123");

    // The download goes on at once; the watcher closes the window and tells
    // the page beside it.
    ASSERT_TRUE(m_shell->wait_for_event("yuanbao"));
    const auto events = m_shell->events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].name, "progress");
    EXPECT_EQ(events[0].payload, kLoginProgress);
    EXPECT_EQ(m_shell->events_named("yuanbao").at(0).payload, (Json{{"loggedIn", true}}));
    const std::string until = until_date_text(std::chrono::sys_seconds{std::chrono::seconds{expires}});
    ASSERT_EQ(m_shell->events_named("state").size(), 1u);
    EXPECT_EQ(m_shell->events_named("state")[0].payload["yuanbao"], (Json{{"loggedIn", true}, {"until", until}}));

    const auto windows = m_shell->window_history();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].label, "yuanbao");
    EXPECT_EQ(windows[0].title, "登录腾讯元宝");
    EXPECT_EQ(windows[0].url, m_service.sites().yuanbao_site + "/");
    EXPECT_EQ(windows[0].width, 1100);
    EXPECT_EQ(windows[0].height, 780);
    // Lists the windows still open, unlike the history above.
    EXPECT_TRUE(m_shell->created_windows().empty());
    EXPECT_EQ(m_shell->closed(), std::vector<std::string>{"yuanbao"});

    // Every probe asked about the download's own link.
    for (const auto& probe : m_service.probes()) EXPECT_EQ(probe.link, kDownloadLink);

    const Settings stored = settings();
    EXPECT_EQ(stored["yuanbaoCookie"], "sid=s3cr3t-sid; uin=o0123");
    EXPECT_EQ(stored["yuanbaoUntil"], until);
    EXPECT_EQ(stored["yuanbaoEverLoggedIn"], true);
    // The settings in memory and those loaded from disk must agree, while the raw file holds the
    // cookie in sealed form only.
    EXPECT_EQ(load_settings(), stored);
    EXPECT_TRUE(is_sealed(setting_str(*parse_json(read_file(settings_file())), "yuanbaoCookie")));
    EXPECT_NE(app_log().find("] 元宝登录成功\n"), std::string::npos) << app_log();
    expect_nowhere_in_the_open(*m_shell, "s3cr3t-sid");
}

TEST_F(SignIn, AStoredCookieTheServiceAcceptsIsUsedAsItIs) {
    m_shell->shared_state()->settings.with([](Settings& s) { s["yuanbaoCookie"] = "sid=kept"; });
    m_service.accept("sid=kept");
    auto cookie = wait_for_yuanbao_login(sign_in_context(m_app, m_service), kDownloadLink);
    ASSERT_TRUE(cookie) << cookie.error();
    EXPECT_EQ(*cookie, "sid=kept");
    // One accepted probe settles it: no progress message, no window, and no settings file, since
    // nothing has changed.
    EXPECT_TRUE(m_shell->events().empty());
    EXPECT_TRUE(m_shell->window_history().empty());
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    EXPECT_EQ(m_service.probes().size(), 1u);
}

TEST_F(SignIn, ARefusedStoredCookieCountsAsNoneAndStaysUntilANewSignIn) {
    m_shell->shared_state()->settings.with([](Settings& s) { s["yuanbaoCookie"] = "sid=old"; });
    m_service.accept("sid=new");
    // The window has no cookies yet, so the sign-in stays pending and the checks up to
    // set_cookies() see a steady state. Setting the cookies is what lets it finish.
    auto waiting = wait_async(sign_in_context(m_app, m_service));
    ASSERT_TRUE(wait_for_window(*m_shell));
    EXPECT_EQ(m_shell->events().at(0).payload, kLoginProgress);
    EXPECT_EQ(m_service.probes().at(0).cookie, "sid=old");
    EXPECT_EQ(settings()["yuanbaoCookie"], "sid=old");

    m_shell->set_cookies(kLabel, {make_cookie("sid", "new", ".tencent.com")});
    auto cookie = waiting.get();
    ASSERT_TRUE(cookie) << cookie.error();
    EXPECT_EQ(*cookie, "sid=new");
    EXPECT_EQ(settings()["yuanbaoCookie"], "sid=new");
    // The new cookie has no expiry, so there is no date to store.
    EXPECT_EQ(settings()["yuanbaoUntil"], "");
}

TEST_F(SignIn, TheUserClosesTheWindowAndTheDownloadFailsAtTheNextLook) {
    auto waiting = wait_async(sign_in_context(m_app, m_service));
    ASSERT_TRUE(wait_for_window(*m_shell));
    ASSERT_TRUE(m_shell->close_window(kLabel));
    // The wait itself would last ten minutes.
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::unexpected(std::string(LOGIN_NOT_DONE_TEXT)));
    EXPECT_EQ(event_names(*m_shell), std::vector<std::string>{"progress"});
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(SignIn, NobodySignsInBeforeTheWaitEnds) {
    SignInTiming timing = kQuickTiming;
    // The wait runs out long before the watcher does: 4000 looks, 5 ms apart, take at least 20
    // seconds.
    timing.wait = 30ms;
    auto cookie = wait_for_yuanbao_login(sign_in_context(m_app, m_service, timing), kDownloadLink);
    EXPECT_EQ(cookie, std::unexpected(std::string(LOGIN_NOT_DONE_TEXT)));
    // The watcher is still running after the wait has ended. Closing the window makes it stop, and
    // the missed look shows that it noticed before the fixture is torn down.
    ASSERT_TRUE(m_shell->close_window(kLabel));
    ASSERT_TRUE(m_shell->wait_for_window_misses(kLabel));
}

TEST_F(SignIn, AWatcherThatMakesItsLastAttemptEndsTheWait) {
    SignInTiming timing = kQuickTiming;
    // Three looks, 5 ms apart, are over long before the ten-minute wait, so it is the watcher
    // giving up that ends the call.
    timing.attempts = 3;
    auto cookie = wait_for_yuanbao_login(sign_in_context(m_app, m_service, timing), kDownloadLink);
    EXPECT_EQ(cookie, std::unexpected(std::string(LOGIN_NOT_DONE_TEXT)));
    // The window stays open; nothing was stored or sent.
    EXPECT_EQ(m_shell->created_windows().size(), 1u);
    EXPECT_EQ(event_names(*m_shell), std::vector<std::string>{"progress"});
}

TEST_F(SignIn, AHandOverAfterTheWaitEndedIsDropped) {
    SignInTiming timing = kQuickTiming;
    timing.wait = 30ms;
    m_shell->set_cookies(kLabel, {make_cookie("sid", "late", ".tencent.com")});
    // The cookie is in the window from the start but is refused until the wait has run out. The
    // watcher gets its accepted probe only when nobody waits for the result any more.
    m_service.refuse_all();
    auto cookie = wait_for_yuanbao_login(sign_in_context(m_app, m_service, timing), kDownloadLink);
    EXPECT_EQ(cookie, std::unexpected(std::string(LOGIN_NOT_DONE_TEXT)));

    m_service.accept("sid=late");
    ASSERT_TRUE(m_shell->wait_for_event("yuanbao"));
    // The window is closed and the page gets its event, but no "state" event follows and nothing
    // is stored: a cookie that no wait takes is not kept.
    EXPECT_EQ(event_names(*m_shell), (std::vector<std::string>{"progress", "yuanbao"}));
    EXPECT_TRUE(m_shell->created_windows().empty());
    EXPECT_EQ(settings()["yuanbaoCookie"], "");
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    EXPECT_EQ(app_log().find("元宝登录成功"), std::string::npos);
}

TEST_F(SignIn, AMenuSignInAndADownloadWatchOneWindow) {
    m_shell->set_cookies(kLabel, {make_cookie("sid", "both", ".tencent.com")});
    // Only the download's watcher is accepted, and only once the menu's has
    // probed too: both watch at the same time.
    const std::string sample = m_service.sites().channels_sample_link;
    // The list of earlier probes does not yet contain the one being judged.
    m_service.accept_when([sample](const Probe& probe, const std::vector<Probe>& earlier) {
        return probe.link == kDownloadLink &&
               std::ranges::any_of(earlier, [&](const Probe& p) { return p.link == sample; });
    });
    const SignInContext context = sign_in_context(m_app, m_service);
    // Returns while the sign-in is still open. Its watcher goes on in the background and probes
    // with the sample link.
    EXPECT_EQ(yuanbao_login(context), (Json{{"ok", true}}));
    ASSERT_TRUE(wait_for_window(*m_shell));

    auto cookie = wait_for_yuanbao_login(context, kDownloadLink);
    ASSERT_TRUE(cookie) << cookie.error();
    EXPECT_EQ(*cookie, "sid=both");
    // The download found the menu's window and brought it to the front instead of opening a second
    // one.
    EXPECT_EQ(m_shell->window_history().size(), 1u);
    EXPECT_EQ(m_shell->focused(), std::vector<std::string>{"yuanbao"});
    // The menu's watcher ends at its next look, the window being gone.
    ASSERT_TRUE(m_shell->wait_for_window_misses(kLabel));
    EXPECT_EQ(settings()["yuanbaoCookie"], "sid=both");
}

}  // namespace
}  // namespace quillet::testing
