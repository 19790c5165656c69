#pragma once

namespace quillet {

// Builds the shared state and the configuration, starts the shell and runs
// its event loop; returns the process's exit code.
int run();

}  // namespace quillet
