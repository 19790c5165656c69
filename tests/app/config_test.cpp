/*
 * Checks the configuration that app_context builds, and the permission rules, glob patterns and
 * version numbers that go with it. Most expectations are literal values, so a change to the window
 * size, the permissions or the version needs a matching edit here. The tests share no state: each
 * builds its own configuration or hands strings straight to the parsers. Many run through a table
 * of cases and print the case that failed.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <string>

#include "config/app_config.hpp"
#include "config/glob_pattern.hpp"
#include "config/semver.hpp"

namespace quillet::testing {
namespace {

// ASSERT_TRUE cannot be used in a function that returns a value, so a failed build is reported
// with EXPECT_TRUE and the test goes on with an empty configuration instead of reading a result
// that is not there.
AppConfiguration built() {
    auto config = app_context({});
    EXPECT_TRUE(config.has_value());
    return config ? std::move(*config) : AppConfiguration{};
}

TEST(AppConfig, IdentityAndPackage) {
    AppConfiguration config = built();
    EXPECT_EQ(config.product_name, "Quillet");
    // The one place where the version's text is written out: every other
    // test compares against the constant that the build makes of it.
    EXPECT_EQ(kAppVersion, "1.0.11");
    EXPECT_EQ(config.version, kAppVersion);
    EXPECT_EQ(config.identifier, "com.pelkin.harbex");
    EXPECT_EQ(config.page_folder, "../ui");
    EXPECT_EQ(config.bundle_icons, std::vector<std::string>{"icons/icon.ico"});
    EXPECT_TRUE(config.global_script_interface);
    EXPECT_FALSE(config.content_security_policy.has_value());
    EXPECT_EQ(config.default_window_icon, "com.pelkin.harbex");

    const PackageInfo& package = config.package;
    EXPECT_EQ(package.name, "Quillet");
    EXPECT_EQ(package.version, kAppVersion);
    // The extra parentheses keep the macro from taking the commas inside the braces as separators
    // between its own arguments.
    EXPECT_EQ((std::tuple{package.major, package.minor, package.patch}), (std::tuple{1, 0, 11}));
    EXPECT_EQ(package.pre_release, "");
    EXPECT_EQ(package.build, "");
    EXPECT_EQ(package.authors, "");
    EXPECT_EQ(package.description, "Quillet QUILLET — 一切皆可Quillet");
    EXPECT_EQ(package.package_name, "pelkin-harbex");
}

TEST(AppConfig, MainWindow) {
    AppConfiguration config = built();
    // Has to stop the test on failure, since windows[0] below would read past the end of an empty
    // list.
    ASSERT_EQ(config.windows.size(), 1u);
    const WindowDeclaration& w = config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.page, "index.html");
    EXPECT_EQ(w.title, "Quillet");
    // The window opens at 480 by 700 and may shrink to 420 by 600.
    EXPECT_EQ((std::tuple{w.width, w.height, w.min_width, w.min_height}), (std::tuple{480, 700, 420, 600}));
    EXPECT_EQ((std::tuple{w.background.r, w.background.g, w.background.b, w.background.a}),
              (std::tuple<std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t>{246, 247, 248, 255}));
    // The flags are joined into one condition, so a failure says that some flag differs but not
    // which one. The same goes for the check of the flags that must be off.
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations && w.visible && w.focus &&
                w.focusable && w.shadow && w.create_at_start && w.drag_drop && w.accelerator_keys && w.autofill &&
                w.javascript);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.always_on_bottom ||
                 w.all_workspaces || w.content_protected || w.skip_taskbar || w.incognito || w.zoom_hotkeys ||
                 w.browser_extensions || w.https_scheme || w.center);
}

TEST(AppConfig, UpdaterEntry) {
    AppConfiguration config = built();
    ASSERT_TRUE(config.services.contains("updater"));
    EXPECT_EQ(config.services.size(), 1u);
    const Json& updater = config.services["updater"];
    EXPECT_EQ(updater.size(), 2u);
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    std::string endpoint = updater["endpoints"][0];
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    EXPECT_TRUE(endpoint.ends_with("/api/update/{{target}}/{{arch}}/{{current_version}}")) << endpoint;
    EXPECT_EQ(endpoint.find('/', 8), endpoint.find("/api/update/")) << endpoint;

    std::string pubkey = updater["pubkey"];
    // Base64 turns three bytes into four characters, so 152 characters without padding hold 152 /
    // 4 * 3 = 114 bytes, the size of the buffer below.
    ASSERT_EQ(pubkey.size(), 152u);
    // sodium_init returns 0 the first time and 1 when the library is already set up; only a
    // negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    std::string file(114, '\0');
    std::size_t length = 0;
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), pubkey.data(),
                                pubkey.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    ASSERT_EQ(length, 114u);
    // The decoded text is two lines: a comment in bytes 0 to 55 with its line break at 56, then 56
    // characters of key from 57 with the final line break at 113.
    ASSERT_EQ(file[56], '\n');
    ASSERT_EQ(file[113], '\n');
    EXPECT_TRUE(file.starts_with("untrusted comment: "));
    // Leaves out the closing line break: the decoder is given no characters to ignore and no end
    // pointer, so it fails on anything that is not base64. The 56 characters become 56 / 4 * 3 =
    // 42 bytes.
    std::string key_line = file.substr(57, 56);
    unsigned char key[42];
    ASSERT_EQ(sodium_base642bin(key, sizeof key, key_line.data(), key_line.size(), nullptr, &length, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    EXPECT_EQ(length, 42u);
    EXPECT_EQ(key[0], 'E');
    EXPECT_EQ(key[1], 'd');
}

TEST(AppConfig, PageFilesAndServiceScripts) {
    const PageFile files[] = {{"index.html", "text/html; charset=utf-8", "<!doctype html>"}};
    auto config = app_context(files);
    ASSERT_TRUE(config.has_value());
    // The same address, not just equal content: the configuration refers to the caller's array,
    // which therefore has to outlive it.
    EXPECT_EQ(config->page_files.data(), files);
    EXPECT_EQ(config->page_files.size(), 1u);
    ASSERT_EQ(config->injected_scripts.size(), 3u);
    const char* services[] = {"plugin:dialog|", "plugin:opener|", "plugin:updater|"};
    // Script i must name service i, so the order dialog, opener, updater is checked too.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NE(config->injected_scripts[i].find("window.__QUILLET__"), std::string::npos);
        EXPECT_NE(config->injected_scripts[i].find(services[i]), std::string::npos);
    }
}

// "event|listen" gives "event". Without a bar, find returns npos and the whole key comes back.
std::string area_of(const std::string& key) { return key.substr(0, key.find('|')); }

TEST(PermissionSet, AllowedCommandsByArea) {
    AppConfiguration config = built();
    const auto& allowed = config.permissions.allowed();
    EXPECT_EQ(allowed.size(), 106u);
    std::map<std::string, int> counts;
    for (const auto& [key, entries] : allowed) {
        ++counts[area_of(key)];
        // Stops the test before entries[0] is read from an empty list.
        ASSERT_EQ(entries.size(), 1u) << key;
        EXPECT_EQ(entries[0].context, ContentKind::AppLocal);
        EXPECT_EQ(entries[0].window_patterns, (std::vector<std::string>{"main", "yuanbao"}));
    }
    // The twelve counts add up to the 106 checked above, so allowing one more command changes both
    // numbers.
    std::map<std::string, int> expected = {{"app", 8},   {"dialog", 3},  {"event", 4},   {"image", 5},
                                           {"menu", 22}, {"opener", 2},  {"path", 9},    {"resources", 1},
                                           {"tray", 16}, {"updater", 4}, {"webview", 4}, {"window", 28}};
    EXPECT_EQ(counts, expected);
}

TEST(PermissionSet, WindowContentAndCommand) {
    AppConfiguration config = built();
    struct Case {
        const char* command;
        const char* window;
        ContentKind content;
        bool allowed;
    };
    // Command, window and content must all fit. The yuanbao window may listen while it shows the
    // app's own content but not with outside content. Window names are compared whole and by case,
    // so "Main" and "main2" are refused, and a command without its area, such as "listen", is
    // unknown.
    const Case cases[] = {
        {"event|listen", "main", ContentKind::AppLocal, true},
        {"event|unlisten", "main", ContentKind::AppLocal, true},
        {"event|listen", "yuanbao", ContentKind::AppLocal, true},
        {"event|listen", "yuanbao", ContentKind::Outside, false},
        {"event|listen", "main", ContentKind::Outside, false},
        {"event|listen", "other", ContentKind::AppLocal, false},
        {"event|listen", "Main", ContentKind::AppLocal, false},
        {"event|listen", "main2", ContentKind::AppLocal, false},
        {"opener|open_url", "main", ContentKind::AppLocal, true},
        {"opener|open_path", "main", ContentKind::AppLocal, false},
        {"window|toggle_maximize", "main", ContentKind::AppLocal, true},
        {"window|set_title", "main", ContentKind::AppLocal, false},
        {"window|set_size", "main", ContentKind::AppLocal, false},
        {"window|set_position", "main", ContentKind::AppLocal, false},
        {"window|close", "main", ContentKind::AppLocal, false},
        {"listen", "main", ContentKind::AppLocal, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(config.permissions.allows(c.command, c.window, c.content), c.allowed) << c.command << " " << c.window;
}

TEST(PermissionSet, OpenerScope) {
    AppConfiguration config = built();
    EXPECT_EQ(config.permissions.opener_scope(),
              (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
    const std::pair<const char*, bool> cases[] = {
        {"https://example.com/a?b=c", true},
        {"https://", true},
        {"http://127.0.0.1:8080/", true},
        {"mailto:someone@example.com", true},
        {"tel:+861234", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"HTTPS://example.com", false},
        {"ftp://example.com", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(config.permissions.opener_url_allowed(url), allowed) << url;
}

TEST(Glob, Matching) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // A pattern has to cover the whole text: "a*c" does not match "abcd". The star also matches
    // nothing at all and runs across slashes, while the question mark needs exactly one character.
    // A pattern that cannot be parsed, such as "[abc", matches nothing, not even the same text.
    const Case cases[] = {
        {"main", "main", true},  {"main", "mai", false},
        {"*", "", true},         {"a*c", "abbbc", true},
        {"a*c", "abcd", false},  {"*b*", "abc", true},
        {"a?c", "abc", true},    {"a?c", "ac", false},
        {"[ab]x", "bx", true},   {"[!ab]x", "bx", false},
        {"[a-c]", "b", true},    {"\\*", "*", true},
        {"\\*", "a", false},     {"http://*", "http://a/b", true},
        {"[abc", "[abc", false},
    };
    for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
    EXPECT_TRUE(parse_glob("yuanbao").has_value());
    EXPECT_FALSE(parse_glob("[abc").has_value());
    // A closing backslash has no character left to escape, so the pattern is an error.
    EXPECT_FALSE(parse_glob("abc\\").has_value());
}

TEST(SemVer, Parsing) {
    auto plain = parse_semver("1.0.11");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ((std::tuple{plain->major, plain->minor, plain->patch}),
              (std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>{1, 0, 11}));
    auto full = parse_semver("2.3.4-beta.1+build.5");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->pre_release, "beta.1");
    EXPECT_EQ(full->build, "build.5");
    // Among the refused forms are leading zeros in a number, also in the pre-release part
    // ("1.0.0-01"), empty parts such as "1.0.0-" or "a..b", and a number above
    // 18446744073709551615, the largest that 64 bits can hold.
    for (const char* bad : {"", "1.0", "1.0.0.0", "01.0.0", "1.0.x", "1.0.0-", "1.0.0-01", "1.0.0+", "v1.0.0", "1..0",
                            "1.0.0-a..b", "99999999999999999999.0.0"})
        EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
}

// Numeric parts compare as numbers, so beta.2 is below beta.11, and they rank below parts with
// letters, so 10 is below 0a. A release follows its own pre-releases. 18446744073709551616 is one
// more than 64 bits can hold, so the comparison must not depend on numeric parts fitting an
// integer.
TEST(SemVer, Precedence) {
    // Ascending, as the standard's own examples run; each is below every later one.
    const char* ascending[] = {"1.0.0-alpha",
                               "1.0.0-alpha.1",
                               "1.0.0-alpha.beta",
                               "1.0.0-beta",
                               "1.0.0-beta.2",
                               "1.0.0-beta.11",
                               "1.0.0-rc.1",
                               "1.0.0",
                               "1.0.1-0",
                               "1.0.1-9",
                               "1.0.1-10",
                               "1.0.1-0a",
                               "1.0.1",
                               "1.0.11",
                               "1.1.0",
                               "2.0.0",
                               "10.0.0-1.2.3.4.5",
                               "10.0.0-18446744073709551616",
                               "10.0.0"};
    // Compares all 19 * 18 / 2 = 171 pairs in both directions, not just neighbours, so an order
    // that is not transitive or not symmetric shows up.
    for (std::size_t i = 0; i < std::size(ascending); ++i) {
        auto a = parse_semver(ascending[i]);
        ASSERT_TRUE(a.has_value()) << ascending[i];
        EXPECT_TRUE(semver_precedence(*a, *a) == 0) << ascending[i];
        for (std::size_t j = i + 1; j < std::size(ascending); ++j) {
            auto b = parse_semver(ascending[j]);
            ASSERT_TRUE(b.has_value()) << ascending[j];
            EXPECT_TRUE(semver_precedence(*a, *b) < 0) << ascending[i] << " < " << ascending[j];
            EXPECT_TRUE(semver_precedence(*b, *a) > 0) << ascending[j] << " > " << ascending[i];
        }
    }
    // Build metadata takes no part.
    EXPECT_TRUE(semver_precedence(*parse_semver("1.0.11+build.7"), *parse_semver("1.0.11")) == 0);
    EXPECT_TRUE(semver_precedence(*parse_semver("1.0.0-rc.1+a"), *parse_semver("1.0.0-rc.1+b")) == 0);
}

}  // namespace
}  // namespace quillet::testing
