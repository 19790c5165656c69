#include "channels/direct_download.hpp"

#include <fcntl.h>
#include <fmt/core.h>

#include <cerrno>
#include <cmath>

#include "lib/core/posix.hpp"
#include "lib/core/runtime.hpp"
#include "lib/core/text.hpp"

namespace quillet {

namespace {

constexpr std::string_view kCancelledText = "已取消";
constexpr std::string_view kFallbackProgressText = "视频";
// How long one wait for the body lasts before the cancel flag is looked at.
constexpr std::chrono::milliseconds kCancelLook{200};
// Renames that may find their new name taken by someone else in turn.
constexpr int kRenameAttempts = 100;

std::expected<HttpClient, std::string> video_client(std::chrono::seconds stall_period) {
    // A stalled server would otherwise hold the job for ever: no time-out
    // bounds the transfer as a whole, since a large video takes long.
    auto client = http_client_builder().connect_timeout(kHttpCallerTimeout).stall_limit(1, stall_period).build();
    if (client) return client;
    return HttpClientConfig::defaults().stall_limit(1, stall_period).build();
}

std::string progress_text(const std::filesystem::path& target) {
    const std::string name = target.filename().native();
    return is_valid_utf8(name) ? name : std::string(kFallbackProgressText);
}

double percent_of(std::uint64_t written, std::uint64_t size) {
    if (size == 0) return 0.0;
    return std::round(static_cast<double>(written) * 1000.0 / static_cast<double>(size)) / 10.0;
}

std::expected<std::filesystem::path, std::string> move_into_place(const std::filesystem::path& partial,
                                                                  std::filesystem::path target,
                                                                  const DirectDownloadOptions& options) {
    for (int attempt = 0;; ++attempt) {
        auto moved = rename_no_replace(partial, target);
        if (moved) return target;
        if (moved.error() != EEXIST || !options.another_name || attempt + 1 >= kRenameAttempts)
            return std::unexpected(os_error_text(moved.error()));
        target = options.another_name();
    }
}

}  // namespace

std::expected<std::string, std::string> download_direct(std::string_view address, const std::filesystem::path& target,
                                                        const std::vector<HttpHeader>& extra_headers,
                                                        const ProgressSink& progress, const CancelFlag& cancel,
                                                        const DirectDownloadOptions& options) {
    auto& runtime = TaskRuntime::global();
    const std::filesystem::path folder = target.parent_path();
    runtime.run_blocking([&folder] {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
    });

    auto client = video_client(options.stall_period);
    if (!client) return std::unexpected(fmt::format("下载失败：{}", client.error()));
    std::vector<HttpHeader> headers{{"user-agent", std::string(kFileUserAgent)}};
    headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
    auto response = client->get(std::string(address), std::move(headers), [&cancel] { return cancel->load(); });
    if (!response && cancel->load()) return std::unexpected(std::string(kCancelledText));
    if (!response) return std::unexpected(fmt::format("下载失败：{}", response.error()));
    if (!response->success()) return std::unexpected(fmt::format("下载失败：对方返回 {}", response->status_text()));
    const std::uint64_t size = response->content_length().value_or(0);

    const std::filesystem::path partial = std::filesystem::path(target).replace_extension("part");
    auto opened = runtime.run_blocking(
        [&partial] { return open_file(partial, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644); });
    if (!opened) return std::unexpected(opened.error());
    UniqueFd fd = std::move(*opened);

    const std::string text = progress_text(target);
    std::uint64_t written = 0;
    for (;;) {
        auto piece = response->take_chunk_within(kCancelLook);
        // A cancel after the last chunk has been written changes nothing.
        const bool ended = piece && piece->kind == HttpResponse::Piece::Kind::End;
        if (!ended && cancel->load()) {
            runtime.run_blocking([&fd, &partial] {
                fd.reset();
                std::error_code ec;
                std::filesystem::remove(partial, ec);
            });
            return std::unexpected(std::string(kCancelledText));
        }
        if (!piece) return std::unexpected(piece.error());
        if (piece->kind == HttpResponse::Piece::Kind::Waiting) continue;
        if (piece->kind == HttpResponse::Piece::Kind::End) break;
        const std::string& data = piece->data;
        if (auto wrote = runtime.run_blocking([&fd, &data] { return write_all(fd.get(), data); }); !wrote)
            return std::unexpected(wrote.error());
        written += data.size();
        progress(Json{{"phase", "download"}, {"percent", percent_of(written, size)}, {"text", text}});
        response->give_back(std::move(piece->data));
    }

    // The close reports a write failure that only shows now. The data is not
    // forced to disk first: that would bind the download to the disk's speed.
    if (auto finished = runtime.run_blocking([&fd] { return fd.close(); }); !finished)
        return std::unexpected(finished.error());
    auto placed = runtime.run_blocking([&] { return move_into_place(partial, target, options); });
    if (!placed) return std::unexpected(placed.error());
    return path_to_text(*placed);
}

}  // namespace quillet
