#pragma once

#include "lib/shell_handle.hpp"

namespace quillet {

// Fetches the missing tools at start-up, then reads the yt-dlp version.
void startup_tools_task(ShellHandle app);
// Fetches every tool anew on the page's request, then reads the version.
void update_tools_task(ShellHandle app);

}  // namespace quillet
