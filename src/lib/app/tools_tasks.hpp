#pragma once

#include <span>

#include "downloader/tool_specs.hpp"
#include "lib/core/shell_handle.hpp"

namespace quillet {

// Fetches the tools that every download needs when one is missing, then
// stores the yt-dlp version and sends the "state" event. Runs as a task of
// its own, started once by the set-up step.
void startup_tools_task(ShellHandle app);
// Fetches yt-dlp anew (and ffmpeg when it is missing), stores the new version
// on success, reports the outcome as a "tools" notice and sends the "state"
// event. Runs as a task of its own, started by every `update_tools` call.
void update_tools_task(ShellHandle app);

// The same over another table of tools (tests serve the rows themselves).
void startup_tools_task(ShellHandle app, std::span<const ToolSpec> rows);
void update_tools_task(ShellHandle app, std::span<const ToolSpec> rows);

}  // namespace quillet
