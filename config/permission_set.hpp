#pragma once

#include <expected>
#include <string>

#include "config/app_config.hpp"

namespace quillet {

// The resolved permission set: the shell commands that the default sets of
// the shell's areas and of the dialog, opener and updater services allow, in
// the windows "main" and "yuanbao", for app-local content only. Fails when a
// window pattern is not a valid glob.
std::expected<PermissionSet, std::string> build_permission_set();

}  // namespace quillet
