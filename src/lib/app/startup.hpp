#pragma once

#include "lib/app/tools_tasks.hpp"
#include "lib/core/shell_handle.hpp"

namespace quillet {

// The set-up step: the shell calls it once on the main thread when the main
// window exists. Logs the start line and starts the start-up tools task
// (tests hand in their own) detached on a copy of the handle; it waits for
// nothing.
void setup(const ShellHandle& app, void (*tools_task)(ShellHandle) = startup_tools_task);

}  // namespace quillet
