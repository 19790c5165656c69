/*
 * Checks that settings survive the trip between memory and settings.json, and what happens when a
 * step of it fails. Loading turns a missing, broken, oversized or too deeply nested file into the
 * defaults, while saving fills settings.tmp and moves it over the real file, with the cookie
 * sealed by a key kept in the data folder. Each test creates its TempEnv before it asks for a
 * path, since the folders are looked up at the time of the call. Most checks compare whole files
 * byte for byte, so a change of key order, indent or escaping shows up here.
 */
#include "lib/core/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "lib/core/app_folders.hpp"
#include "lib/core/json.hpp"
#include "lib/core/secret_box.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace quillet {
namespace {

using quillet::testing::read_file;

namespace fs = std::filesystem;
using testing::TempEnv;

// The temporary stream closes at the end of the statement, so the bytes are in the file when this
// returns. Existing content is truncated first, and binary mode keeps the bytes as given.
void write_all(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Worked out anew on each call instead of being kept in a constant, because the tests that loop
// over cases set up a new TempEnv in every round.
fs::path settings_file() { return settings_dir() / "settings.json"; }

// The layout of a save with nothing set: keys in sorted order, an indent of two spaces and no line
// break after the closing brace. Tests also use it to show that a dropped save left the earlier
// file as it was.
constexpr std::string_view DEFAULTS_TEXT =
    "{\n"
    "  \"saveDir\": \"\",\n"
    "  \"yuanbaoCookie\": \"\",\n"
    "  \"yuanbaoEverLoggedIn\": false,\n"
    "  \"yuanbaoUntil\": \"\"\n"
    "}";

TEST(SettingsTest, NoFileGivesDefaultsAndWritesNothing) {
    TempEnv env;
    const auto loaded = load_settings();
    EXPECT_EQ(loaded, default_settings());
    EXPECT_TRUE(fs::is_directory(settings_dir()));
    // An empty folder rules out a leftover temporary file as well as a settings file written by
    // the load.
    EXPECT_TRUE(fs::is_empty(settings_dir()));
}

TEST(SettingsTest, DefaultsAreWrittenInTheExactLayout) {
    TempEnv env;
    save_settings(load_settings());
    EXPECT_EQ(read_file(settings_file()), DEFAULTS_TEXT);
    // The temporary file was moved, not copied, so its name is gone after a save that worked.
    EXPECT_FALSE(fs::exists(settings_dir() / "settings.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(settings_file().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. Only the owner may read or
    // write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A load followed by a save need not give the input back: it gives the normal layout. Unknown keys
// are kept, missing ones are filled in from the defaults and all are sorted, also inside nested
// objects.
TEST(SettingsTest, RoundTripsFixturesByteForByte) {
    struct Case {
        const char* name;
        std::string_view file;      // what the settings file holds at start
        std::string_view expected;  // what the next save writes
    };
    const Case cases[] = {
        {"extra_nested_key",
         R"({"saveDir":"/home/u/Videos","extra":{"b":[1,{"c":null}],"a":{},"e":[]},"yuanbaoEverLoggedIn":true})",
         "{\n"
         "  \"extra\": {\n"
         "    \"a\": {},\n"
         "    \"b\": [\n"
         "      1,\n"
         "      {\n"
         "        \"c\": null\n"
         "      }\n"
         "    ],\n"
         "    \"e\": []\n"
         "  },\n"
         "  \"saveDir\": \"/home/u/Videos\",\n"
         "  \"yuanbaoCookie\": \"\",\n"
         "  \"yuanbaoEverLoggedIn\": true,\n"
         "  \"yuanbaoUntil\": \"\"\n"
         "}"},
        {"chinese_text_and_control_chars",
         "{\"saveDir\":\"/home/用户/桌面/视频\",\"yuanbaoUntil\":\"2026/3/5\",\"note\":\"tab\\there\\u0001 \\u00e9 "
         "\\/\"}",
         "{\n"
         "  \"note\": \"tab\\there\\u0001 \xC3\xA9 /\",\n"
         "  \"saveDir\": \"/home/用户/桌面/视频\",\n"
         "  \"yuanbaoCookie\": \"\",\n"
         "  \"yuanbaoEverLoggedIn\": false,\n"
         "  \"yuanbaoUntil\": \"2026/3/5\"\n"
         "}"},
        {"backslash_path", R"({"saveDir":"D:\\Videos","extra":"say \"hi\""})",
         "{\n"
         "  \"extra\": \"say \\\"hi\\\"\",\n"
         "  \"saveDir\": \"D:\\\\Videos\",\n"
         "  \"yuanbaoCookie\": \"\",\n"
         "  \"yuanbaoEverLoggedIn\": false,\n"
         "  \"yuanbaoUntil\": \"\"\n"
         "}"},
        {"repeated_key_last_wins", R"({"saveDir":"/first","saveDir":"/second"})",
         "{\n"
         "  \"saveDir\": \"/second\",\n"
         "  \"yuanbaoCookie\": \"\",\n"
         "  \"yuanbaoEverLoggedIn\": false,\n"
         "  \"yuanbaoUntil\": \"\"\n"
         "}"},
        {"trailing_json_white_space", "{\"saveDir\":\"/x\"} \r\n\t",
         "{\n"
         "  \"saveDir\": \"/x\",\n"
         "  \"yuanbaoCookie\": \"\",\n"
         "  \"yuanbaoEverLoggedIn\": false,\n"
         "  \"yuanbaoUntil\": \"\"\n"
         "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempEnv env;
        write_all(settings_file(), c.file);
        const auto loaded = load_settings();
        // Comparing the text before the save tells a wrong load or layout apart from a wrong
        // write, which only the comparison after it can show.
        EXPECT_EQ(settings_file_text(loaded), c.expected);
        save_settings(loaded);
        EXPECT_EQ(read_file(settings_file()), c.expected);
    }
    // An object without members has no line break between its braces; the same holds for the
    // nested empty object and array above.
    EXPECT_EQ(settings_file_text(Json::object()), "{}");
}

TEST(SettingsTest, BrokenFilesGiveTheDefaults) {
    // Valid JSON that is not an object counts as broken too, and so do a leading byte order mark,
    // a byte that is not UTF-8, half a surrogate pair, and the usual leniencies: a trailing comma,
    // single quotes and comments. Nothing is salvaged: the readable "/x" in many of these is given
    // up with the rest.
    const std::string_view cases[] = {
        "",
        " \n\t ",
        "[]",
        "[{\"saveDir\":\"/x\"}]",
        "5",
        "\"text\"",
        "null",
        "{\"saveDir\":\"/x\"",
        "{\"saveDir\":\"/x\"} trailing",
        "{\"saveDir\":\"/x\"}{}",
        "\xEF\xBB\xBF{\"saveDir\":\"/x\"}",
        "{\"saveDir\":\"/x\xFF\"}",
        "{\"saveDir\":\"\\ud800\"}",
        "{\"saveDir\":\"/x\",}",
        "{'saveDir':'/x'}",
        "{\"saveDir\":\"/x\"} // comment",
    };
    for (const auto bytes : cases) {
        TempEnv env;
        write_all(settings_file(), bytes);
        EXPECT_EQ(load_settings(), default_settings()) << bytes;
        // The broken file stays until the next save replaces it.
        EXPECT_EQ(read_file(settings_file()), bytes);
    }
}

// A read that fails (here a folder in the file's place) means the defaults,
// and nothing is thrown.
TEST(SettingsTest, AnUnreadableFileGivesTheDefaults) {
    TempEnv env;
    fs::create_directories(settings_file());
    EXPECT_EQ(load_settings(), default_settings());
    // Loading does not clear away what stands in the file's place.
    EXPECT_TRUE(fs::is_directory(settings_file()));
}

// A valid file of up to 4 MiB is read; one byte more makes it unreadable.
TEST(SettingsTest, AFileOverTheSizeBoundGivesTheDefaults) {
    constexpr std::size_t bound = 4 * 1024 * 1024;
    struct Case {
        std::size_t size;
        bool kept;
    };
    for (const Case c : {Case{bound, true}, Case{bound + 1, false}}) {
        TempEnv env;
        const std::string head = "{\"saveDir\":\"/x\",\"extra\":\"";
        const std::string tail = "\"}";
        // The filler brings the text to the exact size: head has 25 bytes and tail 2, so a file of
        // 4194304 bytes gets 4194277 times 'p'. Both files are valid JSON, which leaves the size
        // as the only reason to refuse one.
        const std::string text = head + std::string(c.size - head.size() - tail.size(), 'p') + tail;
        ASSERT_EQ(text.size(), c.size);
        write_all(settings_file(), text);
        const auto loaded = load_settings();
        EXPECT_EQ(setting_str(loaded, "saveDir"), c.kept ? "/x" : "") << c.size;
        EXPECT_EQ(loaded.contains("extra"), c.kept) << c.size;
    }
}

// Nesting beyond the limit makes the file unreadable, so that what is
// written back stays as small as the defaults; up to the limit it is kept.
TEST(SettingsTest, NestingDeeperThanTheLimitGivesTheDefaults) {
    // The outer object is a level of its own, so n arrays make a depth of n + 1.
    const auto nested = [](std::size_t arrays) {
        return "{\"saveDir\":\"/x\",\"extra\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    struct Case {
        std::size_t arrays;
        bool kept;
    };
    // With the object counted, kJsonDepthLimit - 1 arrays reach the limit exactly and are kept,
    // and one more goes past it. The 20000 arrays stand for a file far beyond the limit, which
    // must be refused just as calmly.
    for (const Case c : {Case{kJsonDepthLimit - 1, true}, Case{kJsonDepthLimit, false}, Case{20000, false}}) {
        TempEnv env;
        write_all(settings_file(), nested(c.arrays));
        const auto loaded = load_settings();
        EXPECT_EQ(loaded.contains("extra"), c.kept) << c.arrays;
        EXPECT_EQ(setting_str(loaded, "saveDir"), c.kept ? "/x" : "") << c.arrays;
        if (!c.kept) {
            EXPECT_TRUE(loaded == default_settings()) << c.arrays;
        }
    }
}

TEST(SettingsTest, ReadersTreatOtherTypesAsAbsent) {
    TempEnv env;
    const auto real_dir = env.root() / "videos";
    fs::create_directories(real_dir);
    const auto desktop = default_save_dir();
    struct Case {
        Json save_dir;
        fs::path expected;
    };
    // Only a string that names an existing folder is used. A number, an empty string, null and a
    // folder that is not there at the moment all lead to the default folder.
    const Case cases[] = {
        {5, desktop},
        {"", desktop},
        {nullptr, desktop},
        {(env.root() / "unplugged").string(), desktop},
        {(env.root() / "videos").string(), real_dir},
    };
    for (const auto& c : cases) {
        auto settings = default_settings();
        settings["saveDir"] = c.save_dir;
        EXPECT_EQ(save_folder(settings), c.expected) << c.save_dir;
        // The fallback is for this lookup only: the stored value stays, so a folder that comes
        // back is used again.
        EXPECT_EQ(settings["saveDir"], c.save_dir);
    }

    auto settings = default_settings();
    settings["yuanbaoCookie"] = nullptr;
    settings["yuanbaoUntil"] = "2026/3/5";
    EXPECT_EQ(setting_str(settings, "yuanbaoCookie"), "");
    EXPECT_EQ(setting_str(settings, "yuanbaoUntil"), "2026/3/5");
    EXPECT_EQ(setting_str(settings, "missing"), "");
    // A key that is missing altogether is handled like one of the wrong type.
    settings.erase("saveDir");
    EXPECT_EQ(save_folder(settings), desktop);
}

TEST(SettingsTest, RelativeSaveDirIsTakenFromTheWorkingDirectory) {
    TempEnv env;
    const auto old = fs::current_path();
    // The working directory belongs to the whole process, so it is put back at the end, before env
    // goes out of scope and for the sake of later tests.
    fs::current_path(env.root());
    fs::create_directories("rel");
    auto settings = default_settings();
    settings["saveDir"] = "rel";
    // The path comes back as it was stored, not made absolute; fs::path compares the written form,
    // so an absolute path to the same folder would not be equal.
    EXPECT_EQ(save_folder(settings), fs::path("rel"));
    fs::current_path(old);
}

TEST(SettingsTest, CookieIsStoredProtectedAndReadBackPlain) {
    TempEnv env;
    auto settings = default_settings();
    const std::string cookie = "hy_user=abc; hy_token=秘密 123";
    settings["yuanbaoCookie"] = cookie;
    save_settings(settings);
    EXPECT_EQ(settings["yuanbaoCookie"], cookie);  // the map in memory is not changed

    const auto text = read_file(settings_file());
    EXPECT_EQ(text.find("hy_user"), std::string::npos);
    EXPECT_EQ(text.find("abc"), std::string::npos);
    // Parsed straight from the file, since load_settings() would hand back the opened cookie and
    // not the sealed text.
    const auto stored = Json::parse(text)["yuanbaoCookie"].get<std::string>();
    EXPECT_TRUE(stored.starts_with(SEALED_PREFIX));

    // The save above had no key to use in this new environment and made one: 32 bytes, open to the
    // owner only, in the data folder and not beside the settings.
    const auto key_file = app_data_dir() / "secret.key";
    struct stat st {};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    EXPECT_EQ(load_settings()["yuanbaoCookie"], cookie);

    // Each save seals anew, with a fresh nonce.
    save_settings(settings);
    // The cookie is the same as before, so only the sealing can make the stored text differ.
    EXPECT_NE(Json::parse(read_file(settings_file()))["yuanbaoCookie"].get<std::string>(), stored);
    EXPECT_EQ(load_settings()["yuanbaoCookie"], cookie);
}

// A stored value without the sealed prefix is taken as it stands, and the next save seals it, so
// older files move over without a separate step.
TEST(SettingsTest, PlainCookieFromAnOlderFileIsProtectedAtTheNextSave) {
    TempEnv env;
    write_all(settings_file(), R"({"yuanbaoCookie":"old=plain"})");
    auto settings = load_settings();
    EXPECT_EQ(settings["yuanbaoCookie"], "old=plain");
    save_settings(settings);
    const auto text = read_file(settings_file());
    EXPECT_EQ(text.find("old=plain"), std::string::npos);
    EXPECT_EQ(load_settings()["yuanbaoCookie"], "old=plain");
}

// Each case saves a good file, spoils either the key on disk or the sealed text, writes the file
// back and loads it.
TEST(SettingsTest, ACookieThatCannotBeOpenedCountsAsSignedOut) {
    struct Case {
        const char* name;
        void (*spoil)(const fs::path& key_file, std::string& stored);
    };
    // The foreign key has the right length, so it fails only when the cookie is opened. The
    // altered text swaps its last character for 'A', or for 'B' if it was 'A' already, so that it
    // differs in every run.
    const Case cases[] = {
        {"other_users_key", [](const fs::path& key, std::string&) { write_all(key, std::string(32, 'k')); }},
        {"key_gone", [](const fs::path& key, std::string&) { fs::remove(key); }},
        {"altered_text",
         [](const fs::path&, std::string& stored) { stored.back() = stored.back() == 'A' ? 'B' : 'A'; }},
        {"not_base64", [](const fs::path&, std::string& stored) { stored = std::string(SEALED_PREFIX) + "!!!"; }},
        {"prefix_only", [](const fs::path&, std::string& stored) { stored = std::string(SEALED_PREFIX); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempEnv env;
        auto settings = default_settings();
        settings["yuanbaoCookie"] = "a=b";
        settings["yuanbaoUntil"] = "2026/3/5";
        save_settings(settings);
        auto file = Json::parse(read_file(settings_file()));
        auto stored = file["yuanbaoCookie"].get<std::string>();
        c.spoil(app_data_dir() / "secret.key", stored);
        file["yuanbaoCookie"] = stored;
        write_all(settings_file(), file.dump());
        const auto loaded = load_settings();
        EXPECT_EQ(loaded["yuanbaoCookie"], "");
        // Only the cookie is lost; the other settings in the file still load.
        EXPECT_EQ(loaded["yuanbaoUntil"], "2026/3/5");
    }
}

TEST(SettingsTest, ADamagedKeyFileIsReplacedAtTheNextSave) {
    TempEnv env;
    const auto key_file = app_data_dir() / "secret.key";
    write_all(key_file, "short");
    auto settings = default_settings();
    settings["yuanbaoCookie"] = "a=b";
    save_settings(settings);
    // The five bytes of "short" cannot be a key, so the save put a new one of 32 bytes in their
    // place.
    EXPECT_EQ(fs::file_size(key_file), 32u);
    EXPECT_EQ(load_settings()["yuanbaoCookie"], "a=b");
    // No temporary key file stays behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(app_data_dir())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(SettingsTest, FailedWritesAreDroppedSilently) {
    TempEnv env;
    // A folder where the settings file should be makes the move fail.
    fs::create_directories(settings_file());
    auto settings = default_settings();
    settings["saveDir"] = "/x";
    save_settings(settings);
    EXPECT_TRUE(fs::is_directory(settings_file()));
    // The temporary file was written in full before the move failed, and it is left behind.
    EXPECT_EQ(read_file(settings_dir() / "settings.tmp"), settings_file_text(settings));

    // The next save, once the obstacle is gone, overwrites the leftover.
    fs::remove(settings_file());
    // A value other than the leftover's "/x" shows that the file holds the new save and not the
    // old temporary text.
    settings["saveDir"] = "/y";
    save_settings(settings);
    EXPECT_EQ(read_file(settings_file()), settings_file_text(settings));
    EXPECT_FALSE(fs::exists(settings_dir() / "settings.tmp"));
}

// A FIFO where the temporary file goes is no file to write to: the save is
// dropped at once instead of waiting for a reader, and the settings file
// keeps its content.
TEST(SettingsTest, AFifoInPlaceOfTheTemporaryFileDropsTheSave) {
    TempEnv env;
    // Gives the settings file known content, to be compared after the dropped save.
    save_settings(default_settings());
    const auto temp = settings_dir() / "settings.tmp";
    ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
    auto settings = default_settings();
    settings["saveDir"] = "/x";
    save_settings(settings);
    EXPECT_EQ(read_file(settings_file()), DEFAULTS_TEXT);
    // The FIFO is neither removed nor replaced.
    EXPECT_TRUE(fs::is_fifo(temp));
}

// A cookie that cannot be sealed stops the whole save; it is not written in plain text, nor is the
// file written without it.
TEST(SettingsTest, ProtectionFailureKeepsThePreviousFile) {
    TempEnv env;
    save_settings(default_settings());
    // A plain file where the data folder should be leaves no place for a key.
    const auto data = env.root() / "data" / "PelkinHarbex";
    fs::remove_all(data);
    fs::create_directories(data.parent_path());
    write_all(data, "not a folder");
    // Makes sure the obstacle is in place, as the test would otherwise prove nothing about a
    // missing key.
    ASSERT_TRUE(fs::is_regular_file(data));
    auto settings = default_settings();
    settings["yuanbaoCookie"] = "secret=1";
    save_settings(settings);
    const auto text = read_file(settings_file());
    EXPECT_EQ(text, DEFAULTS_TEXT);
    EXPECT_EQ(text.find("secret=1"), std::string::npos);
}

}  // namespace
}  // namespace quillet
