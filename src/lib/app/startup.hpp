#pragma once

#include "lib/shell_handle.hpp"

namespace quillet {

// The set-up step: the shell calls it once on the main thread when the main
// window exists. Logs the start line and starts the start-up tools task
// detached on a copy of the handle; it waits for nothing.
void setup(const ShellHandle& app);

}  // namespace quillet
