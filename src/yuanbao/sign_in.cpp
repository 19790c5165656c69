#include "yuanbao/sign_in.hpp"

#include "lib/core/settings.hpp"

namespace quillet {

// FIXME: the sign-in window and its watchers are not built yet; only a
// stored cookie gets through.
std::expected<std::string, std::string> wait_for_yuanbao_login(const SignInContext& context, std::string_view) {
    std::string cookie =
        context.shared->settings.with([](Settings& settings) { return setting_str(settings, "yuanbaoCookie"); });
    if (cookie.empty()) return std::unexpected(std::string(LOGIN_NOT_DONE_TEXT));
    return cookie;
}

}  // namespace quillet
