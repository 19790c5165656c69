#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/child_process.hpp"
#include "lib/core/line_reader.hpp"
#include "lib/core/guarded.hpp"
#include "lib/core/json.hpp"
#include "lib/core/progress_sink.hpp"
#include "lib/core/runtime.hpp"
#include "lib/core/shared.hpp"
#include "lib/core/shell_handle.hpp"

namespace quillet {

inline constexpr std::string_view YTDLP_MISSING_TEXT = "下载组件还没装好，先点菜单里的「更新下载组件」";
inline constexpr std::string_view YTDLP_CANCELLED_TEXT = "已取消";
inline constexpr std::string_view YTDLP_FAILED_TEXT = "下载失败，看看日志";
inline constexpr std::string_view YTDLP_START_FAILED_TEXT = "启动失败";

inline constexpr std::string_view YTDLP_PROGRESS_TEMPLATE =
    "download:__P__%(progress._percent_str)s|%(progress.downloaded_bytes)s|%(progress.total_bytes)s|"
    "%(progress.total_bytes_estimate)s|%(progress.speed)s|%(progress.eta)s";
inline constexpr std::string_view YTDLP_OUTPUT_TEMPLATE = "%(title).150B [%(id)s].%(ext)s";

// The yt-dlp argument list for `link` (argv[1..]). `deno` is the JavaScript
// runtime to name, when there is one. The link comes last, behind "--", so a
// link that begins with "-" is never read as an option.
std::vector<std::string> ytdlp_arguments(std::string_view link, const std::filesystem::path& save_folder,
                                         const std::filesystem::path& tools, const std::filesystem::path* deno);

// Downloads `link` into `save_folder` with tools_dir()/yt-dlp. Success is the
// saved file's path (possibly empty); failure is the text for the job.
// Blocks the calling task until yt-dlp has exited and its output has ended,
// or at most 2 seconds after the exit. The cancel flag is looked at every
// 200 ms at least, output or not; a cancel kills yt-dlp's process group.
std::expected<std::string, std::string> run_ytdlp(std::string_view link, const std::filesystem::path& save_folder,
                                                  const ProgressSink& progress, const CancelFlag& cancel);

using ErrorList = std::shared_ptr<Guarded<std::vector<std::string>>>;

// Task body: reads yt-dlp's standard error and appends the trimmed rest of
// every "ERROR:" line to `errors`, the first 100 of them; ends at the end of
// the stream or at the first read failure, and then tells `finished`.
void read_ytdlp_errors(LineReader reader, ErrorList errors, OneShotSender<bool> finished);

// A number from a yt-dlp percent text such as "  9.1%"; 0 when it does not
// parse. Every "%" is removed and white space trimmed first.
double parse_percent(std::string_view text);

}  // namespace quillet
