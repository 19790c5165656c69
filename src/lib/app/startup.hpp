#pragma once

#include "lib/app/tools_tasks.hpp"
#include "lib/core/shell_handle.hpp"

namespace quillet {

// The set-up step: the shell calls it once on the main thread when the main
// window exists. Starts one detached task on a copy of the handle that logs
// the start line and then runs the start-up tools task (tests hand in their
// own); it waits for nothing and writes nothing itself.
void setup(const ShellHandle& app, void (*tools_task)(ShellHandle) = startup_tools_task);

}  // namespace quillet
