#pragma once

namespace quillet {

// Builds the shared state and the configuration, starts the shell and runs
// its event loop on the calling (main) thread; returns the process's exit
// code: the shell's when its last window closed, 101 when the configuration
// or the shell could not be built. Writes nothing to the app log.
int run();

}  // namespace quillet
