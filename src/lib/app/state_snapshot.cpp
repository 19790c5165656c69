#include "lib/app/state_snapshot.hpp"

#include "config/app_config.hpp"
#include "downloader/tool_specs.hpp"
#include "lib/app_folders.hpp"
#include "lib/settings.hpp"
#include "lib/text.hpp"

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

std::string folder_display_name(const std::filesystem::path& folder) {
    std::filesystem::path normal = comparable(folder);
    if (!normal.has_relative_path()) return {};
    std::string name = normal.filename().string();
    if (name == "." || name == ".." || !is_valid_utf8(name)) return {};
    return name;
}

Json state_snapshot(Shared& shared) {
    return shared.settings.with([&](Settings& settings) {
        std::filesystem::path folder = save_folder(settings);
        std::string folder_name = same_folder(folder, default_save_dir()) ? "桌面" : folder_display_name(folder);
        std::string ytdlp = shared.ytdlp_version.copy();

        Json snapshot = Json::object();
        snapshot["version"] = std::string(kAppVersion);
        snapshot["saveDir"] = path_to_text(folder);
        snapshot["saveDirName"] = std::move(folder_name);
        snapshot["toolsReady"] = missing_tools(IncludeJs::No).empty();
        snapshot["tools"] = Json{{"ytdlp", std::move(ytdlp)}};
        snapshot["yuanbao"] = Json{{"loggedIn", !setting_str(settings, "yuanbaoCookie").empty()},
                                   {"until", setting_str(settings, "yuanbaoUntil")}};
        return snapshot;
    });
}

}  // namespace quillet
