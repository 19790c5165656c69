#include "lib/core/folder_names.hpp"

#include <vector>

#include "lib/core/app_folders.hpp"
#include "lib/core/text.hpp"

namespace quillet {
namespace {

// The components of a path as the comparison sees them: doubled separators
// and a trailing one make no difference, and neither does a "." after the
// start; ".." stays a component of its own and is never resolved.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> parts;
    for (const auto& part : path) {
        if (part.empty()) continue;
        if (part == "." && !parts.empty()) continue;
        parts.push_back(part);
    }
    return parts;
}

}  // namespace

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    return components(a) == components(b);
}

std::string last_component_text(const std::filesystem::path& path) {
    const auto parts = components(path);
    if (parts.empty()) return {};
    const std::filesystem::path& last = parts.back();
    if (last == "." || last == ".." || last.has_root_directory() || !is_valid_utf8(last.native())) return {};
    return last.string();
}

std::string save_folder_display_name(const std::filesystem::path& folder) {
    if (same_folder(folder, default_save_dir())) return "桌面";
    return last_component_text(folder);
}

}  // namespace quillet
