#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// How a tool's download is packed.
enum class ArchiveKind {
    None,   // the download is the program itself, saved as `file`
    Zip,    // a ZIP archive, saved as "<file>.zip"
    TarXz,  // an xz-compressed tar archive, saved as "<file>.tar.xz"
};

// One row of the table of tools.
struct ToolSpec {
    // Folder inside the archive whose files are wanted, with its trailing "/";
    // matched at the start of an entry name or right after a "/".
    std::optional<std::string_view> zip_dir;
    // Base names to keep from `zip_dir` (besides every ".dll").
    std::optional<std::span<const std::string_view>> keep_names;
    // File in tools_dir() whose presence marks the tool as installed.
    std::string_view file;
    // The download address.
    std::string_view url;
    // Archive members to take when `zip_dir` is absent (first entry equal to
    // the name or ending with "/" and the name).
    std::span<const std::string_view> zip_members;
    // Needed only as a JavaScript runtime.
    bool js_runtime_only = false;
    // The archive format of the download; None for a single program file.
    ArchiveKind archive = ArchiveKind::None;
    // Address of the SHA-256 list that the release publishes: lines
    // "<64 hex>  <file name>". A download whose digest is not listed there for
    // `asset_name` must never become a tool file.
    std::string_view checksums_url;
    // The download's file name as the checksum list names it.
    std::string_view asset_name;
};

namespace tool_spec_lists {
inline constexpr std::array<std::string_view, 2> FFMPEG_KEEP{"ffmpeg", "ffprobe"};
inline constexpr std::array<std::string_view, 1> DENO_MEMBERS{"deno"};
}  // namespace tool_spec_lists

// Always processed in this order.
inline constexpr std::array<ToolSpec, 3> TOOL_SPECS{{
    {
        .zip_dir = std::nullopt,
        .keep_names = std::nullopt,
        .file = "yt-dlp",
        .url = "https://github.com/yt-dlp/yt-dlp/releases/latest/download/yt-dlp_linux",
        .zip_members = {},
        .js_runtime_only = false,
        .archive = ArchiveKind::None,
        .checksums_url = "https://github.com/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS",
        .asset_name = "yt-dlp_linux",
    },
    {
        .zip_dir = "bin/",
        .keep_names = tool_spec_lists::FFMPEG_KEEP,
        .file = "ffmpeg",
        .url = "https://github.com/BtbN/FFmpeg-Builds/releases/download/latest/"
               "ffmpeg-master-latest-linux64-lgpl.tar.xz",
        .zip_members = {},
        .js_runtime_only = false,
        .archive = ArchiveKind::TarXz,
        .checksums_url = "https://github.com/BtbN/FFmpeg-Builds/releases/download/latest/checksums.sha256",
        .asset_name = "ffmpeg-master-latest-linux64-lgpl.tar.xz",
    },
    {
        .zip_dir = std::nullopt,
        .keep_names = std::nullopt,
        .file = "deno",
        .url = "https://github.com/denoland/deno/releases/latest/download/deno-x86_64-unknown-linux-gnu.zip",
        .zip_members = tool_spec_lists::DENO_MEMBERS,
        .js_runtime_only = true,
        .archive = ArchiveKind::Zip,
        .checksums_url =
            "https://github.com/denoland/deno/releases/latest/download/deno-x86_64-unknown-linux-gnu.zip.sha256sum",
        .asset_name = "deno-x86_64-unknown-linux-gnu.zip",
    },
}};

// Whether the JavaScript runtime counts among the wanted tools.
enum class IncludeJs { No, Yes };

// The download target in the tools folder: `file` for a single program,
// "ffmpeg.tar.xz" / "deno.zip" for an archive.
std::string download_target_name(const ToolSpec& spec);
// The partial file of a download: the marker name with ".part" ("yt-dlp.part",
// "ffmpeg.part", "deno.part").
std::string partial_file_name(const ToolSpec& spec);

// The row's file is not a regular file in tools_dir() and the row is wanted.
bool tool_missing(const ToolSpec& spec, IncludeJs include_js);
// `file` of every missing row, in table order (creates the tools folder).
std::vector<std::string> missing_tools(IncludeJs include_js);
// The same over another table (tests point rows at loopback servers).
std::vector<std::string> missing_tools(std::span<const ToolSpec> rows, IncludeJs include_js);
// `file` with every trailing ".exe" removed (case-sensitive).
std::string tool_display_name(std::string_view file);

}  // namespace quillet
