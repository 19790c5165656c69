/*
 * Builds the page's state object under the settings lock, so the folder and the login fields come
 * from the same moment.
 */
#include "lib/app/state_snapshot.hpp"

#include "config/app_config.hpp"
#include "downloader/tool_specs.hpp"
#include "lib/core/folder_names.hpp"
#include "lib/core/settings.hpp"
#include "lib/core/text.hpp"

namespace quillet {
Json state_snapshot(Shared& shared) {
    return shared.settings.with([&](Settings& settings) {
        std::filesystem::path folder = save_folder(settings);
        std::string folder_name = save_folder_display_name(folder);
        // The version's lock nests inside the settings lock; code that took them the other way
        // round could deadlock with this.
        std::string ytdlp = shared.ytdlp_version.copy();

        Json snapshot = Json::object();
        snapshot["version"] = std::string(kAppVersion);
        snapshot["saveDir"] = path_to_text(folder);
        snapshot["saveDirName"] = std::move(folder_name);
        snapshot["toolsReady"] = missing_tools(IncludeJs::No).empty();
        snapshot["tools"] = Json{{"ytdlp", std::move(ytdlp)}};
        // Only whether a cookie is stored goes out, not its text.
        snapshot["yuanbao"] = Json{{"loggedIn", !setting_str(settings, "yuanbaoCookie").empty()},
                                   {"until", setting_str(settings, "yuanbaoUntil")}};
        return snapshot;
    });
}

}  // namespace quillet
