/*
 * Pins down how unique_video_path turns a folder and a title into an unused .mp4 path. The first
 * test checks how titles are cleaned and cut, in a folder where nothing is taken. The other two
 * create files on disk, since it is the folder's contents that push the function from the plain
 * name to a number and, after 999, to a timestamp. The last test also measures the resulting names
 * in bytes.
 */
#include "channels/video_file_name.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::TempEnv;
using testing::write_file;

// Counts pieces, not bytes: repeat("视", 78) is 234 bytes long.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(UniqueVideoPath, NamesFromTitles) {
    TempEnv env;
    // Two limits show here. Eighty "é" are 160 bytes and stay, so the character limit decides; "视"
    // stops at 78, so bytes decide. Trimming follows the cut: 79 "a" and a space make 80
    // characters, then the space goes.
    const struct {
        std::string title;
        std::string name;
    } cases[] = {
        {"a/b:c", "a_b_c.mp4"},
        {"\\/:*?\"<>|", "_________.mp4"},
        {"a\tb\n\nc   d", "a b c d.mp4"},
        {"\x01lead\x7f\xc2\x85mid\xc2\x9ftail\x1f", "lead mid tail.mp4"},
        {"a\u3000\u00a0\u2003b\u2028\u202fc", "a b c.mp4"},
        // Format characters that reorder or hide text count as control characters.
        {"abc\u202e4pm.exe", "abc 4pm.exe.mp4"},
        {"\u200bx\u2066\u2069y\u200c\u200dz\ufeff", "x y z.mp4"},
        {"a\u202a\u202b\u202c\u202db\u2067\u2068c", "a b c.mp4"},
        {"  ..Hello.. ", "Hello.mp4"},
        {". . x . .", "x.mp4"},
        {"   ", "视频号视频.mp4"},
        {"....", "视频号视频.mp4"},
        {"\x01\x02\x1b", "视频号视频.mp4"},
        {"", "视频号视频.mp4"},
        {repeat("a", 79) + " " + repeat("b", 20), repeat("a", 79) + ".mp4"},
        {repeat("x", 79) + "." + repeat("y", 20), repeat("x", 79) + ".mp4"},
        {repeat("é", 100), repeat("é", 80) + ".mp4"},
        // Eighty Chinese characters hold 240 bytes: too many for the longest
        // of the name's forms.
        {repeat("视", 100), repeat("视", 78) + ".mp4"},
        {"con", "_con.mp4"},
        {"Con.txt", "_Con.txt.mp4"},
        {"lpt1", "_lpt1.mp4"},
        {"coM9.x.y", "_coM9.x.y.mp4"},
        {"nul.", "_nul.mp4"},
        {"AUX", "_AUX.mp4"},
        {"COM10", "COM10.mp4"},
        {"LPT0", "LPT0.mp4"},
        {"CONSOLE", "CONSOLE.mp4"},
        {"视频 标题", "视频 标题.mp4"},
    };
    // Nothing is created between calls, so titles that share a fallback name all get it without a
    // number.
    for (const auto& c : cases) EXPECT_EQ(unique_video_path(env.root(), c.title), env.root() / c.name) << c.title;
}

TEST(UniqueVideoPath, NumbersUntilTheNameIsFree) {
    TempEnv env;
    const fs::path folder = env.root() / "save";
    write_file(folder / "x.mp4", "");
    EXPECT_EQ(unique_video_path(folder, "x"), folder / "x (1).mp4");

    // A symbolic link holds its name even when it leads nowhere.
    fs::create_symlink(folder / "missing", folder / "x (1).mp4");
    // fs::exists follows links and would call this name free, so the link itself has to be looked
    // at.
    EXPECT_EQ(unique_video_path(folder, "x"), folder / "x (2).mp4");

    // So does a partial file of that name, whatever it is.
    write_file(folder / "x (2).part", "someone's");
    // "x (2).mp4" does not exist; its partial file alone rules the number out.
    EXPECT_EQ(unique_video_path(folder, "x"), folder / "x (3).mp4");

    // Starts at 2 because the plain name and number 1 are already held. Afterwards no number up to
    // 999 is left.
    for (int i = 2; i <= 999; ++i) write_file(folder / fmt::format("x ({}).mp4", i), "");
    using std::chrono::duration_cast, std::chrono::milliseconds, std::chrono::system_clock;
    // Both clock readings are cut to whole milliseconds like the stamp, so the bounds are
    // inclusive.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const std::string name = unique_video_path(folder, "x").filename().string();
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(name.starts_with("x-") && name.ends_with(".mp4")) << name;
    // Drops two leading and four trailing characters: "x-1234.mp4" has 10, so 4 digits remain.
    const long long millis = std::stoll(name.substr(2, name.size() - 6));
    EXPECT_GE(millis, before);
    EXPECT_LE(millis, after);
}

// Every name the function can give, and the partial file's name beside it,
// fits in the 255 bytes of a file name: the cut falls between characters
// and is trimmed again.
TEST(UniqueVideoPath, LongTitlesFitAFileName) {
    // A base of 234 bytes is kept (90 + 12 + 2 characters in the second case), while 77 "视", a
    // space and one emoji would make 236 and lose the emoji, then the space.
    const struct {
        std::string title;
        std::string base;
    } cases[] = {
        {repeat("😀", 100), repeat("😀", 58)},
        {repeat("风景", 30) + repeat("🌸", 12) + repeat("美", 8), repeat("风景", 30) + repeat("🌸", 12) + "美美"},
        {repeat("视", 77) + " 😀😀", repeat("视", 77)},
        {repeat("视", 77) + "..😀", repeat("视", 77)},
        {"con." + repeat("😀", 76), "_con." + repeat("😀", 57)},
    };
    for (const auto& c : cases) {
        TempEnv env;
        const fs::path folder = env.root() / "save";
        fs::create_directories(folder);
        ASSERT_EQ(unique_video_path(folder, c.title), folder / (c.base + ".mp4")) << c.title;

        // Creating the file lets the file system judge the name too, and also marks it as taken
        // for the later call.
        auto fits = [](const fs::path& path) {
            const std::string name = path.filename().string();
            write_file(path, "");
            EXPECT_LE(name.size(), 255u) << name;
            EXPECT_TRUE(fs::exists(path)) << name;
        };
        for (int i = 0; i <= 999; ++i) {
            const fs::path numbered = folder / (i == 0 ? c.base + ".mp4" : fmt::format("{} ({}).mp4", c.base, i));
            // Partial names are tried for the shortest and longest numbered forms.
            if (i == 0 || i == 999) fits(fs::path(numbered).replace_extension("part"));
            fits(numbered);
        }
        const fs::path stamped = unique_video_path(folder, c.title);
        ASSERT_TRUE(stamped.filename().string().starts_with(c.base + "-")) << stamped;
        fits(stamped);
        // The longest form: a dash, 13 digits and ".part" add 19 bytes, against 11 for "
        // (999).part".
        fits(fs::path(stamped).replace_extension("part"));
    }
}

}  // namespace
}  // namespace quillet
