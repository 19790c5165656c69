#include "yuanbao/watchers.hpp"

#include <utility>

#include "lib/core/runtime.hpp"
#include "yuanbao/login_success.hpp"
#include "yuanbao/login_window.hpp"
#include "yuanbao/probe.hpp"

namespace quillet {

namespace {

// The loop both watchers run; `accept` receives the session the service
// accepted.
template <class Accept>
void watch_login_window(const SignInContext& context, std::string_view link, Accept&& accept) {
    for (int attempt = 0; attempt < context.timing.attempts; ++attempt) {
        sleep_for(context.timing.interval);
        if (!context.app.get_window(LOGIN_WINDOW_LABEL)) return;
        std::optional<YuanbaoSession> session = read_yuanbao_cookies(context.app, context.sites);
        if (!session) continue;
        if (!probe_yuanbao_login(session->cookie, link, context.sites)) continue;
        std::forward<Accept>(accept)(std::move(*session));
        if (context.app.get_window(LOGIN_WINDOW_LABEL)) (void)context.app.close_window(LOGIN_WINDOW_LABEL);
        (void)context.app.emit_event(LOGIN_WINDOW_LABEL, Json{{"loggedIn", true}});
        return;
    }
}

}  // namespace

void job_login_watcher(SignInContext context, std::string link, LoginSlot slot) {
    watch_login_window(context, link, [&](YuanbaoSession session) { slot.hand_over(std::move(session)); });
}

void spawn_job_login_watcher(const SignInContext& context, std::string_view link, LoginSlot slot) {
    // The slot moves on into the watcher, so it is dropped the moment the
    // watcher ends, whatever the runtime does with the finished task.
    context.app.spawn_task([context, link = std::string(link), slot = std::move(slot)]() mutable {
        job_login_watcher(std::move(context), std::move(link), std::move(slot));
    });
}

void menu_login_watcher(SignInContext context, std::string link) {
    watch_login_window(context, link, [&](YuanbaoSession session) { on_login_success(context, std::move(session)); });
}

}  // namespace quillet
