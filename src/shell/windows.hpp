#pragma once

#include <expected>
#include <string>

#include "shell/shell_core.hpp"

namespace quillet {

// Creates the declared main window with the program's page; main thread only.
std::expected<void, std::string> open_main_window(const ShellCorePtr& core, const WindowDeclaration& declaration);

// Creates a window on an outside address with a persistent session of its
// own (cookies in SQLite under the data folder); main thread only.
std::expected<void, std::string> open_outside_window(const ShellCorePtr& core, const WindowRequest& request);

// The network session that windows of this label use. It outlives them: a
// store that an earlier run left is opened here with no window; nullptr when
// the label never had one. Main thread only.
WebKitNetworkSession* window_session(const ShellCorePtr& core, std::string_view label);

}  // namespace quillet
