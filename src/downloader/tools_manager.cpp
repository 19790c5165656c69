/*
 * Installs the external tools that a table of rows describes, and asks an installed one for its
 * version. ensure_tools walks the rows under a file lock, gives each needed row up to two attempts
 * of download_tool_file, and then unpacks the result if it is an archive. Within an attempt,
 * pieces go to the partial file first and then to StreamDigest, whose worker hashes them in order
 * while their emptied buffers travel back to the HTTP response. The partial file takes the
 * target's name only after its digest is found in the checksum list, so a failed attempt leaves an
 * existing target as it was.
 */
#include "downloader/tools_manager.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "downloader/http/http_client.hpp"
#include "lib/core/app_folders.hpp"
#include "lib/core/app_log.hpp"
#include "lib/core/child_process.hpp"
#include "lib/core/posix.hpp"
#include "lib/core/runtime.hpp"
#include "lib/core/text.hpp"
#include "lib/core/write_behind.hpp"

namespace quillet {

namespace {

constexpr auto kRetryPause = std::chrono::seconds(2);
// A checksum list is a few lines; anything much larger is not one.
constexpr std::size_t kChecksumListLimit = 1024 * 1024;

// 256 bits are 32 bytes. The worker checks its result against this length, and is_hex_digest
// expects twice as many characters.
constexpr std::size_t kDigestBytes = 32;

// A version probe that hangs or floods ends here and gives no version.
constexpr std::chrono::seconds kVersionTimeLimit{10};
constexpr std::size_t kVersionOutputLimit = 64 * 1024;

// Computes the SHA-256 of the downloaded pieces on a thread of the blocking
// pool while the download goes on, so that hashing does not slow the
// transfer down. At most kBacklog bytes wait for it; beyond that `add`
// waits, which bounds the memory a fast download can take. The buffers of
// hashed pieces come back through `reclaim`, so that the download can hand
// them on to the client for later pieces.
class StreamDigest {
public:
    StreamDigest() : m_state(std::make_shared<State>()) {
        // Without a thread to hash on, the digest stays empty, and the
        // download fails its check instead of waiting for ever.
        if (!TaskRuntime::global().spawn_blocking([state = m_state] { state->work(); })) m_state->give_up();
    }
    // A copy would share the same state, and the first of the two to be destroyed would close the
    // queue for the other.
    StreamDigest(const StreamDigest&) = delete;
    StreamDigest& operator=(const StreamDigest&) = delete;
    // Closes without waiting. After a failed download this is what lets the worker leave its wait;
    // the worker holds its own share of the state, so it can finish the queue after this object is
    // gone.
    ~StreamDigest() { m_state->close(); }

    void add(std::string piece) {
        std::unique_lock lock(m_state->mutex);
        // The test looks at what is queued before this piece, so a single piece larger than the
        // whole backlog is still accepted instead of waiting for ever.
        m_state->changed.wait(lock, [&] { return m_state->queued < kBacklog || m_state->done; });
        // Once the worker is done nobody would take the piece, so it is dropped.
        if (m_state->done) return;
        m_state->queued += piece.size();
        m_state->pieces.push_back(std::move(piece));
        m_state->changed.notify_all();
    }

    // The buffer of a hashed piece, emptied; nullopt when none is back yet.
    std::optional<std::string> reclaim() {
        std::lock_guard lock(m_state->mutex);
        if (m_state->hashed.empty()) return std::nullopt;
        std::string buffer = std::move(m_state->hashed.back());
        m_state->hashed.pop_back();
        return buffer;
    }

    // Lower-case hex of the digest of everything added; empty when the
    // digest could not be computed.
    std::string finish() {
        // Closing comes first: the worker sets `done` only after it has seen `closed` with an
        // empty queue, so the wait below would not end without it. No piece may be added after
        // this.
        m_state->close();
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait(lock, [&] { return m_state->done; });
        return m_state->hex;
    }

private:
    static constexpr std::size_t kBacklog = 64 * 1024 * 1024;

    // Shared by the owner and the worker. `mutex` guards every other member.
    struct State {
        std::mutex mutex;
        // Serves both sides: the worker waits here for pieces, and add and finish wait for room or
        // for the end. Hence notify_all, since waking a single waiter could pick one whose
        // condition does not hold yet.
        std::condition_variable changed;
        std::deque<std::string> pieces;
        std::vector<std::string> hashed;
        // Bytes handed over but not yet hashed, including the piece the worker has in hand.
        std::size_t queued = 0;
        bool closed = false;
        bool done = false;
        std::string hex;

        void close() {
            std::lock_guard lock(mutex);
            closed = true;
            changed.notify_all();
        }

        void give_up() {
            std::lock_guard lock(mutex);
            // Setting `done` with `hex` still empty makes finish return an empty digest at once,
            // which download_tool_file refuses.
            closed = done = true;
            changed.notify_all();
        }

        void work() {
            std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
            // A failure here or in a later update only clears `ok`. The loop goes on taking
            // pieces, so that add does not get stuck on a full backlog.
            bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
            std::unique_lock lock(mutex);
            for (;;) {
                changed.wait(lock, [&] { return closed || !pieces.empty(); });
                // The wait ended with no pieces, so the queue must be closed. Pieces queued before
                // the close are still hashed, because this test looks at the queue and not at
                // `closed`.
                if (pieces.empty()) break;
                std::string piece = std::move(pieces.front());
                pieces.pop_front();
                // Hashing runs without the lock, so the download can add pieces and reclaim
                // buffers meanwhile. The hash context needs no lock, as only this thread uses it.
                lock.unlock();
                ok = ok && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
                lock.lock();
                // The size has to be subtracted before clear() sets it to zero; otherwise `queued`
                // would never fall and add would end up waiting for ever.
                queued -= piece.size();
                piece.clear();
                hashed.push_back(std::move(piece));
                changed.notify_all();
            }
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            ok = ok && EVP_DigestFinal_ex(ctx.get(), digest, &length) == 1 && length == kDigestBytes;
            static constexpr char kHex[] = "0123456789abcdef";
            if (ok) {
                for (unsigned int i = 0; i < length; ++i) {
                    // High half first: the byte 0x3F becomes "3f". Lower case matters, because
                    // listed_digests lowers its digests and the two are compared as plain text.
                    hex += kHex[digest[i] >> 4];
                    hex += kHex[digest[i] & 0xF];
                }
            }
            // Set last and under the lock, so whoever sees `done` also sees the complete `hex`.
            done = true;
            changed.notify_all();
        }
    };

    std::shared_ptr<State> m_state;
};

// The partial file of one attempt.
struct PartialFile {
    // Opened and closed on the blocking pool through a shared pointer. WriteBehind is given only
    // the raw descriptor, so this must stay open until the last write has been waited for.
    UniqueFd fd;
};

// Accepts exactly 64 hex digits in either case. The cast to unsigned char is needed because
// isxdigit is undefined for negative values.
bool is_hex_digest(std::string_view text) {
    if (text.size() != kDigestBytes * 2) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Sends the request of one download step; a refused request and a status
// outside 2xx fail the attempt alike.
std::expected<HttpResponse, std::string> fetch(const HttpClient& client, std::string_view url) {
    auto response = client.get(std::string(url), {{"user-agent", std::string(kFileUserAgent)}});
    if (!response) return std::unexpected(fmt::format("组件下载失败：{}", response.error()));
    if (!response->success()) return std::unexpected(fmt::format("组件下载失败：对方返回 {}", response->status_text()));
    return response;
}

std::expected<std::string, std::string> fetch_checksum_list(const HttpClient& client, std::string_view url) {
    auto response = fetch(client, url);
    if (!response) return std::unexpected(response.error());
    std::string list;
    for (;;) {
        auto chunk = response->next_chunk();
        if (!chunk) return std::unexpected(chunk.error());
        // An empty chunk marks the end of the body. A read error before it discards what has
        // arrived, so a cut-off list is not used.
        if (!*chunk) return list;
        list.append(**chunk);
        if (list.size() > kChecksumListLimit) return std::unexpected(std::string("组件校验失败：校验清单过大"));
    }
}

// The builder with the bounds of a tool file; the default client when that
// cannot be built.
std::expected<HttpClient, std::string> tool_file_client(const ToolFetchLimits& limits) {
    HttpClientConfig config = http_client_builder();
    config.connect_timeout(limits.connect)
        .stall_limit(limits.stall_bytes_per_second, limits.stall_period)
        .body_limit(limits.body_limit);
    if (auto client = config.build()) return client;
    return HttpClient::default_client();
}

}  // namespace

std::vector<std::string> listed_digests(std::string_view list, std::string_view asset) {
    std::vector<std::string> named;
    std::vector<std::string> lone;
    // Counts every line that is not blank, even one without a digest. A heading followed by a bare
    // digest therefore makes two entries, and the bare digest is not accepted.
    std::size_t entries = 0;
    while (!list.empty()) {
        auto newline = list.find('\n');
        std::string_view line = list.substr(0, newline);
        // The last line may lack a newline. npos + 1 wraps to 0, so without this case the same
        // text would be read again for ever.
        list = newline == std::string_view::npos ? std::string_view() : list.substr(newline + 1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
        if (line.empty()) continue;
        ++entries;
        auto space = line.find_first_of(" \t");
        std::string_view digest = line.substr(0, space);
        if (!is_hex_digest(digest)) continue;
        if (space == std::string_view::npos) {
            lone.push_back(ascii_lower(digest));
            continue;
        }
        // The name is the whole rest of the line, so blanks inside it survive. The star is removed
        // before "./", which turns "*./tool" into "tool"; the comparison with `asset` is then
        // exact, including case.
        std::string_view name = line.substr(space);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
        if (name.starts_with('*')) name.remove_prefix(1);
        if (name.starts_with("./")) name.remove_prefix(2);
        if (name == asset) named.push_back(ascii_lower(digest));
    }
    // A digest without a name speaks for the asset only in a list of one.
    if (entries == 1 && lone.size() == 1) named.push_back(lone.front());
    return named;
}

std::expected<void, std::string> download_tool_file(const ToolSpec& row, const std::filesystem::path& target,
                                                    const ProgressSink& progress, const ToolFetchLimits& limits) {
    auto& runtime = TaskRuntime::global();
    const std::filesystem::path folder = target.parent_path();
    // The error is not looked at here: if the folder is still missing, opening the partial file
    // below fails and reports it.
    runtime.run_blocking([folder] {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
    });

    auto client = tool_file_client(limits);
    if (!client) return std::unexpected(fmt::format("组件下载失败：{}", client.error()));
    auto response = fetch(*client, row.url);
    if (!response) return std::unexpected(response.error());
    // Zero stands for an unknown length; the progress events then keep reporting 0 percent.
    const std::uint64_t length = response->content_length().value_or(0);

    // Placed in the target's own folder, so the final rename stays within one file system and
    // replaces the target in one step.
    const std::filesystem::path partial = folder / partial_file_name(row);
    auto file = std::make_shared<PartialFile>();
    auto created = runtime.run_blocking([file, partial]() -> std::expected<void, std::string> {
        // O_TRUNC drops what an earlier attempt left, so each attempt starts from byte zero.
        // O_NOFOLLOW makes the open fail if a symbolic link sits at this name.
        auto fd = open_file(partial, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
        if (!fd) return std::unexpected(fd.error());
        file->fd = std::move(*fd);
        return {};
    });
    if (!created) return created;

    const std::string text = fmt::format("正在下载组件 {}", tool_display_name(row.file));
    StreamDigest digest;
    std::uint64_t downloaded = 0;
    // Each piece is written on the blocking pool while the next one arrives,
    // then hashed on the digest's thread; its event follows the write.
    WriteBehind writer(file->fd.get());
    auto count = [&](WriteBehind::Written done) -> std::expected<void, std::string> {
        if (!done) return std::unexpected(done.error());
        // No finished piece came back with this call, so there is nothing to count or hash yet.
        if (!*done) return {};
        // The size is read before the next line moves the buffer away to the digest.
        downloaded += (*done)->size();
        digest.add(std::move(**done));
        // Rounds to one decimal: 1234 of 10000 bytes gives 123.4, rounded to 123, and so 12.3
        // percent.
        double percent = length != 0
                             ? std::round(static_cast<double>(downloaded) * 1000.0 / static_cast<double>(length)) / 10.0
                             : 0.0;
        progress(Json{{"phase", "tool"}, {"text", text}, {"percent", percent}});
        return {};
    };
    for (;;) {
        if (auto buffer = digest.reclaim()) response->give_back(std::move(*buffer));
        auto chunk = response->take_chunk();
        if (!chunk) {
            (void)writer.wait();
            return std::unexpected(chunk.error());
        }
        if (!*chunk) break;
        if (auto counted = count(writer.write(std::move(**chunk))); !counted) return counted;
    }
    // The last write is still pending when the loop ends. Without this wait its piece would be
    // missing from the digest, and its write error would go unnoticed.
    if (auto counted = count(writer.wait()); !counted) return counted;

    // A write error may show up only on close, so a failed close fails the attempt before the file
    // can be accepted.
    auto closed = runtime.run_blocking([file] { return file->fd.close(); });
    if (!closed) return closed;
    const std::string sha256 = digest.finish();

    // The download becomes a tool only when its release lists its digest.
    auto list_client = build_caller_client();
    if (!list_client) return std::unexpected(fmt::format("组件下载失败：{}", list_client.error()));
    auto list = fetch_checksum_list(*list_client, row.checksums_url);
    if (!list) return std::unexpected(list.error());
    auto listed = listed_digests(*list, row.asset_name);
    if (sha256.empty() || std::find(listed.begin(), listed.end(), sha256) == listed.end())
        return std::unexpected(fmt::format("组件校验失败：{}", tool_display_name(row.file)));

    const bool program = row.archive == ArchiveKind::None;
    return runtime.run_blocking([partial, target, program]() -> std::expected<void, std::string> {
        std::error_code ec;
        if (program) {
            // The mode is set before the rename, so a program never appears under its final name
            // without the right to execute. Archives keep the mode they were created with.
            std::filesystem::permissions(partial, std::filesystem::perms(0755), std::filesystem::perm_options::replace,
                                         ec);
            if (ec) return std::unexpected(os_error_text(ec));
        }
        std::filesystem::rename(partial, target, ec);
        if (ec) return std::unexpected(os_error_text(ec));
        return {};
    });
}

std::expected<void, std::string> ensure_tools(const ProgressSink& progress, std::optional<std::string_view> force,
                                              IncludeJs include_js) {
    return ensure_tools(TOOL_SPECS, progress, force, include_js);
}

std::expected<void, std::string> ensure_tools(std::span<const ToolSpec> rows, const ProgressSink& progress,
                                              std::optional<std::string_view> force, IncludeJs include_js) {
    // One run at a time holds the tools folder, across copies of the program too.
    const FileLock lock = FileLock::wait(tools_dir() / ".lock");
    for (const ToolSpec& row : rows) {
        const std::filesystem::path folder = tools_dir();
        std::error_code ec;
        // A failed status query also gives false, so such a row is treated as missing.
        const bool installed = std::filesystem::is_regular_file(folder / row.file, ec);
        const bool forced = force && *force == row.file;
        const bool wanted = !row.js_runtime_only || include_js == IncludeJs::Yes || forced;
        // A forced row is fetched even when installed. A row marked js_runtime_only that is
        // missing is still skipped unless include_js is Yes or `force` names it.
        if ((installed && !forced) || !wanted) continue;

        const std::string name = tool_display_name(row.file);
        write_log(fmt::format("开始下载组件：{}", name));
        const std::filesystem::path target = folder / download_target_name(row);
        std::string failure;
        bool fetched = false;
        for (int attempt = 0; attempt < 2 && !fetched; ++attempt) {
            auto done = download_tool_file(row, target, progress);
            if (done) {
                fetched = true;
                break;
            }
            failure = done.error();
            // Pauses only between the two attempts; after the second, `failure` holds the latest
            // error and is returned at once.
            if (attempt == 0) sleep_for(kRetryPause);
        }
        if (!fetched) {
            write_log(fmt::format("组件下载失败：{}", failure));
            // The first row that fails ends the run: later rows are not tried, and rows finished
            // earlier stay installed.
            return std::unexpected(failure);
        }
        if (row.archive != ArchiveKind::None) {
            // A failed unpacking is returned directly, without another download.
            if (auto unpacked = extract_tools_zip(target, row, progress); !unpacked) return unpacked;
        }
        write_log(fmt::format("组件已就绪：{}", name));
    }
    // Sent even when no row needed work, so a listener can rely on it to learn of a successful
    // end.
    progress(Json{{"phase", "tool"}, {"text", "组件已就绪"}, {"percent", 100}, {"done", true}});
    return {};
}

std::string tool_version(std::string_view file) {
    const std::filesystem::path path = tools_dir() / file;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return {};
    auto run = run_and_capture(path, {"--version"}, CaptureLimits{kVersionTimeLimit, kVersionOutputLimit});
    if (!run) return {};
    // `first` is a view into this string, so the string has to live until the result has been
    // built. For output "2.1.0\r\nmore" the result is "2.1.0".
    std::string out = to_valid_utf8(run->out);
    std::string_view first(out);
    if (auto newline = first.find('\n'); newline != std::string_view::npos) {
        first = first.substr(0, newline);
        if (first.ends_with('\r')) first.remove_suffix(1);
    }
    return trim_white_space(first);
}

}  // namespace quillet
