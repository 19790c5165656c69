/*
 * Checks the text helpers on UTF-8 input: lower-casing, trimming, the test for well-formed bytes,
 * cutting to a length, and turning paths or raw bytes into valid text. Lengths count Unicode
 * scalar values, not bytes, and the helpers that repair text put U+FFFD where bytes are
 * ill-formed. Most tests run a table of inputs and print the input when a case fails.
 */
#include "lib/core/text.hpp"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(TextTest, LowerCasesWithTheFullUnicodeMapping) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"HTTPS://WWW.YouTube.COM/Watch", "https://www.youtube.com/watch"},
        {"ÀÉÎ ÑŒ", "àéî ñœ"},
        {"ΣΟΦΙΑ", "σοφια"},
        {"ПРИВЕТ", "привет"},
        // Full mapping: one character can become two.
        {"İ", "i\xCC\x87"},
        {"中文不变", "中文不变"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

TEST(TextTest, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string_view in, out;
    };
    // No-break space, em space, line separator and next line are trimmed like ASCII blanks, but
    // the space inside "x y" stays. Text made only of white space becomes empty.
    const Case cases[] = {
        {"  abc  ", "abc"},
        {"\u3000\t\r\n链接\u3000", "链接"},
        {"\u00A0\u2003\u2028\u0085x y\u000B\u000C", "x y"},
        {" \n \t\u3000", ""},
        {"", ""},
        // Zero-width space is not White_Space and stays.
        {"\u200Bx", "\u200Bx"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(TextTest, TellsWellFormedUtf8) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    const Case cases[] = {
        {"plain", true},
        {"中文 😀", true},
        {"", true},
        {"\xC0\xAF", false},          // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE4\xB8", false},          // cut short
        {"a\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(TextTest, TruncatesByScalarValues) {
    std::string chinese;
    for (int i = 0; i < 120; ++i) chinese += "错";
    // Each character takes three bytes, so these 360 bytes are exactly 120 scalars and nothing is
    // cut.
    EXPECT_EQ(truncate_scalars(chinese, 120), chinese);
    EXPECT_EQ(truncate_scalars(chinese + "尾", 120), chinese);
    // The emoji takes four bytes but counts as one.
    EXPECT_EQ(truncate_scalars("a😀b", 2), "a😀");
    EXPECT_EQ(truncate_scalars("abc", 0), "");
    // Ill-formed bytes count as one U+FFFD each, so the result is always text.
    EXPECT_EQ(truncate_scalars("a\xFF"
                               "bc",
                               3),
              "a\uFFFDb");
}

TEST(TextTest, PathsBecomeValidText) {
    EXPECT_EQ(path_to_text(std::filesystem::path("/home/用户/视频")), "/home/用户/视频");
    EXPECT_EQ(path_to_text(std::filesystem::path("/tmp/a\xFF\xFE"
                                                 "b")),
              "/tmp/a\uFFFD\uFFFDb");
    // The two bytes are the start of one three-byte character, so they give a single U+FFFD,
    // whereas FF and FE above give one each.
    EXPECT_EQ(to_valid_utf8("\xE4\xB8"
                            "x"),
              "\uFFFDx");
}

}  // namespace
}  // namespace quillet
