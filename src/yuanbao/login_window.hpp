#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/outside_sites.hpp"
#include "lib/core/shell_handle.hpp"

namespace quillet {

// The sign-in window: its label (which is also the name of the event sent
// after a sign-in), its title and the size of its page.
inline constexpr std::string_view LOGIN_WINDOW_LABEL = "yuanbao";
inline constexpr std::string_view LOGIN_WINDOW_TITLE = "登录腾讯元宝";
inline constexpr double kLoginWindowWidth = 1100;
inline constexpr double kLoginWindowHeight = 780;

// Brings the sign-in window to the front when it is open (it is not
// reloaded, moved or resized); otherwise opens it on the Yuanbao site's root
// address. A window the shell cannot make fails with "打不开登录窗口：{}".
std::expected<void, std::string> open_login_window(const ShellHandle& app, const OutsideSites& sites);

}  // namespace quillet
