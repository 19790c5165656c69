#include "yuanbao/login_success.hpp"

#include "lib/core/app_log.hpp"
#include "lib/core/settings.hpp"

namespace quillet {

void on_login_success(const SignInContext& context, YuanbaoSession session) {
    context.shared->settings.with([&](Settings& settings) {
        settings["yuanbaoCookie"] = std::move(session.cookie);
        settings["yuanbaoUntil"] = std::move(session.until);
        settings["yuanbaoEverLoggedIn"] = true;
        save_settings(settings);
    });
    write_log("元宝登录成功");
    // Built with no lock held: the snapshot takes the settings lock itself.
    (void)context.app.emit_event("state", context.snapshot(*context.shared));
}

}  // namespace quillet
