#pragma once

#include "yuanbao/cookies.hpp"
#include "yuanbao/sign_in.hpp"

namespace quillet {

// Stores an accepted session ("yuanbaoCookie", "yuanbaoUntil" and
// "yuanbaoEverLoggedIn" true, saved at once), logs "元宝登录成功" and sends
// the new state to the page as "state". The cookie text goes nowhere else.
void on_login_success(const SignInContext& context, YuanbaoSession session);

}  // namespace quillet
