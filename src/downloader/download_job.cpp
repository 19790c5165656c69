/*
 * Runs one download in order: it fetches the tools that are absent, hands over to the Channels
 * callback or yt-dlp, and repeats yt-dlp once if its error text points to the JavaScript runtime.
 */
#include "downloader/download_job.hpp"

#include <optional>

#include "downloader/tools_manager.hpp"
#include "downloader/ytdlp_runner.hpp"
#include "lib/core/app_log.hpp"

namespace quillet {

namespace {

constexpr std::string_view RETRY_LOG_TEXT = "补装 deno 后重试";

}  // namespace

std::expected<std::string, std::string> download_job(const DownloadRequest& request) {
    const IncludeJs include_js = request.kind.youtube ? IncludeJs::Yes : IncludeJs::No;
    if (!missing_tools(request.tool_table, include_js).empty()) {
        if (auto fetched = ensure_tools(request.tool_table, request.tools, std::nullopt, include_js); !fetched)
            return std::unexpected(fetched.error());
    }

    if (request.kind.channels)
        return request.channels(request.link, request.save_folder, request.progress, request.cancel);

    auto result = run_ytdlp(request.link, request.save_folder, request.progress, request.cancel);
    // A YouTube link already asked for the runtime above, so only a job that went without it gets
    // here; the second run has no further check, which keeps the retry to one.
    if (!result && include_js == IncludeJs::No && mentions_js_runtime(result.error())) {
        write_log(RETRY_LOG_TEXT);
        if (auto fetched = ensure_tools(request.tool_table, request.tools, std::nullopt, IncludeJs::Yes); !fetched)
            return std::unexpected(fetched.error());
        result = run_ytdlp(request.link, request.save_folder, request.progress, request.cancel);
    }
    return result;
}

}  // namespace quillet
