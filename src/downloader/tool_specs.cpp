/*
 * Derives the file names of tool downloads and works out which tools are still to be fetched. A
 * tool counts as installed when its row's `file` is a regular file in the tools folder; nothing is
 * run and no version is compared.
 */
#include "downloader/tool_specs.hpp"

#include <filesystem>
#include <system_error>

#include "lib/core/app_folders.hpp"

namespace quillet {

std::string download_target_name(const ToolSpec& spec) {
    switch (spec.archive) {
        case ArchiveKind::Zip:
            return std::string(spec.file) + ".zip";
        case ArchiveKind::TarXz:
            return std::string(spec.file) + ".tar.xz";
        case ArchiveKind::None:
            break;
    }
    return std::string(spec.file);
}

// Built from `file`, not from the archive's name: the ffmpeg row downloads to "ffmpeg.part" though
// its target is "ffmpeg.tar.xz".
std::string partial_file_name(const ToolSpec& spec) { return std::string(spec.file) + ".part"; }

namespace {

bool wanted(const ToolSpec& spec, IncludeJs include_js) {
    return include_js == IncludeJs::Yes || !spec.js_runtime_only;
}

bool installed_in(const std::filesystem::path& dir, const ToolSpec& spec) {
    std::error_code ec;
    // An error while looking, like a folder of that name, counts as not installed and does not
    // throw.
    return std::filesystem::is_regular_file(dir / spec.file, ec);
}

}  // namespace

bool tool_missing(const ToolSpec& spec, IncludeJs include_js) {
    return wanted(spec, include_js) && !installed_in(tools_dir(), spec);
}

std::vector<std::string> missing_tools(IncludeJs include_js) { return missing_tools(TOOL_SPECS, include_js); }

std::vector<std::string> missing_tools(std::span<const ToolSpec> rows, IncludeJs include_js) {
    // Fetched once, so all rows are checked against the same folder.
    const auto dir = tools_dir();
    std::vector<std::string> missing;
    for (const auto& spec : rows)
        if (wanted(spec, include_js) && !installed_in(dir, spec)) missing.emplace_back(spec.file);
    return missing;
}

// The suffix is stripped repeatedly: "deno.exe.exe" gives "deno", and ".exe" alone gives an empty
// name.
std::string tool_display_name(std::string_view file) {
    constexpr std::string_view exe = ".exe";
    while (file.ends_with(exe)) file.remove_suffix(exe.size());
    return std::string(file);
}

}  // namespace quillet
