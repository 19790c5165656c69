#include "channels/direct_download.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <optional>

#include "lib/core/posix.hpp"
#include "lib/core/runtime.hpp"
#include "lib/core/text.hpp"
#include "lib/core/write_behind.hpp"

namespace quillet {

namespace {

constexpr std::string_view kCancelledText = "已取消";
constexpr std::string_view kFallbackProgressText = "视频";
constexpr std::string_view kEmptyBodyText = "下载失败：对方返回的内容是空的";
constexpr std::string_view kWebPageText = "下载失败：对方返回的是网页，不是视频";
// How long one wait for the body lasts before the cancel flag is looked at.
constexpr std::chrono::milliseconds kCancelLook{200};
// Names that may each be found taken by someone else in turn.
constexpr int kNameAttempts = 100;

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

// A reply that says it carries nothing, or carries a web page (a sign-in or
// error page served with a success status), holds no video.
std::optional<std::string_view> refusal(const HttpResponse& response) {
    if (response.status() == 204 || response.content_length() == 0) return kEmptyBodyText;
    const std::string type = response.header("content-type").value_or("");
    const std::string_view media = std::string_view(type).substr(0, type.find(';'));
    if (ascii_iequals(trim_ascii_space(media), "text/html")) return kWebPageText;
    return std::nullopt;
}

// The partial file, created under a name nothing else held, in the save
// folder that stays open until the end: every later step names the files
// relative to that folder.
struct PartialFile {
    UniqueFd folder;
    std::filesystem::path target;  // the video's name in the folder
    std::filesystem::path name;    // the partial file's name beside it
    UniqueFd file;

    // A failure to delete is ignored.
    void discard() {
        file.reset();
        ::unlinkat(folder.get(), name.c_str(), 0);
    }
};

std::filesystem::path partial_name(const std::filesystem::path& target) {
    return target.filename().replace_extension("part");
}

// When the partial file's name is taken (a user's file, a link, a FIFO, a
// download of the same title running at the same time), the video takes
// another free name.
std::expected<PartialFile, std::string> create_partial(const std::filesystem::path& target,
                                                       const DirectDownloadOptions& options) {
    const std::filesystem::path folder_path = target.parent_path().empty() ? "." : target.parent_path();
    // The save folder itself may be a symbolic link the user made.
    auto folder = open_file(folder_path, O_PATH | O_DIRECTORY);
    if (!folder) return std::unexpected(folder.error());
    std::filesystem::path name = target.filename();
    for (int attempt = 0;; ++attempt) {
        auto created = create_new_file_at(folder->get(), partial_name(name), 0644);
        if (created) return PartialFile{std::move(*folder), name, partial_name(name), std::move(*created)};
        if (created.error() != EEXIST || !options.another_name || attempt + 1 >= kNameAttempts)
            return std::unexpected(os_error_text(created.error()));
        name = options.another_name().filename();
    }
}

// Closes the partial file and gives it the target's name, or another free
// one when a file took that name meanwhile; never replaces a file. Returns
// the name the video got.
std::expected<std::filesystem::path, std::string> finish(PartialFile& partial, std::uint64_t written,
                                                         const DirectDownloadOptions& options) {
    // The close reports a write failure that only shows now. The data is not
    // forced to disk first: that would bind the download to the disk's speed.
    if (auto closed = partial.file.close(); !closed) {
        partial.discard();
        return std::unexpected(closed.error());
    }
    // A body of unknown length may still turn out to be empty.
    if (written == 0) {
        partial.discard();
        return std::unexpected(std::string(kEmptyBodyText));
    }
    std::filesystem::path name = partial.target;
    for (int attempt = 0;; ++attempt) {
        auto moved = rename_no_replace_at(partial.folder.get(), partial.name, partial.folder.get(), name);
        if (moved) return name;
        if (moved.error() != EEXIST || !options.another_name || attempt + 1 >= kNameAttempts)
            return std::unexpected(os_error_text(moved.error()));
        name = options.another_name().filename();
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
    if (auto refused = refusal(*response)) return std::unexpected(std::string(*refused));
    const std::uint64_t size = response->content_length().value_or(0);

    auto created = runtime.run_blocking([&] { return create_partial(target, options); });
    if (!created) return std::unexpected(created.error());
    PartialFile partial = std::move(*created);

    const std::string text = progress_text(partial.target);
    std::uint64_t written = 0;
    // Each piece is written on the blocking pool while the next one arrives;
    // its event follows once it has been written. A write failure (a full
    // disk) deletes the partial file, so that it does not go on holding the
    // space.
    WriteBehind writer(partial.file.get());
    auto count = [&](WriteBehind::Written done) -> std::expected<void, std::string> {
        if (!done) {
            runtime.run_blocking([&partial] { partial.discard(); });
            return std::unexpected(done.error());
        }
        if (!*done) return {};
        written += (*done)->size();
        progress(Json{{"phase", "download"}, {"percent", percent_of(written, size)}, {"text", text}});
        response->give_back(std::move(**done));
        return {};
    };
    for (;;) {
        auto piece = response->take_chunk_within(kCancelLook);
        // A cancel after the last chunk has been written changes nothing.
        const bool ended = piece && piece->kind == HttpResponse::Piece::Kind::End;
        if (!ended && cancel->load()) {
            (void)writer.wait();
            runtime.run_blocking([&partial] { partial.discard(); });
            return std::unexpected(std::string(kCancelledText));
        }
        if (!piece) {
            if (auto counted = count(writer.wait()); !counted) return std::unexpected(counted.error());
            return std::unexpected(piece.error());
        }
        if (piece->kind == HttpResponse::Piece::Kind::Waiting) {
            if (writer.idle())
                if (auto counted = count(writer.wait()); !counted) return std::unexpected(counted.error());
            continue;
        }
        if (piece->kind == HttpResponse::Piece::Kind::End) break;
        if (auto counted = count(writer.write(std::move(piece->data))); !counted)
            return std::unexpected(counted.error());
    }
    if (auto counted = count(writer.wait()); !counted) return std::unexpected(counted.error());

    auto placed = runtime.run_blocking([&] { return finish(partial, written, options); });
    if (!placed) return std::unexpected(placed.error());
    return path_to_text(folder / *placed);
}

}  // namespace quillet
