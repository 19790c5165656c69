#include "lib/core/folder_names.hpp"

#include "lib/core/app_folders.hpp"
#include "lib/core/text.hpp"

namespace quillet {
namespace {

// The lexically normal form without a trailing separator, so that "/a/b/"
// and "/a//b" both become "/a/b"; a root stays a root.
std::filesystem::path comparable(const std::filesystem::path& path) {
    std::filesystem::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

}  // namespace

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    return comparable(a) == comparable(b);
}

std::string last_component_text(const std::filesystem::path& path) {
    std::filesystem::path normal = comparable(path);
    if (!normal.has_relative_path()) return {};
    std::string name = normal.filename().string();
    if (name == "." || name == ".." || !is_valid_utf8(name)) return {};
    return name;
}

std::string save_folder_display_name(const std::filesystem::path& folder) {
    if (same_folder(folder, default_save_dir())) return "桌面";
    return last_component_text(folder);
}

}  // namespace quillet
