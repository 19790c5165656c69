/*
 * Checks the helpers that classify links and reword download errors, mostly with tables of inputs
 * and expected results walked by one loop. The loops use EXPECT and print the input, so a failing
 * row names itself and the rows after it still run. Expectations cover mixed letter case and
 * inputs that fit several patterns at once, so reordering or tightening patterns in the helpers
 * can change results asserted here.
 */
#include "downloader/sites.hpp"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(SitesTest, SiteNameTakesTheFirstMatchingRow) {
    struct Case {
        std::string_view link, name;
    };
    // The last rows fix two effects of searching the whole link: "netflix.com" ends in "x.com" and
    // so gives "X", and a site named only in the query string still counts. A link that fits
    // nothing, the empty one included, gets the generic name.
    const Case cases[] = {
        {"https://www.youtube.com/watch?v=abc", "YouTube"},
        {"https://youtu.be/abc", "YouTube"},
        {"https://WWW.BILIBILI.COM/video/BV1", "B站"},
        {"https://b23.tv/xyz", "B站"},
        {"https://v.douyin.com/abc/", "抖音"},
        {"https://www.xiaohongshu.com/explore/1", "小红书"},
        {"http://xhslink.com/a/b", "小红书"},
        {"https://www.kuaishou.com/short-video/1", "快手"},
        {"https://weibo.com/tv/show/1", "微博"},
        {"https://x.com/u/status/1", "X"},
        {"https://twitter.com/u/status/1", "X"},
        {"https://www.tiktok.com/@u/video/1", "TikTok"},
        {"https://www.instagram.com/reel/1", "Instagram"},
        {"https://v.qq.com/x/cover/1.html", "腾讯视频"},
        {"https://www.iqiyi.com/v_1.html", "爱奇艺"},
        {"https://v.youku.com/v_show/id_1.html", "优酷"},
        {"https://weixin.qq.com/sph/AbCd", "视频号"},
        {"https://channels.weixin.qq.com/web/pages/feed?eid=1", "视频号"},
        {"https://example.org/video.mp4", "视频"},
        {"", "视频"},
        // A short pattern matches the tail of a longer host name, and earlier
        // rows win even when a later one matches as well.
        {"https://www.netflix.com/title/1", "X"},
        {"https://vimeo.com/1?from=youtube.com", "YouTube"},
        {"https://v.qq.com/x?src=weibo.com", "微博"},
    };
    for (const auto& c : cases) EXPECT_EQ(site_name(c.link), c.name) << c.link;
}

TEST(SitesTest, RecognisesYoutubeAndChannelsLinks) {
    struct Case {
        std::string_view link;
        bool youtube, channels;
    };
    // The host weixin.qq.com alone isn't enough for a channels link: it needs the /sph/ path or
    // the channels subdomain, so /other and the mp subdomain stay false.
    const Case cases[] = {
        {"https://www.YouTube.com/shorts/1", true, false},
        {"https://YOUTU.BE/1", true, false},
        {"https://m.youtube.com/watch?v=1", true, false},
        {"https://weixin.qq.com/sph/AbCd", false, true},
        {"https://WEIXIN.QQ.COM/SPH/AbCd", false, true},
        {"https://channels.weixin.qq.com/web/pages/feed", false, true},
        {"https://weixin.qq.com/other", false, false},
        {"https://mp.weixin.qq.com/s/abc", false, false},
        {"https://www.bilibili.com/video/1", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_youtube_link(c.link), c.youtube) << c.link;
        EXPECT_EQ(is_channels_link(c.link), c.channels) << c.link;
        // Ties the two helpers together, so that a link recognised as a channels link can't be
        // labelled as some other site.
        if (c.channels) {
            EXPECT_EQ(site_name(c.link), "视频号") << c.link;
        }
    }
}

TEST(SitesTest, MentionsJsRuntime) {
    struct Case {
        std::string_view text;
        bool mentions;
    };
    // "DENOminator" counts as a mention because the search has no word boundaries.
    const Case cases[] = {
        {"WARNING: [youtube] No supported JavaScript runtime could be found", true},
        {"ERROR: no JS RUNTIME available", true},
        {"install DENO first", true},
        {"the word DENOminator", true},
        {"ERROR: Unsupported URL: https://a.com", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mentions_js_runtime(c.text), c.mentions) << c.text;
}

TEST(SitesTest, FriendlyErrorWordsKnownFailures) {
    struct Case {
        std::string_view failure, message;
    };
    // Some rows fit two messages and fix which one wins: a private video that also reports 403 is
    // worded as private, not as refused. Text without a known wording passes through unchanged,
    // while an empty failure gets a fallback.
    const Case cases[] = {
        {"ERROR: Unsupported URL: https://a.com", "这个网站暂不支持"},
        {"ERROR: [youtube] abc: Video unavailable. This video is private", "这条视频已经看不了了"},
        {"ERROR: Private video. HTTP Error 403: Forbidden", "这条视频是私密的，下载不了"},
        {"ERROR: [youtube] x: sIgN iN tO cOnFiRm you're not a bot", "这个视频要登录才能下载"},
        {"ERROR: unable to download video data: HTTP Error 403: Forbidden", "对方不让下载（403）"},
        {"ERROR: [generic] None: Unable to download webpage: HTTP Error 404: Not Found", "找不到这条视频（404）"},
        {"ERROR: This video is drm protected", "这条视频有版权保护，下载不了"},
        {"ERROR: [youtube] abc: Incomplete YouTube ID abc", "链接不完整，重新复制那条视频的链接"},
        {"ERROR: This video is Age-Restricted", "这条视频有年龄限制，下载不了"},
        {"还没有登录腾讯元宝", "还没有登录腾讯元宝，先在菜单里登录"},
        {"已取消", "已取消"},
        {"", "下载失败，看看日志"},
        {"Some Other Failure", "Some Other Failure"},
    };
    for (const auto& c : cases) EXPECT_EQ(friendly_error(c.failure), c.message) << c.failure;
}

TEST(SitesTest, FriendlyErrorCutsUnknownTextAt120ScalarValues) {
    std::string ascii(200, 'Q');
    EXPECT_EQ(friendly_error(ascii), std::string(120, 'Q'));

    // Each of these characters takes three bytes in UTF-8, so 120 of them make 360 bytes. A cut at
    // 120 bytes would keep only 40, which the ASCII case above can't reveal.
    std::string chinese;
    for (int i = 0; i < 120; ++i) chinese += "网";
    ASSERT_EQ(chinese.size(), 360u);
    EXPECT_EQ(friendly_error(chinese), chinese);
    // The 121st character is dropped whole, taking 363 bytes back to 360.
    EXPECT_EQ(friendly_error(chinese + "络"), chinese);

    // The head keeps its own letter case.
    EXPECT_EQ(friendly_error("Mixed CASE text"), "Mixed CASE text");
}

}  // namespace
}  // namespace quillet
