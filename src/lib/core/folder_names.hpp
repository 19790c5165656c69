#pragma once

#include <filesystem>
#include <string>

namespace quillet {

// Whether two paths name the same folder, compared component by component
// (doubled or trailing separators make no difference; ".." is not resolved).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// The last component of `path` as text, ignoring a trailing separator; an
// empty text for a root or a name that is not valid UTF-8.
std::string last_component_text(const std::filesystem::path& path);

// How the page names a save folder: "桌面" for the default save folder,
// otherwise its last component.
std::string save_folder_display_name(const std::filesystem::path& folder);

}  // namespace quillet
