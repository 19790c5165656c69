#include "channels/channels_resolver.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "channels/form_query.hpp"
#include "downloader/http/http_client.hpp"
#include "lib/core/app_log.hpp"
#include "lib/core/settings.hpp"
#include "lib/core/text.hpp"
#include "yuanbao/parse_request.hpp"

namespace quillet {

namespace {

// What the log and the failure texts keep of a service's text.
constexpr std::size_t kExcerptScalars = 200;
constexpr std::size_t kLoggedEidScalars = 24;
// The cookie, and each of its values, when at least this long is kept out of
// what the services echo; a shorter one would hide common digits or words.
constexpr std::size_t kHiddenSecretBytes = 8;
constexpr std::string_view kExpiredMark = "登录已过期";

std::string bad_play_url_error(std::string_view error) { return fmt::format("播放地址不对：{}", error); }
std::string bad_api_url_error(std::string_view error) { return fmt::format("接口地址不对：{}", error); }
std::string channels_video_fallback_name() { return "视频号视频"; }
std::string err_channels_no_video_info() { return "视频号没给视频信息"; }

std::string millis_text() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return {};
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

// A whole number within the signed 64-bit range; a fraction, a text or any
// other value is none.
std::optional<std::int64_t> integer_member(const Json& value, std::string_view key) {
    const Json* found = member(value, key);
    if (!found || !found->is_number_integer()) return std::nullopt;
    if (found->is_number_unsigned()) {
        const auto unsigned_value = found->get<std::uint64_t>();
        if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(unsigned_value);
    }
    return found->get<std::int64_t>();
}

// The texts to hide in what a service sends back, longest first: the cookie
// and each of its values, trimmed, when long enough to be secret.
std::vector<std::string_view> cookie_secrets(std::string_view cookie) {
    std::vector<std::string_view> secrets;
    if (const auto whole = trim_ascii_space(cookie); whole.size() >= kHiddenSecretBytes) secrets.push_back(whole);
    for (std::string_view rest = cookie; !rest.empty();) {
        const auto semicolon = rest.find(';');
        const std::string_view pair = rest.substr(0, semicolon);
        rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view value = trim_ascii_space(pair.substr(eq + 1));
        if (value.size() >= kHiddenSecretBytes) secrets.push_back(value);
    }
    std::ranges::stable_sort(secrets, [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    return secrets;
}

// The first `max_scalars` characters of `text` with every secret of the
// cookie in them replaced by "***": a service that echoes the request must
// not carry the session into the log or the page. One pass from the left
// takes at each place the longest secret that begins there and stops once
// the characters are there, so a secret across the cut is hidden whole and
// the cost does not grow with the text.
std::string hidden_excerpt(std::string_view text, std::string_view cookie, std::size_t max_scalars) {
    const auto secrets = cookie_secrets(cookie);
    // A character takes at most four bytes, an ill-formed sequence fewer.
    const std::size_t enough = 4 * max_scalars;
    std::string out;
    for (std::size_t at = 0; at < text.size() && out.size() < enough;) {
        const std::string_view rest = text.substr(at);
        const auto secret = std::ranges::find_if(secrets, [rest](std::string_view s) { return rest.starts_with(s); });
        if (secret != secrets.end()) {
            out += "***";
            at += secret->size();
        } else {
            out += text[at++];
        }
    }
    return truncate_scalars(out, max_scalars);
}

// The reply body as one JSON document. A read error, or a body past the byte
// cap, counts as an empty text; what does not parse, or holds too many
// values, is logged as "{service} HTTP {status} 不是 JSON：{its first 200
// characters}".
std::optional<Json> json_reply(HttpResponse& response, std::string_view service, std::string_view cookie) {
    const std::string text = response.text(kServiceReplyBytes).value_or(std::string());
    auto reply = parse_json(text, kJsonDepthLimit, kServiceReplyValues);
    if (!reply) {
        write_log(fmt::format("{} HTTP {} 不是 JSON：{}", service, response.status_text(),
                              hidden_excerpt(text, cookie, kExcerptScalars)));
    }
    return reply;
}

// The value of `key`, moved out of `value`; nullopt when `value` is no object
// or has no such key.
std::optional<Json> take_member(Json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find(key);
    if (found == value.end()) return std::nullopt;
    return std::move(*found);
}

struct ParseResult {
    Json data;
    std::string playable;
    std::string token;
    std::string eid;
};

std::expected<ParseResult, std::string> ask_yuanbao(const HttpClient& client, std::string_view cookie,
                                                    std::string_view link, const OutsideSites& sites) {
    auto response = client.send(yuanbao_parse_request(cookie, link, sites));
    if (!response) return std::unexpected(fmt::format("元宝解析请求失败：{}", response.error()));
    if (response->status() == 401) return std::unexpected(std::string("元宝登录已过期，需要重新登录"));
    auto reply = json_reply(*response, "元宝解析", cookie);
    if (!reply) return std::unexpected(fmt::format("元宝解析接口没给 JSON（HTTP {}）", response->status_text()));
    const std::int64_t code = integer_member(*reply, "code").value_or(-1);
    if (code != 0) {
        if (const std::string msg = json_str(*reply, "msg"); !msg.empty())
            return std::unexpected(fmt::format("元宝解析失败：{}", hidden_excerpt(msg, cookie, kExcerptScalars)));
        return std::unexpected(fmt::format("元宝解析失败（code {}）", code));
    }
    auto data = take_member(*reply, "data");
    if (!data) return std::unexpected(std::string("元宝没给解析结果"));

    ParseResult result{.data = std::move(*data), .playable = {}, .token = {}, .eid = {}};
    result.playable = json_str(result.data, "playable_url");
    if (result.playable.empty()) return std::unexpected(std::string("元宝没解析出这条视频，可能已删除或不支持"));
    auto query = url_query(result.playable);
    if (!query) return std::unexpected(bad_play_url_error(query.error()));
    for (QueryPair& pair : form_decode(*query)) {
        if (pair.name == "token") result.token = std::move(pair.value);
        if (pair.name == "eid") result.eid = std::move(pair.value);
    }
    if (result.token.empty() || result.eid.empty())
        return std::unexpected(std::string("元宝给的播放地址里缺 token 或 eid"));
    write_log(fmt::format("元宝解析成功：eid={} token长度={}", hidden_excerpt(result.eid, cookie, kLoggedEidScalars),
                          result.token.size()));
    return result;
}

std::expected<Json, std::string> ask_channels(const HttpClient& client, const ParseResult& parsed,
                                              std::string_view cookie, const OutsideSites& sites) {
    auto address =
        url_with_query(sites.channels_site + "/finder-preview/api/feed/get_feed_info",
                       {{"_rid", millis_text()}, {"_pageUrl", sites.channels_site + "/finder-preview/pages/feed"}});
    if (!address) return std::unexpected(bad_api_url_error(address.error()));
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(*address);
    request.headers = {
        {"accept", "application/json, text/plain, */*"},
        {"content-type", "application/json"},
        {"origin", sites.channels_site},
        {"referer", parsed.playable},
        {"user-agent", std::string(kBrowserUserAgent)},
    };
    const Json body{{"baseReq", {{"generalToken", parsed.token}}}, {"exportId", parsed.eid}};
    request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);

    auto response = client.send(request);
    if (!response) return std::unexpected(fmt::format("视频号接口请求失败：{}", response.error()));
    auto reply = json_reply(*response, "视频号接口", cookie);
    if (!reply) return std::unexpected(std::string("视频号返回的不是 JSON"));
    const std::int64_t err_code = integer_member(*reply, "errCode").value_or(0);
    if (err_code != 0) {
        if (const std::string message = json_str(*reply, "errMsg"); !message.empty())
            return std::unexpected(fmt::format("视频号接口报错：{}", hidden_excerpt(message, cookie, kExcerptScalars)));
        return std::unexpected(fmt::format("视频号接口报错（{}）", err_code));
    }
    auto data = take_member(*reply, "data");
    if (!data) return std::unexpected(std::string("视频号没给数据"));
    if (const Json* notice = member(*data, "errMsg")) {
        if (const std::string title = json_str(*notice, "title"); !title.empty())
            return std::unexpected(fmt::format("视频号说：{}", hidden_excerpt(title, cookie, kExcerptScalars)));
    }
    return std::move(*data);
}

// The top-level address, else the H.264 one, else the H.265 one; only an
// absolute http(s) address will do.
std::expected<std::string, std::string> video_address(const Json& feed) {
    std::string url = json_str(feed, "videoUrl");
    if (url.empty()) {
        if (const Json* h264 = member(feed, "h264VideoInfo")) url = json_str(*h264, "videoUrl");
    }
    if (url.empty()) {
        const Json* h265 = member(feed, "h265VideoInfo");
        if (!h265) return std::unexpected(std::string("视频号没给视频地址"));
        url = json_str(*h265, "videoUrl");
    }
    if (!url.starts_with("http")) return std::unexpected(std::string("视频号没给视频地址"));
    return url;
}

std::string video_title(const Json& feed, const Json& channels_data, const Json& yuanbao_data) {
    if (std::string title = json_str(feed, "description"); !title.empty()) return title;
    if (std::string title = json_str(yuanbao_data, "desc"); !title.empty()) return title;
    const Json* author = member(channels_data, "authorInfo");
    if (std::string nickname = author ? json_str(*author, "nickname") : std::string(); !nickname.empty())
        return fmt::format("{}的视频号视频", nickname);
    return channels_video_fallback_name();
}

std::expected<ChannelsVideo, std::string> resolve(std::string_view cookie, std::string_view link,
                                                  const OutsideSites& sites) {
    if (trim_white_space(cookie).empty()) return std::unexpected(std::string("还没有登录腾讯元宝"));
    // One client with a 15-second limit per request serves both.
    auto client = build_caller_client();
    if (!client) return std::unexpected(fmt::format("元宝解析请求失败：{}", client.error()));

    auto parsed = ask_yuanbao(*client, cookie, link, sites);
    if (!parsed) return std::unexpected(parsed.error());
    auto data = ask_channels(*client, *parsed, cookie, sites);
    if (!data) return std::unexpected(data.error());

    const Json* feed = member(*data, "feedInfo");
    if (!feed) return std::unexpected(err_channels_no_video_info());
    auto url = video_address(*feed);
    if (!url) return std::unexpected(url.error());
    return ChannelsVideo{
        .title = video_title(*feed, *data, parsed->data),
        .video_url = std::move(*url),
        .referer = sites.channels_site + "/",
    };
}

}  // namespace

std::string json_str(const Json& value, std::string_view key) {
    const Json* found = member(value, key);
    if (!found || !found->is_string()) return {};
    return found->get<std::string>();
}

std::expected<ChannelsVideo, std::string> resolve_channels_video(Shared& shared, std::string_view cookie,
                                                                 std::string_view link, const OutsideSites& sites) {
    auto video = resolve(cookie, link, sites);
    if (!video && video.error().find(kExpiredMark) != std::string::npos) {
        shared.settings.with([](Settings& settings) {
            settings["yuanbaoCookie"] = "";
            settings["yuanbaoUntil"] = "";
            save_settings(settings);
        });
    }
    return video;
}

}  // namespace quillet
