/*
 * Runs the unpacking of downloaded tool packages against prepared archives and checks which files
 * end up in the tools folder. A test copies a fixture into that folder, passes it to extract with
 * a row of the tool table, and then looks at the result, the recorded events and the names on
 * disk. A successful extraction removes the archive and a failed one leaves it, so the expected
 * folder contents differ by the archive's name. The last test checks the name-picking helpers
 * alone, with lists of entries and no files.
 */
#include "downloader/archive/tools_archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "downloader/tool_specs.hpp"
#include "lib/core/app_folders.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace quillet {
namespace {

using quillet::testing::read_file;

namespace fs = std::filesystem;
using Names = std::set<std::string>;

const fs::path kFixtures = fs::path(QUILLET_BINARY_DIR) / "fixtures" / "archives";

// Lists the folder itself without descending. Folders and leftover temporary files count too, so
// comparing the whole set also catches files that should not be there.
Names folder_names(const fs::path& dir) {
    Names names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// The ffmpeg row as a ZIP archive, which the extraction reads too; the Linux row itself
// comes as a tar.xz.
ToolSpec zip_ffmpeg_row() {
    // Changes a copy, so the shared table keeps its tar.xz kind. The bin/ folder and the kept
    // names stay those of the real row.
    ToolSpec row = TOOL_SPECS[1];
    row.archive = ArchiveKind::Zip;
    return row;
}

class ToolsArchiveTest : public ::testing::Test {
protected:
    // Puts a fixture where the tools manager saves its download.
    fs::path place(const std::string& fixture, const std::string& target) {
        // Overwriting lets the cases of one test place several fixtures under the same target
        // name.
        const fs::path path = tools / target;
        fs::copy_file(kFixtures / fixture, path, fs::copy_options::overwrite_existing);
        return path;
    }

    std::expected<void, std::string> extract(const fs::path& archive, const ToolSpec& row) {
        // Events are collected in the order they are sent, and they add up over several calls in
        // one test unless the test clears them.
        return extract_tools_zip(archive, row, [this](const Json& value) { events.push_back(value); });
    }

    // Members are initialised in the order they are declared, so the temporary environment must
    // stand before tools, whose value is looked up inside it.
    testing::TempEnv env;
    fs::path tools = tools_dir();
    std::vector<Json> events;
};

TEST_F(ToolsArchiveTest, FfmpegLayoutKeepsNamedProgramsAndLibraries) {
    const fs::path archive = place("ffmpeg-layout.zip", "ffmpeg.zip");
    auto result = extract(archive, zip_ffmpeg_row());
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dump(), R"({"percent":0,"phase":"tool","text":"正在解压组件 ffmpeg"})");
    // ffplay, the folder entry, the text file and the dotted name stay out;
    // files in folders below bin/ are candidates too.
    EXPECT_EQ(folder_names(tools), (Names{"ffmpeg", "ffprobe", "avcodec.dll", "X.DLL", "inner.dll"}));
    // The fixture's files hold their own path as text, so the contents show which entry a tool
    // came from. The second check shows that folders below bin/ are flattened:
    // "pkg/bin/sub/inner.dll" lands directly in the tools folder.
    EXPECT_EQ(read_file(tools / "ffmpeg"), "pkg/bin/ffmpeg\n");
    EXPECT_EQ(read_file(tools / "inner.dll"), "pkg/bin/sub/inner.dll\n");
    struct stat info {};
    ASSERT_EQ(::stat((tools / "ffprobe").c_str(), &info), 0);
    // The mask 07777 covers the set-id and sticky bits besides the permissions, so the mode must
    // be exactly 0755.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(ToolsArchiveTest, LinuxTarXzLayout) {
    const fs::path archive = place("ffmpeg-linux.tar.xz", "ffmpeg.tar.xz");
    auto result = extract(archive, TOOL_SPECS[1]);
    ASSERT_TRUE(result) << result.error();
    // The symbolic link named like a library is not a regular file; the UTF-8
    // name comes through whole.
    EXPECT_EQ(folder_names(tools), (Names{"ffmpeg", "ffprobe", "\u00fcn\u00ef.dll"}));
    EXPECT_EQ(read_file(tools / "ffprobe"), "ffmpeg-master-latest-linux64-lgpl/bin/ffprobe\n");
    struct stat info {};
    ASSERT_EQ(::stat((tools / "ffmpeg").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(ToolsArchiveTest, DenoMemberByName) {
    struct Case {
        const char* fixture;
        const char* contents;
    };
    // A null contents field means the expected text is read from the fixture's content folder. For
    // the nested fixture the entry "x/deno" is taken, because the first match wins even when it
    // lies in a folder.
    for (const Case& c : {Case{"deno-root.zip", "deno\n"}, Case{"deno-nested-first.zip", "x/deno\n"},
                          Case{"deflate64.zip", nullptr}, Case{"zstd.zip", nullptr}, Case{"zip64.zip", "deno\n"}}) {
        SCOPED_TRACE(c.fixture);
        const fs::path archive = place(c.fixture, "deno.zip");
        auto result = extract(archive, TOOL_SPECS[2]);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(folder_names(tools), Names{"deno"});
        const std::string expected = c.contents ? c.contents : read_file(kFixtures / "content" / "deno");
        EXPECT_EQ(read_file(tools / "deno"), expected);
        // The archive is already gone after a success, so removing the tool empties the folder for
        // the next case.
        fs::remove(tools / "deno");
    }
}

TEST_F(ToolsArchiveTest, NoCandidateIsAnEmptyPackage) {
    struct Case {
        const char* fixture;
        const char* target;
        ToolSpec row;
    };
    // These archives can be read, but none of their entries is one the row selects. That is
    // reported as an error of its own and not as a success that wrote nothing.
    const std::vector<Case> cases = {
        {"ffmpeg-capital-bin.zip", "ffmpeg.zip", zip_ffmpeg_row()},
        {"tar-capital-bin.tar.xz", "ffmpeg.tar.xz", TOOL_SPECS[1]},
        {"deno-missing.zip", "deno.zip", TOOL_SPECS[2]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const fs::path archive = place(c.fixture, c.target);
        auto result = extract(archive, c.row);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "组件包是空的");
        EXPECT_EQ(folder_names(tools), Names{c.target});
        // The failed extraction kept the archive, which would otherwise show up in the folder
        // listing of the next case.
        fs::remove(archive);
    }
}

TEST_F(ToolsArchiveTest, LaterCandidateOfTheSameNameWins) {
    const fs::path archive = place("ffmpeg-duplicate.zip", "ffmpeg.zip");
    ASSERT_TRUE(extract(archive, zip_ffmpeg_row()));
    // Both entries lead to the same file name, and the one that comes later in the archive decides
    // the contents.
    EXPECT_EQ(read_file(tools / "ffmpeg"), "second\n");
}

TEST_F(ToolsArchiveTest, ExistingToolIsEmptiedAndOverwritten) {
    // The old file is far longer than the new five bytes, so a write without emptying it first
    // would leave a tail of x characters. Its mode is narrowed as well, to show that the new tool
    // gets 0755 and does not inherit 0600.
    std::ofstream(tools / "deno") << std::string(100000, 'x');
    ::chmod((tools / "deno").c_str(), 0600);
    const fs::path archive = place("deno-root.zip", "deno.zip");
    ASSERT_TRUE(extract(archive, TOOL_SPECS[2]));
    EXPECT_EQ(read_file(tools / "deno"), "deno\n");
    struct stat info {};
    ASSERT_EQ(::stat((tools / "deno").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(ToolsArchiveTest, UnreadableArchivesFailAndStay) {
    struct Case {
        const char* fixture;
        const char* target;
        ToolSpec row;
        const char* text;
    };
    // A null text accepts whatever message the reader gives, as long as it is not empty. The last
    // case shows that the row's archive kind decides how the file is read.
    const std::vector<Case> cases = {
        {"not-a-zip.zip", "deno.zip", TOOL_SPECS[2], "Not a zip archive"},
        {"ffmpeg-linux-corrupt.tar.xz", "ffmpeg.tar.xz", TOOL_SPECS[1], nullptr},
        {"ffmpeg-bad-checksum.tar.xz", "ffmpeg.tar.xz", TOOL_SPECS[1], nullptr},
        {"not-a-zip.zip", "ffmpeg.tar.xz", TOOL_SPECS[1], nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        events.clear();
        const fs::path archive = place(c.fixture, c.target);
        auto result = extract(archive, c.row);
        ASSERT_FALSE(result);
        if (c.text) {
            EXPECT_EQ(result.error(), c.text);
        }
        EXPECT_FALSE(result.error().empty());
        EXPECT_TRUE(fs::exists(archive));
        // Progress is announced once even though the unpacking then fails.
        EXPECT_EQ(events.size(), 1u);
        // Clears whatever else is in the folder before the next case and leaves the archive, which
        // place overwrites when the name is the same.
        for (const auto& name : folder_names(tools)) {
            if (name != c.target) fs::remove(tools / name);
        }
    }
}

TEST_F(ToolsArchiveTest, MissingArchiveStillSendsTheEvent) {
    // Nothing was placed, so opening the archive fails. The event must therefore be sent before
    // the archive is opened.
    auto result = extract(tools / "deno.zip", TOOL_SPECS[2]);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["text"], "正在解压组件 deno");
}

// Members take their names only once every candidate was read whole: a
// damaged second member leaves the installed tools as they were, no
// temporary file behind, and the archive in place.
TEST_F(ToolsArchiveTest, ADamagedMemberWritesNoMember) {
    // Stands for a tool installed earlier. Its contents would change if the intact first member
    // were put in place before the second had been checked.
    std::ofstream(tools / "ffmpeg") << "old";
    const fs::path archive = place("ffmpeg-second-corrupt.zip", "ffmpeg.zip");
    auto result = extract(archive, zip_ffmpeg_row());
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
    EXPECT_EQ(read_file(tools / "ffmpeg"), "old");
    EXPECT_EQ(folder_names(tools), (Names{"ffmpeg", "ffmpeg.zip"}));
}

// A member whose name cannot be taken (a folder stands there) fails after
// the members before it took theirs; no temporary file stays behind.
TEST_F(ToolsArchiveTest, AMemberThatCannotTakeItsNameStopsTheRest) {
    // A file cannot be renamed over a folder on Linux; the attempt gives error 21. The libraries
    // of this package are absent from the folder afterwards, so the failure ends the whole run.
    fs::create_directories(tools / "ffprobe");
    const fs::path archive = place("ffmpeg-layout.zip", "ffmpeg.zip");
    auto result = extract(archive, zip_ffmpeg_row());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Is a directory (os error 21)");
    EXPECT_EQ(folder_names(tools), (Names{"ffmpeg", "ffprobe", "ffmpeg.zip"}));
    EXPECT_EQ(read_file(tools / "ffmpeg"), "pkg/bin/ffmpeg\n");
}

TEST_F(ToolsArchiveTest, NamesCannotLeaveTheToolsFolder) {
    const fs::path archive = place("traversal.zip", "ffmpeg.zip");
    auto result = extract(archive, zip_ffmpeg_row());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(folder_names(tools), (Names{"ffmpeg", "ffprobe", "evil.dll"}));
    // The contents name the entries used. Both kinds of slash separate folders, so
    // "x/bin/..\..\ffprobe" is cut down to "ffprobe" before a path is built from it.
    EXPECT_EQ(read_file(tools / "ffmpeg"), "bin/../../ffmpeg\n");
    EXPECT_EQ(read_file(tools / "ffprobe"), "x/bin/..\\..\\ffprobe\n");
    // Nothing beside the tools folder, nor at the absolute path.
    EXPECT_EQ(folder_names(tools.parent_path()), Names{"tools"});
    EXPECT_FALSE(fs::exists("/abs"));
}

// A symbolic link under a tool's name is replaced as a name; what it
// points to is never written.
TEST_F(ToolsArchiveTest, SymbolicLinkUnderAToolsNameIsNotFollowed) {
    // The target lies outside the tools folder but inside the temporary environment. Writing
    // through the link would replace "keep".
    const fs::path outside = env.root() / "outside";
    std::ofstream(outside) << "keep";
    fs::create_symlink(outside, tools / "deno");
    const fs::path archive = place("deno-root.zip", "deno.zip");
    auto result = extract(archive, TOOL_SPECS[2]);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(outside), "keep");
    EXPECT_FALSE(fs::is_symlink(tools / "deno"));
    EXPECT_EQ(read_file(tools / "deno"), "deno\n");
}

TEST_F(ToolsArchiveTest, TarMembersInListOrder) {
    // The name "third" is listed twice and the archive is expected to yield it without an error.
    // "second" exists only inside a folder, which its contents "d/second" confirm.
    static constexpr std::array<std::string_view, 4> members{"third", "second", "first", "third"};
    ToolSpec row = TOOL_SPECS[2];
    row.archive = ArchiveKind::TarXz;
    row.zip_members = members;
    const fs::path archive = place("members-order.tar.xz", "deno.tar.xz");
    auto result = extract(archive, row);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(folder_names(tools), (Names{"first", "second", "third"}));
    EXPECT_EQ(read_file(tools / "second"), "d/second\n");
    EXPECT_EQ(read_file(tools / "third"), "third\n");
}

TEST(ToolsArchiveNamesTest, CandidateHelpers) {
    // "a/" and "pkg/bin/" end in a slash and are dropped as folders. "binx/z" and "pkg/abin/w"
    // hold similar letters, but "bin/" must be a whole folder name, at the start or after a slash.
    const std::vector<std::string> entries = {"a/",         "bin/x", "pkg/bin/y", "pkg/bin/", "binx/z",
                                              "pkg/abin/w", "deno",  "x/deno",    "xdeno"};
    const std::vector<std::string> names = zip_file_names(entries);
    EXPECT_EQ(names,
              (std::vector<std::string>{"bin/x", "pkg/bin/y", "binx/z", "pkg/abin/w", "deno", "x/deno", "xdeno"}));
    EXPECT_EQ(zip_names_under_dir(names, "bin/"), (std::vector<std::string>{"bin/x", "pkg/bin/y"}));
    static constexpr std::array<std::string_view, 3> members{"deno", "nothing", "x/deno"};
    // The wanted names set the order, and "nothing" is passed over without an error. "deno" finds
    // the plain entry since it comes before "x/deno", while "xdeno" is no match because no slash
    // precedes the name.
    EXPECT_EQ(collect_zip_members(names, members), (std::vector<std::string>{"deno", "x/deno"}));
    const std::vector<std::string> nested = {"a/x/deno", "deno"};
    ASSERT_NE(find_zip_member(nested, "deno"), nullptr);
    // An exact name has no priority over a nested one; the position in the list decides.
    EXPECT_EQ(*find_zip_member(nested, "deno"), "a/x/deno");
    // The base name is what follows the last slash of either kind. A result of ".." becomes empty,
    // so it can never serve as a file name, while ".b" keeps its dot.
    for (const auto& [name, base] : std::vector<std::pair<std::string, std::string>>{
             {"a/b", "b"}, {"a\\b", "b"}, {"a/..", ""}, {"..", ""}, {"a\\", ""}, {"x", "x"}, {"a/.b", ".b"}}) {
        EXPECT_EQ(zip_base_name(name), base) << name;
    }
}

}  // namespace
}  // namespace quillet
