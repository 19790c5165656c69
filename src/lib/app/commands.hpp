#pragma once

#include <string>

#include "lib/app/start_task.hpp"
#include "lib/app/tools_tasks.hpp"
#include "lib/core/json.hpp"
#include "lib/core/shared.hpp"
#include "lib/core/shell_handle.hpp"

// The bodies of the page's commands. Each runs on a worker thread of the task
// runtime and returns the JSON object that answers the call; a failure is an
// answer with "ok": false, never a refusal.
namespace quillet::commands {

// The tasks that `start` and `update_tools` start; tests hand in their own.
using StartJob = void (*)(ShellHandle app, std::string link);
using ToolsTask = void (*)(ShellHandle app);

// The state snapshot.
Json state(Shared& shared);
// Puts `arg` on the clipboard: {"ok"} alone.
Json copy(const ShellHandle& app, const std::string& arg);
// The clipboard text trimmed of Unicode white space: {"ok", "text"}.
Json paste(const ShellHandle& app);
// Takes the first link of `arg` and starts the download job unless one runs.
Json start(const ShellHandle& app, Shared& shared, const std::string& arg, StartJob job = start_task);
// Asks a running download to stop; always {"ok": true}.
Json cancel(Shared& shared);
// Opens the log file with the system, creating an empty one first.
Json open_log(const ShellHandle& app);
// Lets the user choose the save folder and stores it: {"ok", "saveDir"}.
Json pick_folder(const ShellHandle& app, Shared& shared);
// Opens the effective save folder with the system.
Json open_folder(const ShellHandle& app, Shared& shared);
// Starts the tools update task; always {"ok": true} at once.
Json update_tools(const ShellHandle& app, ToolsTask task = update_tools_task);

}  // namespace quillet::commands
