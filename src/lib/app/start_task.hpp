#pragma once

#include <span>
#include <string>

#include "downloader/tool_specs.hpp"
#include "lib/core/shell_handle.hpp"

namespace quillet {

// The task that `start` spawns once it has set `Shared.busy`: logs the start,
// remembers the link, fixes the save folder, runs the download pipeline,
// logs the outcome, sends exactly one "done" and then clears `Shared.busy`.
void start_task(ShellHandle app, std::string link);
// The same over another table of tools (tests serve the rows themselves).
void start_task(ShellHandle app, std::string link, std::span<const ToolSpec> tool_table);

}  // namespace quillet
