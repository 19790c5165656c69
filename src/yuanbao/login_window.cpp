#include "yuanbao/login_window.hpp"

#include <fmt/core.h>

#include "yuanbao/parse_request.hpp"

namespace quillet {

std::expected<void, std::string> open_login_window(const ShellHandle& app, const OutsideSites& sites) {
    if (app.get_window(LOGIN_WINDOW_LABEL)) {
        (void)app.focus_window(LOGIN_WINDOW_LABEL);
        return {};
    }
    // The site is checked when the build is configured, so its root address
    // is always a valid web address.
    auto created = app.create_window(WindowRequest{
        .label = std::string(LOGIN_WINDOW_LABEL),
        .url = yuanbao_root(sites),
        .title = std::string(LOGIN_WINDOW_TITLE),
        .width = kLoginWindowWidth,
        .height = kLoginWindowHeight,
    });
    if (!created) return std::unexpected(fmt::format("打不开登录窗口：{}", created.error()));
    return {};
}

}  // namespace quillet
