#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/command_call.hpp"
#include "lib/core/json.hpp"
#include "lib/core/shell_handle.hpp"

namespace quillet {

// Matches the call's name byte for byte against the command table. A match
// hands the whole call to its entry as a detached task and returns true at
// once; no match returns false with the call unanswered, for the shell to
// refuse with `command_not_found_text` (lib/core/command_call.hpp).
bool dispatch_command(const ShellHandle& app, const CommandCallPtr& call);

// The names of the command table, in table order.
std::vector<std::string_view> command_names();

// The text argument "arg" of a call: the refusal text when the key is absent
// or its value is not a JSON string.
std::expected<std::string, std::string> take_arg(const CommandCall& call);

// The entries of the command table, one per command. Each takes the
// arguments its command needs, runs the body and answers the call once.
void ipc_copy(const ShellHandle& app, const CommandCallPtr& call);
void ipc_state(const ShellHandle& app, const CommandCallPtr& call);
void ipc_paste(const ShellHandle& app, const CommandCallPtr& call);
void ipc_start(const ShellHandle& app, const CommandCallPtr& call);
void ipc_cancel(const ShellHandle& app, const CommandCallPtr& call);
void ipc_open_log(const ShellHandle& app, const CommandCallPtr& call);
void ipc_pick_folder(const ShellHandle& app, const CommandCallPtr& call);
void ipc_open_folder(const ShellHandle& app, const CommandCallPtr& call);
void ipc_update_tools(const ShellHandle& app, const CommandCallPtr& call);
void ipc_check_update(const ShellHandle& app, const CommandCallPtr& call);
void ipc_yuanbao_login(const ShellHandle& app, const CommandCallPtr& call);
void ipc_yuanbao_logout(const ShellHandle& app, const CommandCallPtr& call);

}  // namespace quillet
