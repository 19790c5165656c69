#pragma once

#include <string>
#include <string_view>

#include "yuanbao/login_slot.hpp"
#include "yuanbao/sign_in.hpp"

namespace quillet {

// The sign-in watchers. Each looks at the sign-in window once per interval
// (the sleep comes first), at most the timing's number of attempts: it reads
// the window's session and probes it with a parse request for `link`. An
// accepted session ends the watch: the window is closed and "yuanbao"
// {"loggedIn": true} is sent. A watcher that finds the window gone, or makes
// its last attempt, ends silently.

// A download's watcher: hands the accepted session over through `slot`,
// which it drops when it ends.
void job_login_watcher(SignInContext context, std::string link, LoginSlot slot);

// Starts `job_login_watcher` as a detached task.
void spawn_job_login_watcher(const SignInContext& context, std::string_view link, LoginSlot slot);

// The menu's watcher: stores the accepted session itself (on_login_success).
void menu_login_watcher(SignInContext context, std::string link);

}  // namespace quillet
