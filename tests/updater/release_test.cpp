/*
 * Pins how parse_release turns the text of an update description into a release or an error text.
 * A table of descriptions is built as JSON, dumped to text and parsed, and each row names either
 * the package address that must come out or the exact error. One raw description after the table
 * covers the optional notes and date, and a last group of malformed texts checks only that parsing
 * fails.
 */
#include "lib/app/updater/release.hpp"

#include <gtest/gtest.h>

#include "lib/core/json.hpp"

namespace quillet::testing {
namespace {

TEST(Release, PackageFromThePlatformsOrTheTop) {
    // The two packages have different addresses, so the address in the result shows which entry
    // was taken.
    const Json package = {{"url", "https://example.com/plain"}, {"signature", "c2ln"}};
    const Json bin = {{"url", "https://example.com/bin"}, {"signature", "Ymlu"}};
    // The rows also fix the order of choice. Once "platforms" is there, the address at the top no
    // longer counts, even if no entry fits this platform. Inside it, "linux-x86_64-bin" wins over
    // "linux-x86_64".
    struct Row {
        const char* name;
        Json description;
        std::string url;  // empty: no release
        // Compared only in rows whose url is empty.
        std::string error;
    } rows[] = {
        {"top",
         {{"version", "1.2.3"}, {"url", "https://example.com/top"}, {"signature", "dG9w"}},
         "https://example.com/top",
         ""},
        {"platform",
         {{"version", "1.2.3"}, {"platforms", {{"linux-x86_64", package}}}},
         "https://example.com/plain",
         ""},
        {"kind of package first",
         {{"version", "1.2.3"}, {"platforms", {{"linux-x86_64", package}, {"linux-x86_64-bin", bin}}}},
         "https://example.com/bin",
         ""},
        {"platforms before the top",
         {{"version", "1.2.3"},
          {"url", "https://example.com/top"},
          {"signature", "dG9w"},
          {"platforms", {{"windows-x86_64", package}}}},
         "",
         "没有适合 linux-x86_64 的更新包"},
        {"other platforms only",
         {{"version", "1.2.3"}, {"platforms", {{"windows-x86_64", package}}}},
         "",
         "没有适合 linux-x86_64 的更新包"},
        {"entry without a signature",
         {{"version", "1.2.3"}, {"platforms", {{"linux-x86_64", {{"url", "https://example.com/plain"}}}}}},
         "",
         "更新说明的 linux-x86_64 没有更新包的地址和签名"},
        {"nothing to download", {{"version", "1.2.3"}}, "", "更新说明没有更新包的地址和签名"},
        {"platforms not an object",
         {{"version", "1.2.3"}, {"platforms", Json::array()}},
         "",
         "更新说明的 \"platforms\" 不是对象"},
        {"no version", {{"url", "https://example.com/top"}, {"signature", "dG9w"}}, "", "更新说明里没有版本号"},
        {"notes not text",
         {{"version", "1.2.3"}, {"notes", 5}, {"url", "u"}, {"signature", "s"}},
         "",
         "更新说明的 \"notes\" 不是文字"},
    };
    for (const auto& row : rows) {
        auto release = parse_release(row.description.dump());
        if (row.url.empty()) {
            // ASSERT rather than EXPECT, because error() may only be read when there is no
            // release.
            ASSERT_FALSE(release.has_value()) << row.name;
            EXPECT_EQ(release.error(), row.error) << row.name;
        } else {
            ASSERT_TRUE(release.has_value()) << row.name << ": " << release.error();
            EXPECT_EQ(release->url, row.url) << row.name;
            EXPECT_EQ(release->version, "1.2.3") << row.name;
        }
    }

    // The version keeps its pre-release and build parts, and the date stays the text that was
    // given.
    auto full = parse_release(
        R"({"version":"2.0.0-rc.1+b.7","notes":"修复","pub_date":"2026-01-02T03:04:05Z","url":"u","signature":"s"})");
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->version, "2.0.0-rc.1+b.7");
    EXPECT_EQ(full->notes, "修复");
    EXPECT_EQ(full->pub_date, "2026-01-02T03:04:05Z");
    EXPECT_EQ(full->signature, "s");

    // The last text has an address and a signature, so the leading "v" of its version is the one
    // thing left to refuse.
    for (const char* text :
         {"", "[]", "{", R"({"version":"1.2"})", R"({"version":"v1.2.3","url":"u","signature":"s"})"})
        EXPECT_FALSE(parse_release(text).has_value()) << text;
    // The brackets balance, so this is well-formed but very deep JSON. It has to come back as an
    // ordinary error.
    EXPECT_FALSE(parse_release(std::string(300, '[') + std::string(300, ']')).has_value());
}

}  // namespace
}  // namespace quillet::testing
