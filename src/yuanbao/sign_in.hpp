#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/outside_sites.hpp"
#include "lib/core/json.hpp"
#include "lib/core/shared.hpp"
#include "lib/core/shell_handle.hpp"

namespace quillet {

// The fixed numbers of the sign-in; tests shorten them.
struct SignInTiming {
    std::chrono::milliseconds interval{1200};  // before each look at the window
    int attempts = 300;                        // looks of one watcher
    std::chrono::milliseconds wait{360000};    // a download's wait for the hand-over
};

// What the sign-in needs from the layers around it: the shell, the one
// shared state, the outside sites of the build, and the state snapshot that
// it sends as "state" (the command layer's, which stands above it).
struct SignInContext {
    ShellHandle app;
    std::shared_ptr<Shared> shared;
    OutsideSites sites = outside_sites();
    std::function<Json(Shared&)> snapshot;
    SignInTiming timing;
};

inline constexpr std::string_view LOGIN_NOT_DONE_TEXT = "登录没完成（窗口被关掉了），再点一次下载重新登录";

// The download job's sign-in wait: the stored cookie when the service still
// accepts it; otherwise the sign-in window, a watcher and a wait for the
// session it hands over. The cookie text to use, or a failure text.
std::expected<std::string, std::string> wait_for_yuanbao_login(const SignInContext& context, std::string_view link);

}  // namespace quillet
