#include "yuanbao/yuanbao_commands.hpp"

#include "lib/core/app_log.hpp"
#include "lib/core/settings.hpp"
#include "yuanbao/cookies.hpp"
#include "yuanbao/login_window.hpp"
#include "yuanbao/watchers.hpp"

namespace quillet {

Json yuanbao_login(const SignInContext& context) {
    if (auto opened = open_login_window(context.app, context.sites); !opened) {
        return Json{{"message", opened.error()}, {"ok", false}};
    }
    // The link is only the subject of the watcher's probes.
    std::string link = context.shared->last_link.copy();
    if (link.empty()) link = context.sites.channels_sample_link;
    context.app.spawn_task(
        [context, link = std::move(link)]() mutable { menu_login_watcher(std::move(context), std::move(link)); });
    return Json{{"ok", true}};
}

Json yuanbao_logout(const SignInContext& context) {
    const ShellHandle& app = context.app;
    // The window's store outlives the window: its session goes whether or
    // not the window is open, or the next sign-in would take it back with no
    // word from the user. Cookies of the wider QQ domain stay.
    if (auto cookies = app.window_cookies(LOGIN_WINDOW_LABEL)) {
        for (const Cookie& cookie : *cookies) {
            if (owner_cookie(cookie, context.sites)) (void)app.delete_window_cookie(LOGIN_WINDOW_LABEL, cookie);
        }
    }
    if (app.get_window(LOGIN_WINDOW_LABEL)) (void)app.close_window(LOGIN_WINDOW_LABEL);
    context.shared->settings.with([](Settings& settings) {
        settings["yuanbaoCookie"] = "";
        settings["yuanbaoUntil"] = "";
        save_settings(settings);
    });
    write_log("已退出元宝登录");
    (void)app.emit_event("state", context.snapshot(*context.shared));
    return Json{{"ok", true}};
}

}  // namespace quillet
