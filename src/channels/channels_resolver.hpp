#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "config/outside_sites.hpp"
#include "lib/core/json.hpp"
#include "lib/core/shared.hpp"

namespace quillet {

// What the resolver reads of either service's reply: at most this many
// bytes, holding at most this many JSON values. Real replies are a few KB.
inline constexpr std::uint64_t kServiceReplyBytes = 1024 * 1024;
inline constexpr std::size_t kServiceReplyValues = 64 * 1024;

// What a Channels link resolves to.
struct ChannelsVideo {
    std::string title;      // never empty; the file name is made from it
    std::string video_url;  // begins with "http"
    std::string referer;    // the Channels site's root address, sent with the video request
};

// The value of `key` in `value` when `value` is an object and the value is a
// non-empty JSON text; otherwise "".
std::string json_str(const Json& value, std::string_view key);

// Resolves a Channels link with the cookie of a signed-in Yuanbao session:
// the Yuanbao parse request gives a playable address with a token and an
// export id, and the Channels feed-info request gives the video's address,
// description and author. A failure text that says the sign-in has expired
// ("登录已过期") also clears the stored sign-in.
std::expected<ChannelsVideo, std::string> resolve_channels_video(Shared& shared, std::string_view cookie,
                                                                 std::string_view link,
                                                                 const OutsideSites& sites = outside_sites());

}  // namespace quillet
