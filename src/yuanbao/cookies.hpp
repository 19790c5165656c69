#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/outside_sites.hpp"
#include "lib/core/shell_handle.hpp"

namespace quillet {

// A signed-in Yuanbao web session as the sign-in window's cookies hold it.
struct YuanbaoSession {
    // The cookie header: "name=value" of each accepted cookie, in the order
    // the cookie store lists them, joined with "; ". Never empty.
    std::string cookie;
    // The date at UTC+08:00, "%Y/%-m/%-d", on which the latest of those
    // cookies expires; "" when none expires in the future.
    std::string until;
};

// The cookie's domain with one leading "." removed.
std::string_view cookie_domain(const Cookie& cookie);

// Whether the cookie is one of the Yuanbao owner's domain (the ones sign-out
// deletes).
bool owner_cookie(const Cookie& cookie, const OutsideSites& sites);

// The date of `instant` at UTC+08:00 written "%Y/%-m/%-d" (2026/3/5).
std::string until_date_text(std::chrono::sys_seconds instant);

// The session in a cookie list: the cookies of the owner's and the QQ
// domain that have a value; none when there is no such cookie. `now`
// decides which expiry dates still lie ahead.
std::optional<YuanbaoSession> yuanbao_session_from(const std::vector<Cookie>& cookies, const OutsideSites& sites,
                                                   std::chrono::system_clock::time_point now);

// The session in the sign-in window's cookies; none when the window is not
// open, its cookies cannot be read or hold no session.
std::optional<YuanbaoSession> read_yuanbao_cookies(const ShellHandle& app, const OutsideSites& sites);

}  // namespace quillet
