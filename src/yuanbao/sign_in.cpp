/*
 * Gets a download a cookie that the service accepts, blocking its caller meanwhile. The stored
 * cookie is probed first; if that fails, a watcher polls the sign-in window and passes the session
 * back over a one-shot channel.
 */
#include "yuanbao/sign_in.hpp"

#include "lib/core/runtime.hpp"
#include "lib/core/settings.hpp"
#include "yuanbao/login_slot.hpp"
#include "yuanbao/login_success.hpp"
#include "yuanbao/login_window.hpp"
#include "yuanbao/probe.hpp"
#include "yuanbao/watchers.hpp"

namespace quillet {

std::expected<std::string, std::string> wait_for_yuanbao_login(const SignInContext& context, std::string_view link) {
    std::string cookie =
        context.shared->settings.with([](Settings& settings) { return setting_str(settings, "yuanbaoCookie"); });
    if (!cookie.empty() && probe_yuanbao_login(cookie, link, context.sites)) return cookie;

    // A refused cookie stays stored until a new sign-in replaces it.
    (void)context.app.emit_event(
        "progress", Json{{"phase", "login"}, {"percent", 0}, {"text", "需要登录腾讯元宝，请在弹出的窗口里扫码登录"}});
    if (auto opened = open_login_window(context.app, context.sites); !opened) return std::unexpected(opened.error());

    auto [sender, receiver] = oneshot<YuanbaoSession>();
    // By default the watcher's 300 sleeps of 1200 ms add up to 360000 ms, the same as the wait
    // below.
    spawn_job_login_watcher(context, link, LoginSlot(std::move(sender)));
    // Ends early when the watcher gives up: it drops the sending end.
    std::expected<YuanbaoSession, RecvError> session = receiver.recv_for(context.timing.wait);
    // A timeout and a dropped sender give the same text.
    if (!session) return std::unexpected(std::string(LOGIN_NOT_DONE_TEXT));
    // Copied before the move below gives the session away.
    std::string accepted = session->cookie;
    on_login_success(context, std::move(*session));
    return accepted;
}

}  // namespace quillet
