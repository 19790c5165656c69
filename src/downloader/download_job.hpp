#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/shared.hpp"
#include "lib/shell_handle.hpp"

namespace quillet {

// The task that `start` spawns: runs the download job for `link`, sends
// exactly one "done" event and clears `Shared.busy` at its end.
void start_task(ShellHandle app, std::string link);

// The pipeline behind `start_task`: the missing tools, then the Channels
// route or yt-dlp (with one retry after fetching the JavaScript runtime).
// Success is the saved file's path (possibly empty); failure is the raw text
// of the step that failed.
std::expected<std::string, std::string> download_job(std::string_view link, const ShellHandle& app, Shared& shared,
                                                     const std::filesystem::path& save_folder);

}  // namespace quillet
