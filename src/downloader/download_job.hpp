#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "downloader/sites.hpp"
#include "downloader/tool_specs.hpp"
#include "lib/core/progress_sink.hpp"
#include "lib/core/shared.hpp"

namespace quillet {

// The WeChat Channels route as the pipeline sees it: the saved file's path or
// a failure text. The command layer supplies it, since the route needs the
// shell (the sign-in window) and the shared state (the stored sign-in).
using ChannelsRoute = std::function<std::expected<std::string, std::string>(
    std::string_view link, const std::filesystem::path& save_folder, const ProgressSink& progress,
    const CancelFlag& cancel)>;

// One download as the command layer hands it to the pipeline.
struct DownloadRequest {
    std::string link;
    LinkKind kind;                      // classified once, when the job starts
    std::filesystem::path save_folder;  // fixed for the whole job
    ProgressSink progress;              // the "progress" events of the route
    ProgressSink tools;                 // the "tools" events of each tools fetch
    CancelFlag cancel;                  // `Shared.cancel`; only read
    std::span<const ToolSpec> tool_table = TOOL_SPECS;
    ChannelsRoute channels;
};

// The pipeline: the missing tools, then the Channels route or yt-dlp (with
// one retry after fetching the JavaScript runtime). Success is the saved
// file's path (possibly empty); failure is the raw text of the step that
// failed. It keeps no state and touches nothing of `Shared`.
std::expected<std::string, std::string> download_job(const DownloadRequest& request);

}  // namespace quillet
