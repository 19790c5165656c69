/*
 * Checks how a Yuanbao session is made from browser cookies: which cookies count, how they are
 * joined into one text and which expiry becomes the "until" date. The first two tests work on
 * plain values and fixed moments, so the clock plays no part. The last one reads the cookies
 * through a scripted shell, where the login window has to exist first.
 */
#include "yuanbao/cookies.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/fake_shell.hpp"
#include "support/temp_env.hpp"
#include "yuanbao/login_window.hpp"
#include "yuanbao/sign_in_support.hpp"

namespace quillet {
namespace {

using namespace std::chrono;
using testing::make_cookie;

// Seconds since the epoch of a moment given at UTC+08:00.
std::int64_t at_plus8(year_month_day date, hours hour = hours{12}, minutes minute = minutes{0}) {
    // Taking off eight hours turns the local time into UTC. 00:30 on 5 December becomes 16:30 UTC
    // on 4 December, which must still be reported as 5 December.
    return duration_cast<seconds>((sys_days{date} + hour + minute - hours{8}).time_since_epoch()).count();
}

// Sets the two cookie domains by hand, so the cases do not depend on the values the build has for
// them.
OutsideSites tencent_sites() {
    OutsideSites sites = outside_sites();
    sites.yuanbao_owner_domain = "tencent.com";
    sites.qq_domain = "qq.com";
    return sites;
}

struct SessionCase {
    const char* what;
    std::vector<Cookie> cookies;
    // nullopt means that no cookie counted. That differs from a session with an empty date, whose
    // cookies count but have no expiry in the future.
    std::optional<YuanbaoSession> expected;
};

TEST(YuanbaoCookies, SessionFromTheWindowsCookies) {
    // Noon on 1 June 2026 at UTC+08:00.
    const auto now = sys_days{2026y / June / 1} + hours{4};
    const std::int64_t now_seconds = duration_cast<seconds>(now.time_since_epoch()).count();
    // Subdomains count, as ptlogin2.qq.com shows, and so does "..qq.com", but letter case matters:
    // .TENCENT.COM is left out. Values go into the text unescaped, so "=v; w" under the name a
    // gives "a==v; w". Cookies that are left out give no date either, although two of them expire
    // in 2027. An expiry equal to now is already past, and the largest 64-bit number is cut to
    // 9999/12/31 instead of overflowing.
    const SessionCase cases[] = {
        {"the latest future expiry gives the date",
         {make_cookie("a", "1", ".yuanbao.tencent.com", at_plus8(2026y / September / 30)),
          make_cookie("b", "2", ".qq.com", at_plus8(2026y / December / 5))},
         YuanbaoSession{"a=1; b=2", "2026/12/5"}},
        {"the date is the one at UTC+08:00",
         {make_cookie("a", "1", "tencent.com", at_plus8(2026y / December / 5, hours{0}, minutes{30}))},
         YuanbaoSession{"a=1", "2026/12/5"}},
        {"an expiry now or before goes into the text only",
         {make_cookie("old", "1", ".tencent.com", now_seconds - 86400), make_cookie("now", "2", ".qq.com", now_seconds),
          make_cookie("s", "3", ".qq.com")},
         YuanbaoSession{"old=1; now=2; s=3", ""}},
        {"session cookies give no date",
         {make_cookie("a", "1", ".tencent.com"), make_cookie("b", "2", "ptlogin2.qq.com")},
         YuanbaoSession{"a=1; b=2", ""}},
        {"other domains and empty values are left out, order is kept",
         {make_cookie("z", "9", ".tencent.com"), make_cookie("x", "1", ".example.com", at_plus8(2027y / January / 1)),
          make_cookie("empty", "", ".tencent.com", at_plus8(2027y / January / 2)),
          make_cookie("upper", "1", ".TENCENT.COM"), make_cookie("a", "=v; w", "..qq.com")},
         YuanbaoSession{"z=9; a==v; w", ""}},
        {"a far expiry reads as the last day the calendar holds",
         {make_cookie("a", "1", ".tencent.com", std::numeric_limits<std::int64_t>::max())},
         YuanbaoSession{"a=1", "9999/12/31"}},
        {"no cookie of the two domains", {make_cookie("x", "1", ".example.com")}, std::nullopt},
        {"only empty values", {make_cookie("a", "", ".tencent.com")}, std::nullopt},
        {"no cookies", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto session = yuanbao_session_from(c.cookies, tencent_sites(), now);
        // Has to stop the test on a mismatch, since the lines below read both optionals.
        ASSERT_EQ(session.has_value(), c.expected.has_value());
        if (!session) continue;
        EXPECT_EQ(session->cookie, c.expected->cookie);
        EXPECT_EQ(session->until, c.expected->until);
    }
}

// Midnight at UTC+08:00 is 16:00 UTC of the day before. The first two checks write that same
// moment in two ways, and the third is one minute earlier and so still 4 March.
TEST(YuanbaoCookies, UntilIsWrittenWithoutLeadingZeros) {
    EXPECT_EQ(until_date_text(sys_days{2026y / March / 5} - hours{8}), "2026/3/5");
    EXPECT_EQ(until_date_text(sys_days{2026y / March / 4} + hours{16}), "2026/3/5");
    EXPECT_EQ(until_date_text(sys_days{2026y / March / 4} + hours{15} + minutes{59}), "2026/3/4");
}

TEST(YuanbaoCookies, ReadOnlyWhileTheWindowIsOpen) {
    testing::TempEnv env;
    auto [shell, app] = testing::FakeShell::make();
    const std::vector<Cookie> cookies{make_cookie("a", "1", ".tencent.com")};
    // The cookies are there before the window is, so the refusal that follows comes from the
    // missing window and not from a lack of cookies.
    shell->set_cookies(std::string(LOGIN_WINDOW_LABEL), cookies);
    EXPECT_FALSE(read_yuanbao_cookies(app, tencent_sites()));

    WindowRequest window;
    window.label = LOGIN_WINDOW_LABEL;
    ASSERT_TRUE(app.create_window(window));
    auto session = read_yuanbao_cookies(app, tencent_sites());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->cookie, "a=1");

    // The window is still open here: a failed read gives no session either, even though the read
    // before it worked.
    shell->set_cookie_error(std::string(LOGIN_WINDOW_LABEL), "the cookies could not be read");
    EXPECT_FALSE(read_yuanbao_cookies(app, tencent_sites()));
}

}  // namespace
}  // namespace quillet
