#pragma once

#include "lib/core/json.hpp"
#include "yuanbao/sign_in.hpp"

namespace quillet {

// The menu's sign-in: opens (or brings forward) the sign-in window and
// starts a watcher that probes with the latest download's link, or the
// sample Channels link before any download. Answers {"ok": true} at once;
// {"ok": false, "message"} when the window cannot be opened.
Json yuanbao_login(const SignInContext& context);

// Signs out: deletes the sign-in window's cookies of the Yuanbao owner's
// domain, whether or not the window is open, and closes it if it is;
// empties "yuanbaoCookie" and "yuanbaoUntil", logs "已退出元宝登录" and
// sends "state". Always {"ok": true}.
Json yuanbao_logout(const SignInContext& context);

}  // namespace quillet
