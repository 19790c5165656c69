/*
 * Checks find_link, which picks the first http or https link out of free text, such as a shared
 * message with Chinese punctuation around the address. Every row of LINK_CASES becomes a test of
 * its own through the parameterized fixture, and the single test body compares the result with the
 * expected link or with none.
 */
#include "lib/core/link_finder.hpp"

#include <gtest/gtest.h>

namespace quillet {
namespace {

struct LinkCase {
    const char* name;
    std::string_view text;
    std::optional<std::string_view> link;
};

class LinkFinderTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkFinderTest, FindsTheFirstLink) {
    const auto& c = GetParam();
    const auto found = find_link(c.text);
    if (c.link) {
        ASSERT_TRUE(found.has_value()) << c.text;
        EXPECT_EQ(*found, *c.link);
    } else {
        // The streamed value is evaluated only when the check fails, and then found does hold a
        // link.
        EXPECT_FALSE(found.has_value()) << *found;
    }
}

const LinkCase LINK_CASES[] = {
    {"plain", "https://www.bilibili.com/video/BV1xx", "https://www.bilibili.com/video/BV1xx"},
    {"http", "看 http://b23.tv/abc 吧", "http://b23.tv/abc"},
    {"two_links_first_wins", "https://x.com/a 和 https://youtu.be/b", "https://x.com/a"},
    {"embedded_in_share_text", "【标题】 https://v.douyin.com/iRNBho6/ 复制此链接", "https://v.douyin.com/iRNBho6/"},
    {"fullwidth_comma", "https://a.com/x，后面", "https://a.com/x"},
    {"fullwidth_stop", "https://a.com/x。", "https://a.com/x"},
    {"fullwidth_enum_comma", "https://a.com/x、y", "https://a.com/x"},
    {"fullwidth_semicolon", "https://a.com/x；y", "https://a.com/x"},
    {"fullwidth_paren", "（https://a.com/x）", "https://a.com/x"},
    {"fullwidth_bracket", "【https://a.com/x】", "https://a.com/x"},
    {"ascii_marks_stripped", "https://a.com/x?!.", "https://a.com/x"},
    {"comma_semicolon_stripped", "https://a.com/x;,", "https://a.com/x"},
    {"query_kept", "https://a.com/x?id=1&b=2.", "https://a.com/x?id=1&b=2"},
    {"closing_paren_kept", "(see https://a.com/x_(y))", "https://a.com/x_(y))"},
    {"colon_and_bracket_kept", "https://a.com/x:] more", "https://a.com/x:]"},
    {"quote_ends", "\"https://a.com/x\" y", "https://a.com/x"},
    {"apostrophe_ends", "'https://a.com/x'", "https://a.com/x"},
    {"angle_ends", "<https://a.com/x>", "https://a.com/x"},
    {"ideographic_space", "https://a.com/x\u3000y", "https://a.com/x"},
    {"no_break_space", "https://a.com/x\u00A0y", "https://a.com/x"},
    {"em_space", "https://a.com/x\u2003y", "https://a.com/x"},
    {"next_line", "https://a.com/x\u0085y", "https://a.com/x"},
    {"line_separator", "https://a.com/x\u2028y", "https://a.com/x"},
    {"newline_and_tab", "https://a.com/x\ny\thttps://b.com", "https://a.com/x"},
    {"inside_a_word", "链接:https://a.com/x", "https://a.com/x"},
    {"only_marks_after_scheme", "https://?", "https://"},
    {"capital_scheme", "HTTPS://A.COM/x", std::nullopt},
    {"mixed_case_scheme", "Https://a.com/x", std::nullopt},
    {"capital_then_lower", "HTTP://a.com https://b.com/", "https://b.com/"},
    {"other_scheme", "ftp://a.com/x", std::nullopt},
    {"scheme_without_rest", "https:// a", std::nullopt},
    {"no_link", "没有链接的文字", std::nullopt},
    {"empty", "", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, LinkFinderTest, ::testing::ValuesIn(LINK_CASES),
                         [](const ::testing::TestParamInfo<LinkCase>& param_info) {
                             // The row's name becomes part of the test name, so it must be unique
                             // and use only letters, digits and underscores.
                             return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace quillet
