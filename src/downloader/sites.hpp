#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quillet {

struct SiteName {
    std::string_view pattern;  // lower-case domain, matched as a substring
    std::string_view display_name;
};

// Searched in order; the first pattern found in the lower-cased link wins.
inline constexpr std::array<SiteName, 17> SITE_NAMES{{
    {"youtube.com", "YouTube"},
    {"youtu.be", "YouTube"},
    {"bilibili.com", "B站"},
    {"b23.tv", "B站"},
    {"douyin.com", "抖音"},
    {"xiaohongshu.com", "小红书"},
    {"xhslink.com", "小红书"},
    {"kuaishou.com", "快手"},
    {"weibo.com", "微博"},
    {"x.com", "X"},
    {"twitter.com", "X"},
    {"tiktok.com", "TikTok"},
    {"instagram.com", "Instagram"},
    {"v.qq.com", "腾讯视频"},
    {"iqiyi.com", "爱奇艺"},
    {"youku.com", "优酷"},
    {"weixin.qq.com", "视频号"},
}};

// The display name when no row of SITE_NAMES matches.
inline constexpr std::string_view UNKNOWN_SITE_NAME = "视频";

struct FriendlyError {
    std::string_view pattern;  // compared case-insensitively
    std::string_view message;
};

inline constexpr std::array<FriendlyError, 10> FRIENDLY_ERRORS{{
    {"Unsupported URL", "这个网站暂不支持"},
    {"Video unavailable", "这条视频已经看不了了"},
    {"Private video", "这条视频是私密的，下载不了"},
    {"Sign in to confirm", "这个视频要登录才能下载"},
    {"HTTP Error 403", "对方不让下载（403）"},
    {"HTTP Error 404", "找不到这条视频（404）"},
    {"DRM", "这条视频有版权保护，下载不了"},
    {"Incomplete YouTube ID", "链接不完整，重新复制那条视频的链接"},
    {"age-restricted", "这条视频有年龄限制，下载不了"},
    {"还没有登录腾讯元宝", "还没有登录腾讯元宝，先在菜单里登录"},
}};

// The message of a failure that is empty and matches no row.
inline constexpr std::string_view EMPTY_FAILURE_MESSAGE = "下载失败，看看日志";

// What a download job needs to know of its link, from one lower-cased copy:
// the site's display name and the two link tests below.
struct LinkKind {
    std::string site_name;
    bool youtube = false;
    bool channels = false;
};
LinkKind classify_link(std::string_view link);

// All of these lower-case their input with the full Unicode mapping and search
// for plain substrings; none parses a URL.
bool is_youtube_link(std::string_view link);
// weixin.qq.com directly followed by "/sph", or channels.weixin.qq.com.
bool is_channels_link(std::string_view link);
std::string site_name(std::string_view link);
// "js runtime", "deno" or "javascript" anywhere in the text.
bool mentions_js_runtime(std::string_view failure);
// The message of the first FRIENDLY_ERRORS row found, else the first 120
// scalar values of the text as given, else EMPTY_FAILURE_MESSAGE.
std::string friendly_error(std::string_view failure);

}  // namespace quillet
