#pragma once

#include <string>

#include "lib/shell_handle.hpp"

namespace quillet {

// The task that `start` spawns: runs the download job for `link`, sends
// exactly one "done" event and clears `Shared.busy` at its end.
void start_task(ShellHandle app, std::string link);

}  // namespace quillet
