#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/core/json.hpp"
#include "lib/core/shell_handle.hpp"

namespace quillet::commands {

// The log line after a successful install: "新版本 {} 已装好，重启".
std::string new_version_message(std::string_view version);

// Brings the program up to date through the shell's updater service, sending
// "update" with {"downloaded", "total"} for every piece of the package. The
// answer is {"ok", "message"}; after a successful install the program is
// restarted instead and the result is nullopt: that call is never answered.
// A restart that fails is answered with "更新失败：" and its error. One check
// at a time runs per program file; another one meanwhile is answered
// "正在检查更新，请稍候" at once.
std::optional<Json> check_update(const ShellHandle& app);

}  // namespace quillet::commands
