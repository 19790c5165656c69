/*
 * Checks the table of downloadable tools and the small functions that derive names and presence
 * from it. The table test pins the rows by index, and other tests rely on that order: 0 is yt-dlp,
 * 1 is ffmpeg and 2 is deno. The folder tests fill a temporary tools folder and compare what
 * missing_tools reports with what was put there. The answer comes from the disk at the moment of
 * the call, so files must be in place before it.
 */
#include "downloader/tool_specs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "lib/core/app_folders.hpp"
#include "support/temp_env.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::TempEnv;
using Names = std::vector<std::string>;

TEST(ToolSpecsTest, TableDescribesTheLinuxAssets) {
    ASSERT_EQ(TOOL_SPECS.size(), 3u);
    const auto& ytdlp = TOOL_SPECS[0];
    const auto& ffmpeg = TOOL_SPECS[1];
    const auto& deno = TOOL_SPECS[2];
    EXPECT_EQ(ytdlp.file, "yt-dlp");
    EXPECT_EQ(ytdlp.archive, ArchiveKind::None);
    EXPECT_EQ(ffmpeg.file, "ffmpeg");
    EXPECT_EQ(ffmpeg.archive, ArchiveKind::TarXz);
    EXPECT_EQ(ffmpeg.zip_dir, "bin/");
    ASSERT_TRUE(ffmpeg.keep_names.has_value());
    // Both sides are vectors, so the order of the kept names is checked as well as their presence.
    EXPECT_EQ(Names(ffmpeg.keep_names->begin(), ffmpeg.keep_names->end()), (Names{"ffmpeg", "ffprobe"}));
    EXPECT_EQ(deno.file, "deno");
    EXPECT_EQ(deno.archive, ArchiveKind::Zip);
    EXPECT_EQ(Names(deno.zip_members.begin(), deno.zip_members.end()), Names{"deno"});
    EXPECT_TRUE(deno.js_runtime_only);
    for (const auto& spec : TOOL_SPECS) {
        SCOPED_TRACE(spec.file);
        EXPECT_TRUE(spec.url.starts_with("https://github.com/"));
        EXPECT_TRUE(spec.checksums_url.starts_with("https://github.com/"));
        // The asset is the last segment of the address, as the checksum list names it.
        EXPECT_TRUE(spec.url.ends_with("/" + std::string(spec.asset_name)));
        EXPECT_FALSE(spec.file.ends_with(".exe"));
    }
    // An archive is saved under the tool's name plus a suffix for its kind, while a bare program
    // keeps its own name. The partial name is built from the tool's name alone, so ffmpeg gives
    // "ffmpeg.part" and not "ffmpeg.tar.xz.part".
    EXPECT_EQ(Names({download_target_name(ytdlp), download_target_name(ffmpeg), download_target_name(deno)}),
              (Names{"yt-dlp", "ffmpeg.tar.xz", "deno.zip"}));
    EXPECT_EQ(Names({partial_file_name(ytdlp), partial_file_name(ffmpeg), partial_file_name(deno)}),
              (Names{"yt-dlp.part", "ffmpeg.part", "deno.part"}));
}

TEST(ToolSpecsTest, MissingToolsFollowTheFolderContents) {
    struct Case {
        const char* name;
        Names files;    // regular files put into the tools folder
        Names folders;  // folders put there under a tool's name
        Names missing_without_js, missing_with_js;
    };
    const Case cases[] = {
        {"empty", {}, {}, {"yt-dlp", "ffmpeg"}, {"yt-dlp", "ffmpeg", "deno"}},
        {"deno_missing", {"yt-dlp", "ffmpeg"}, {}, {}, {"deno"}},
        {"all_present", {"yt-dlp", "ffmpeg", "deno"}, {}, {}, {}},
        {"folder_does_not_count", {"ffmpeg", "deno"}, {"yt-dlp"}, {"yt-dlp"}, {"yt-dlp"}},
        {"windows_names_do_not_count",
         {"yt-dlp.exe", "ffmpeg.exe"},
         {},
         {"yt-dlp", "ffmpeg"},
         {"yt-dlp", "ffmpeg", "deno"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new environment for each case keeps the files of one case out of the next.
        TempEnv env;
        const auto dir = env.root() / "data" / "PelkinHarbex" / "tools";
        fs::create_directories(dir);
        for (const auto& f : c.files) std::ofstream(dir / f) << "x";
        for (const auto& f : c.folders) fs::create_directories(dir / f);
        EXPECT_EQ(missing_tools(IncludeJs::No), c.missing_without_js);
        EXPECT_EQ(missing_tools(IncludeJs::Yes), c.missing_with_js);
        // The single-tool check must agree with the list: a row is missing exactly when its name
        // is in missing_with_js.
        for (const auto& spec : TOOL_SPECS) {
            const bool listed =
                std::find(c.missing_with_js.begin(), c.missing_with_js.end(), spec.file) != c.missing_with_js.end();
            EXPECT_EQ(tool_missing(spec, IncludeJs::Yes), listed) << spec.file;
        }
    }
}

TEST(ToolSpecsTest, MissingToolsCreatesTheToolsFolder) {
    TempEnv env;
    // The result does not matter here; the call is made for its side effect on a folder that does
    // not exist yet.
    missing_tools(IncludeJs::No);
    EXPECT_TRUE(fs::is_directory(env.root() / "data" / "PelkinHarbex" / "tools"));
}

TEST(ToolSpecsTest, DisplayNameDropsEveryTrailingExe) {
    struct Case {
        std::string_view file, name;
    };
    // The suffix is removed repeatedly, only at the end and only in lower case: "ffmpeg.exe.exe"
    // loses both, "a.exe.zip" loses nothing, and ".exe" becomes empty.
    const Case cases[] = {
        {"yt-dlp", "yt-dlp"}, {"yt-dlp.exe", "yt-dlp"},   {"ffmpeg.exe.exe", "ffmpeg"}, {"deno.EXE", "deno.EXE"},
        {".exe", ""},         {"a.exe.zip", "a.exe.zip"},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_display_name(c.file), c.name) << c.file;
}

}  // namespace
}  // namespace quillet
