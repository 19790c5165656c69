#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/progress_sink.hpp"

namespace quillet {

struct ToolSpec;

// Takes the wanted members of a downloaded tools archive (ZIP, or the tar.xz
// that the row names) and writes them flat into `tools_dir()` under their
// base names, then deletes the archive. Each member is written under a
// temporary name first and takes its own only once the archive was read
// without error, so a failed or killed extraction never leaves part of a
// member under a tool's name. Blocks the calling thread; the failure text is
// meant for the user and is handed on unchanged.
std::expected<void, std::string> extract_tools_zip(const std::filesystem::path& archive, const ToolSpec& row,
                                                   const ProgressSink& progress);

// The same into a given tools folder; `extract_tools_zip` passes `tools_dir()`.
std::expected<void, std::string> extract_tools_archive_into(const std::filesystem::path& archive, const ToolSpec& row,
                                                            const std::filesystem::path& tools_folder,
                                                            const ProgressSink& progress);

// Candidate selection, on entry names in archive order.
std::vector<std::string> zip_file_names(const std::vector<std::string>& entry_names);
std::vector<std::string> zip_names_under_dir(const std::vector<std::string>& names, std::string_view dir);
std::vector<std::string> collect_zip_members(const std::vector<std::string>& names,
                                             std::span<const std::string_view> members);
const std::string* find_zip_member(const std::vector<std::string>& names, std::string_view member);

// The last component of an entry name ("/" and "\" both separate); empty when
// there is none or it is a reference to the parent folder.
std::string zip_base_name(std::string_view entry_name);

}  // namespace quillet
