/*
 * Drives yuanbao_login and yuanbao_logout against a fake shell and sign-in service, then checks
 * the JSON answer, the events, the windows, the stored settings and the log. Login answers before
 * its outcome is known and a watcher finishes the work, so tests wait for an event or a window
 * miss before they check what the watcher did. The looped tests build a new environment and shell
 * for each case.
 */
#include "yuanbao/yuanbao_commands.hpp"

#include <gtest/gtest.h>

#include "yuanbao/sign_in_support.hpp"

namespace quillet::testing {
namespace {

using YuanbaoCommands = SignInTest;

TEST_F(YuanbaoCommands, MenuSignInProbesWithTheLatestDownloadOrTheSampleLink) {
    const std::string sample = m_service.sites().channels_sample_link;
    for (const std::string& last_link : {std::string(), std::string("https://www.bilibili.com/video/BV1xx")}) {
        SCOPED_TRACE(last_link);
        TempEnv env;
        // Replaces the fixture's shell and app, so the context passed to yuanbao_login must be
        // built after this.
        std::tie(m_shell, m_app) = FakeShell::make(default_settings());
        m_shell->shared_state()->last_link.with([&](std::string& link) { link = last_link; });
        // Name and value join to "sid=menu", the string the service accepts and the settings must
        // end up holding; change all of them together.
        m_shell->set_cookies(kLabel, {make_cookie("sid", "menu", ".tencent.com", days_from_now(10))}, 3);
        m_service.accept("sid=menu");

        EXPECT_EQ(yuanbao_login(sign_in_context(m_app, m_service)), (Json{{"ok", true}}));
        // An ASSERT, because going on after a timeout could call back() on an empty probe list.
        ASSERT_TRUE(m_shell->wait_for_event("yuanbao"));
        EXPECT_EQ(m_service.probes().back().link, last_link.empty() ? sample : last_link);
        // The menu's watcher stores the sign-in before it closes the window.
        EXPECT_EQ(event_names(*m_shell), (std::vector<std::string>{"state", "yuanbao"}));
        EXPECT_EQ(m_shell->events_named("state")[0].payload["yuanbao"]["loggedIn"], true);
        // The history keeps a closed window while created_windows drops it, so one entry here and
        // none there means opened once, then closed.
        EXPECT_EQ(m_shell->window_history().size(), 1u);
        EXPECT_TRUE(m_shell->created_windows().empty());
        EXPECT_EQ(settings()["yuanbaoCookie"], "sid=menu");
        EXPECT_EQ(settings()["yuanbaoEverLoggedIn"], true);
        EXPECT_EQ(load_settings(), settings());
        EXPECT_NE(app_log().find("元宝登录成功"), std::string::npos);
        // The log may tell of the sign-in but must not contain the cookie itself.
        EXPECT_EQ(app_log().find("sid=menu"), std::string::npos);
    }
}

TEST_F(YuanbaoCommands, AWindowThatCannotBeOpenedIsTheAnswersMessage) {
    m_shell->set_create_result(std::unexpected(std::string("no display")));
    EXPECT_EQ(yuanbao_login(sign_in_context(m_app, m_service)),
              (Json{{"message", "打不开登录窗口：no display"}, {"ok", false}}));
    EXPECT_TRUE(m_shell->events().empty());
}

TEST_F(YuanbaoCommands, AnOpenWindowIsBroughtForwardNotOpenedAgain) {
    const SignInContext context = sign_in_context(m_app, m_service);
    EXPECT_EQ(yuanbao_login(context), (Json{{"ok", true}}));
    EXPECT_EQ(yuanbao_login(context), (Json{{"ok", true}}));
    EXPECT_EQ(m_shell->window_history().size(), 1u);
    EXPECT_EQ(m_shell->focused(), std::vector<std::string>{"yuanbao"});
    // No cookie is accepted here, so closing the window is what ends the watchers.
    ASSERT_TRUE(m_shell->close_window(kLabel));
    // Both watchers end at their next look.
    ASSERT_TRUE(m_shell->wait_for_window_misses(kLabel, 2));
}

TEST_F(YuanbaoCommands, AMenuWindowTheUserClosesLeavesNothingBehind) {
    EXPECT_EQ(yuanbao_login(sign_in_context(m_app, m_service)), (Json{{"ok", true}}));
    ASSERT_TRUE(m_shell->close_window(kLabel));
    // Without this wait the checks for absence could pass before the watcher had noticed the
    // closed window.
    ASSERT_TRUE(m_shell->wait_for_window_misses(kLabel));
    EXPECT_TRUE(m_shell->events().empty());
    EXPECT_FALSE(std::filesystem::exists(settings_dir() / "settings.json"));
    EXPECT_EQ(app_log(), "");
}

struct SignOutCase {
    const char* what;
    bool window_open;
    std::optional<std::string> cookie_error;
    // Names compared as an exact list, so order counts.
    std::vector<std::string> cookies_left;
};

TEST_F(YuanbaoCommands, SignOut) {
    const SignOutCase cases[] = {
        {"with the window open: the owner's cookies go", true, std::nullopt, {"uin"}},
        {"with no window: the store outlives it, and the owner's cookies go too", false, std::nullopt, {"uin"}},
        {"cookies that cannot be read: the window still closes", true, "cannot read", {"sid", "uin", "yb"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempEnv env;
        Settings signed_in = default_settings();
        signed_in["yuanbaoCookie"] = "sid=1; uin=2";
        signed_in["yuanbaoUntil"] = "2027/1/1";
        signed_in["yuanbaoEverLoggedIn"] = true;
        std::tie(m_shell, m_app) = FakeShell::make(signed_in);
        // When cookies can be read, only uin, the one on .qq.com, stays.
        m_shell->set_cookies(kLabel, {make_cookie("sid", "1", ".tencent.com"), make_cookie("uin", "2", ".qq.com"),
                                      make_cookie("yb", "3", "yuanbao.tencent.com")});
        m_shell->set_cookie_error(kLabel, c.cookie_error);
        if (c.window_open) {
            WindowRequest window;
            window.label = kLabel;
            ASSERT_TRUE(m_app.create_window(window));
        }

        EXPECT_EQ(yuanbao_logout(sign_in_context(m_app, m_service)), (Json{{"ok", true}}));
        // Cleared so that the read below sees the store instead of the simulated failure.
        m_shell->set_cookie_error(kLabel, std::nullopt);
        std::vector<std::string> left;
        for (const auto& cookie : m_shell->cookies(kLabel)) left.push_back(cookie.name);
        EXPECT_EQ(left, c.cookies_left);
        EXPECT_TRUE(m_shell->created_windows().empty());
        EXPECT_EQ(m_shell->closed().size(), c.window_open ? 1u : 0u);

        // Only two fields are emptied; yuanbaoEverLoggedIn must stay true after sign-out.
        Settings expected = signed_in;
        expected["yuanbaoCookie"] = "";
        expected["yuanbaoUntil"] = "";
        EXPECT_EQ(settings(), expected);
        EXPECT_EQ(load_settings(), expected);
        // The bracket and newline pin the whole message, so even the cookie failure case adds
        // nothing to this line.
        EXPECT_NE(app_log().find("] 已退出元宝登录\n"), std::string::npos);
        ASSERT_EQ(event_names(*m_shell), std::vector<std::string>{"state"});
        EXPECT_EQ(m_shell->events()[0].payload["yuanbao"], (Json{{"loggedIn", false}, {"until", ""}}));
    }
}

}  // namespace
}  // namespace quillet::testing
