#pragma once

#include <expected>
#include <string>

#include "config/app_config.hpp"

namespace quillet {

// Builds the shared state and the configuration, starts the shell and runs
// its event loop on the calling (main) thread; returns the process's exit
// code: the shell's when its last window closed, 101 when the configuration
// or the shell could not be built. Writes nothing to the app log.
int run();

// Runs `app_context` on a thread of its own with an 8 MiB stack and waits for
// it. The error names what failed: starting the thread, or the build.
std::expected<AppConfiguration, std::string> build_configuration_on_thread(PageFiles page_files);

}  // namespace quillet
