/*
 * Turns the sign-in window's cookies into one cookie header and a readable expiry date.
 * read_yuanbao_cookies supplies the list and the current time; yuanbao_session_from filters and
 * joins using its arguments alone. A closed window, an unreadable store and a list with no usable
 * cookie all end in the same nullopt, on which the watcher loop looks again or stops.
 */
#include "yuanbao/cookies.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>

#include "yuanbao/login_window.hpp"

namespace quillet {

namespace {

using namespace std::chrono;

// Wider than owner_cookie: QQ domain cookies join the header too, though sign-out leaves them in
// the store.
bool session_cookie(const Cookie& cookie, const OutsideSites& sites) {
    std::string_view domain = cookie_domain(cookie);
    return domain.find(sites.yuanbao_owner_domain) != std::string_view::npos ||
           domain.find(sites.qq_domain) != std::string_view::npos;
}

}  // namespace

// The view points into cookie.domain, so the cookie must outlive it.
std::string_view cookie_domain(const Cookie& cookie) {
    std::string_view domain = cookie.domain;
    if (domain.starts_with('.')) domain.remove_prefix(1);
    return domain;
}

bool owner_cookie(const Cookie& cookie, const OutsideSites& sites) {
    return cookie_domain(cookie).find(sites.yuanbao_owner_domain) != std::string_view::npos;
}

std::string until_date_text(sys_seconds instant) {
    // The last moment of year 9999 at UTC+08:00: later expiry dates, which
    // the calendar types cannot hold, read as that day.
    constexpr sys_seconds latest = sys_days{year{9999} / December / 31} + hours{15} + minutes{59} + seconds{59};
    // Clamping comes before the shift: 15:59:59 UTC plus eight hours is 23:59:59, still in year
    // 9999.
    if (instant > latest) instant = latest;
    // Shift first, then floor: 2026-03-04 16:00 UTC becomes midnight and reads 2026/3/5.
    const year_month_day date{floor<days>(instant + hours{8})};
    return fmt::format("{}/{}/{}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

std::optional<YuanbaoSession> yuanbao_session_from(const std::vector<Cookie>& cookies, const OutsideSites& sites,
                                                   system_clock::time_point now) {
    // Whole seconds compare exactly: an expiry of N seconds lies after `now`
    // exactly when it lies after the start of now's second.
    const std::int64_t now_seconds = floor<seconds>(now).time_since_epoch().count();
    std::string pairs;
    std::optional<std::int64_t> latest;
    for (const Cookie& cookie : cookies) {
        if (!session_cookie(cookie, sites) || cookie.value.empty()) continue;
        if (!pairs.empty()) pairs += "; ";
        pairs += cookie.name;
        pairs += '=';
        pairs += cookie.value;
        // A cookie with no expiry or a past one stays in the header and only leaves the date
        // alone. With now at 100, expiries 90, 300 and 200 give 300.
        if (cookie.expires_unix && *cookie.expires_unix > now_seconds) {
            latest = std::max(latest.value_or(*cookie.expires_unix), *cookie.expires_unix);
        }
    }
    // Each accepted cookie adds at least "=", so empty text means none was accepted.
    if (pairs.empty()) return std::nullopt;
    return YuanbaoSession{
        .cookie = std::move(pairs),
        .until = latest ? until_date_text(sys_seconds{seconds{*latest}}) : std::string(),
    };
}

std::optional<YuanbaoSession> read_yuanbao_cookies(const ShellHandle& app, const OutsideSites& sites) {
    if (!app.get_window(LOGIN_WINDOW_LABEL)) return std::nullopt;
    auto cookies = app.window_cookies(LOGIN_WINDOW_LABEL);
    if (!cookies) return std::nullopt;
    return yuanbao_session_from(*cookies, sites, system_clock::now());
}

}  // namespace quillet
