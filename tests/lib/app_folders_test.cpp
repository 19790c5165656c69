/*
 * Checks where the data, log, tool, settings and save folders end up for given environment
 * variables, and which of them get created on the way. Each test starts from a TempEnv, changes
 * variables through it and only then calls the folder functions, which must follow the values set
 * at that moment. The expected paths show the starting state: HOME, XDG_DATA_HOME and
 * XDG_CONFIG_HOME point to home, data and config under env.root(). The first two tests cover
 * folders that are created; the others cover default_save_dir(), which only names one.
 */
#include "lib/core/app_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_env.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::TempEnv;

// Runs with the working directory inside the temporary folder, so that paths
// relative to "." land there; the old directory comes back afterwards.
class InDirectory {
public:
    // The initializer reads the old directory before the body changes it; the other way round the
    // new one would be saved.
    explicit InDirectory(const fs::path& dir) : m_old(fs::current_path()) { fs::current_path(dir); }
    ~InDirectory() {
        // The error_code overload keeps a failed change from throwing out of the destructor, which
        // would end the program.
        std::error_code ec;
        fs::current_path(m_old, ec);
    }

private:
    fs::path m_old;
};

void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(AppFoldersTest, FollowsTheXdgVariablesAndCreatesTheFolders) {
    TempEnv env;
    const auto data = env.root() / "data" / "PelkinHarbex";
    EXPECT_EQ(app_data_dir(), data);
    EXPECT_EQ(logs_dir(), data / "logs");
    EXPECT_EQ(tools_dir(), data / "tools");
    EXPECT_EQ(settings_dir(), env.root() / "config" / "PelkinHarbex");
    for (const auto& dir : {data / "logs", data / "tools", env.root() / "config" / "PelkinHarbex"})
        EXPECT_TRUE(fs::is_directory(dir)) << dir;

    // A folder deleted while the program runs comes back at the next call.
    fs::remove_all(data);
    // remove_all took the parent too, so this single call has to rebuild both levels, data and
    // data/tools.
    EXPECT_EQ(tools_dir(), data / "tools");
    EXPECT_TRUE(fs::is_directory(data / "tools"));
}

TEST(AppFoldersTest, FallsBackToHomeAndThenToTheWorkingDirectory) {
    struct Case {
        const char* name;
        std::optional<std::string> xdg;  // the value of both XDG base variables
        std::optional<std::string> home;
        fs::path data, settings;  // relative to the temporary root
    };
    const Case cases[] = {
        {"xdg_unset", std::nullopt, "HOME", "HOME/.local/share/PelkinHarbex", "HOME/.config/PelkinHarbex"},
        {"xdg_empty", "", "HOME", "HOME/.local/share/PelkinHarbex", "HOME/.config/PelkinHarbex"},
        {"xdg_relative", "rel/dir", "HOME", "HOME/.local/share/PelkinHarbex", "HOME/.config/PelkinHarbex"},
        {"all_unset", std::nullopt, std::nullopt, "PelkinHarbex", "PelkinHarbex"},
        {"home_not_utf8", std::nullopt, "\xFF\xFE", "PelkinHarbex", "PelkinHarbex"},
        {"xdg_not_utf8", "/tmp/\xFF", std::nullopt, "PelkinHarbex", "PelkinHarbex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempEnv env;
        // Declared after env and so destroyed before it: the working directory leaves the
        // temporary root first.
        InDirectory in(env.root());
        auto resolve = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
            if (v && *v == "HOME") return (env.root() / "HOME").string();
            return v;
        };
        env.set("HOME", resolve(c.home));
        env.set("XDG_DATA_HOME", c.xdg);
        env.set("XDG_CONFIG_HOME", c.xdg);
        // Without a usable HOME the result stays relative and keeps its dot. The all_unset case
        // expects ./PelkinHarbex, which fs::path does not count as equal to PelkinHarbex.
        const auto expect = [&](const fs::path& rel) {
            return c.home && *c.home == "HOME" ? env.root() / rel : fs::path(".") / rel;
        };
        EXPECT_EQ(app_data_dir(), expect(c.data));
        EXPECT_EQ(logs_dir(), expect(c.data) / "logs");
        EXPECT_EQ(settings_dir(), expect(c.settings));
        // Joining to the root also finds the relative results, because the working directory is
        // the root here.
        EXPECT_TRUE(fs::is_directory(env.root() / c.data / "logs"));
        EXPECT_TRUE(fs::is_directory(env.root() / c.settings));
    }
}

TEST(AppFoldersTest, DesktopComesFromTheUserDirsAndIsNeverCreated) {
    struct Case {
        const char* name;
        std::optional<std::string> env_value;
        std::optional<std::string> user_dirs;  // content of user-dirs.dirs
        std::string expected;                  // "~" stands for HOME
    };
    // An absolute or $HOME value in the variable wins over the file. Relative paths, an unclosed
    // quote and $HOMEx, where no slash follows the name, all fall back to ~/Desktop.
    const Case cases[] = {
        {"default", std::nullopt, std::nullopt, "~/Desktop"},
        {"env_absolute", "/srv/desk", "XDG_DESKTOP_DIR=\"$HOME/ignored\"\n", "/srv/desk"},
        {"env_home", "$HOME/Schreibtisch", std::nullopt, "~/Schreibtisch"},
        {"env_relative_ignored", "desk", std::nullopt, "~/Desktop"},
        {"user_dirs_home", std::nullopt, "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/dl\"\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n",
         "~/桌面"},
        {"user_dirs_absolute", std::nullopt, "  XDG_DESKTOP_DIR = \"/data/my desk/\"\n", "/data/my desk"},
        {"user_dirs_escaped", std::nullopt, "XDG_DESKTOP_DIR=\"$HOME/a\\\"b\"\n", "~/a\"b"},
        {"user_dirs_home_itself", std::nullopt, "XDG_DESKTOP_DIR=\"$HOME/\"\n", "~"},
        {"user_dirs_commented", std::nullopt, "#XDG_DESKTOP_DIR=\"$HOME/x\"\n", "~/Desktop"},
        {"user_dirs_relative", std::nullopt, "XDG_DESKTOP_DIR=\"x/y\"\n", "~/Desktop"},
        {"user_dirs_unclosed", std::nullopt, "XDG_DESKTOP_DIR=\"$HOME/x\n", "~/Desktop"},
        {"user_dirs_home_prefix_only", std::nullopt, "XDG_DESKTOP_DIR=\"$HOMEx\"\n", "~/Desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempEnv env;
        const auto home = env.root() / "home";
        env.set("XDG_DESKTOP_DIR", c.env_value);
        if (c.user_dirs) write_file(env.root() / "config" / "user-dirs.dirs", *c.user_dirs);
        // Strings are joined here because operator/ of fs::path would drop home in front of the
        // absolute "/Desktop". "~/Desktop" becomes home plus "/Desktop", and "~" alone becomes
        // home itself.
        const auto expected =
            c.expected.starts_with('~') ? fs::path(home.string() + c.expected.substr(1)) : fs::path(c.expected);
        const auto got = default_save_dir();
        EXPECT_EQ(got, expected);
        // HOME itself may exist, as in user_dirs_home_itself; every other result must still be
        // missing after the call.
        if (got != home) {
            EXPECT_FALSE(fs::exists(got));
        }
    }
}

TEST(AppFoldersTest, DesktopReadsUserDirsUnderHomeWithoutXdgConfigHome) {
    TempEnv env;
    env.set("XDG_CONFIG_HOME", std::nullopt);
    // With XDG_CONFIG_HOME unset the file is looked for in .config under HOME.
    write_file(env.root() / "home" / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    EXPECT_EQ(default_save_dir(), env.root() / "home" / "Bureau");
}

// A FIFO in place of user-dirs.dirs is no file to read: the Desktop under
// HOME stands, at once, instead of waiting for a writer.
TEST(AppFoldersTest, DesktopWithAFifoAsUserDirsIsUnderHome) {
    TempEnv env;
    const auto file = env.root() / "config" / "user-dirs.dirs";
    fs::create_directories(file.parent_path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(default_save_dir(), env.root() / "home" / "Desktop");
}

TEST(AppFoldersTest, DesktopWithoutHomeIsUnderTheWorkingDirectory) {
    TempEnv env;
    env.set("HOME", std::nullopt);
    env.set("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(default_save_dir(), fs::path(".") / "Desktop");
}

}  // namespace
}  // namespace quillet
