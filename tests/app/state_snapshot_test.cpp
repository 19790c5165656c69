/*
 * Checks the JSON that `state_snapshot` derives from the shared state and from what lies on disk:
 * version, save folder, tool readiness and sign-in. Each test gives a `Shared` its settings inside
 * a temporary environment, puts files or folders in place and compares the fields. The last test
 * covers the two path helpers behind the folder name and the folder comparison.
 */
#include "lib/app/state_snapshot.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "lib/core/app_folders.hpp"
#include "lib/core/folder_names.hpp"
#include "lib/core/settings.hpp"
#include "support/temp_env.hpp"
#include "lib/core/version.hpp"

namespace quillet::testing {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(StateSnapshot, FreshInstall) {
    TempEnv env;
    Shared shared(default_settings());
    Json expected{{"version", kAppVersion},      {"saveDir", default_save_dir().string()},
                  {"saveDirName", "桌面"},    {"toolsReady", false},
                  {"tools", {{"ytdlp", ""}}}, {"yuanbao", {{"loggedIn", false}, {"until", ""}}}};
    EXPECT_EQ(state_snapshot(shared), expected);
}

TEST(StateSnapshot, ToolsAndSignIn) {
    TempEnv env;
    Settings settings = default_settings();
    settings["yuanbaoCookie"] = "a=b";
    // With the key gone altogether the snapshot must still carry `until`, as an empty text.
    settings.erase("yuanbaoUntil");
    Shared shared(settings);
    shared.ytdlp_version.with([](std::string& v) { v = "2023.03.04"; });

    touch(tools_dir() / "yt-dlp");
    fs::create_directories(tools_dir() / "ffmpeg");  // a folder is no tool
    EXPECT_FALSE(state_snapshot(shared)["toolsReady"]);

    fs::remove(tools_dir() / "ffmpeg");
    touch(tools_dir() / "ffmpeg");  // deno is not needed for readiness
    Json snapshot = state_snapshot(shared);
    EXPECT_TRUE(snapshot["toolsReady"]);
    EXPECT_EQ(snapshot["tools"], (Json{{"ytdlp", "2023.03.04"}}));
    EXPECT_EQ(snapshot["yuanbao"], (Json{{"loggedIn", true}, {"until", ""}}));

    // Changed through the live object, so this also shows that a snapshot is computed anew and not
    // kept from the call before.
    shared.settings.with([](Settings& s) { s["yuanbaoUntil"] = "2026/12/31"; });
    EXPECT_EQ(state_snapshot(shared)["yuanbao"], (Json{{"loggedIn", true}, {"until", "2026/12/31"}}));
}

TEST(StateSnapshot, SaveFolderAndItsName) {
    TempEnv env;
    fs::path desktop = default_save_dir();
    fs::create_directories(desktop);
    fs::path videos = env.root() / "视频";
    fs::create_directories(videos);
    struct Case {
        Json save_dir;
        std::string folder;
        std::string name;
    };
    // A folder that does not exist and a value that is no text both give the default folder.
    // Trailing slashes stay in `saveDir` but not in the name: `视频//` is still called `视频`, and `/`
    // has no last component to show.
    const Case cases[] = {
        {(env.root() / "deleted").string(), desktop.string(), "桌面"},
        {desktop.string(), desktop.string(), "桌面"},
        {desktop.string() + "/", desktop.string() + "/", "桌面"},
        {(desktop.parent_path() / "." / "Desktop").string(), (desktop.parent_path() / "." / "Desktop").string(),
         "桌面"},
        {videos.string(), videos.string(), "视频"},
        {videos.string() + "//", videos.string() + "//", "视频"},
        {"/", "/", ""},
        {5, desktop.string(), "桌面"},
    };
    for (const Case& c : cases) {
        Settings settings = default_settings();
        settings["saveDir"] = c.save_dir;
        Shared shared(settings);
        Json snapshot = state_snapshot(shared);
        EXPECT_EQ(snapshot["saveDir"], c.folder) << c.save_dir;
        EXPECT_EQ(snapshot["saveDirName"], c.name) << c.save_dir;
        // The fallback is for display: the stored setting stays as it was, so the row with 5 still
        // holds 5 afterwards.
        EXPECT_EQ(shared.settings.copy()["saveDir"], c.save_dir);
    }
}

TEST(StateSnapshot, NamesThatAreNotUnicodeShowEmpty) {
    // The byte 0xff occurs nowhere in valid UTF-8, so this name cannot be put into JSON text.
    EXPECT_EQ(last_component_text(fs::path("/tmp/bad\xff")), "");
    EXPECT_EQ(last_component_text(fs::path("/tmp/好")), "好");
    EXPECT_FALSE(same_folder("/a/b", "/a/c"));
    EXPECT_FALSE(same_folder("/a/b", "/a/b/c"));
    EXPECT_TRUE(same_folder("/a//b/", "/a/b"));
    EXPECT_TRUE(same_folder("/a/./b", "/a/b"));
    // `..` is not folded away, because `/a/c` could be a symbolic link whose parent is another
    // folder.
    EXPECT_FALSE(same_folder("/a/c/../b", "/a/b"));
}

}  // namespace
}  // namespace quillet::testing
