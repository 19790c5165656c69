#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/http/http_client.hpp"
#include "lib/core/progress_sink.hpp"
#include "lib/core/shared.hpp"

namespace quillet {

// A transfer that receives nothing for this long fails.
inline constexpr std::chrono::seconds kDirectStallPeriod{60};

struct DirectDownloadOptions {
    // Gives another free name in the target's folder when something holds
    // the target's partial file name, or took the target's name while the
    // download ran; without it such a clash fails the download.
    std::function<std::filesystem::path()> another_name = {};
    std::chrono::seconds stall_period = kDirectStallPeriod;
};

// Fetches `address` with one GET (the program's user agent, then
// `extra_headers` in order) into the target's ".part" file beside it, sends
// {"phase": "download", "percent", "text"} after each chunk and finally
// gives the file the target's name, never replacing a file of that name.
// The partial file is always a new file of our own: a name that anything
// holds is never opened. An empty reply or a web page fails before anything
// is written; a write failure deletes the partial file, a read error keeps
// it. The cancel flag is looked at for every chunk and, while none comes,
// about five times a second: a cancel deletes the partial file and ends
// with "已取消". Success is the path the file got, as text.
std::expected<std::string, std::string> download_direct(std::string_view address, const std::filesystem::path& target,
                                                        const std::vector<HttpHeader>& extra_headers,
                                                        const ProgressSink& progress, const CancelFlag& cancel,
                                                        const DirectDownloadOptions& options = {});

}  // namespace quillet
