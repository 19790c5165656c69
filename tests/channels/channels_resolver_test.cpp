/*
 * Runs resolve_channels_video against two local raw HTTP peers, one playing the parse service and
 * one the feed service, and checks everything the call leaves behind. The parse reply yields a
 * playable address whose token and eid go into the feed request, and the feed reply yields the
 * title and video address. A table of cases changes one reply or the cookie at a time and compares
 * the result, the log, the request counts and the stored settings. Further tests pin the two
 * requests as sent and the text lookup json_str. The builders at the top make replies that succeed
 * unless a case changes them.
 */
#include "channels/channels_resolver.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>

#include "fakes/log_lines.hpp"
#include "lib/core/settings.hpp"
#include "lib/core/text.hpp"
#include "support/raw_http_peer.hpp"
#include "support/temp_env.hpp"
#include "yuanbao/parse_request.hpp"

namespace quillet {
namespace {

using testing::log_messages;
using testing::RawHttpPeer;
using testing::TempEnv;

// The secret is 15 bytes and the whole cookie 30, which is where the divisor 30 in the echo cases
// comes from: a byte budget divided by 30 gives the number of cookies that fit. Change the
// cookie's length and those cases must change too.
constexpr std::string_view kSecret = "SECRETsecret123";
const std::string kCookie = fmt::format("uid=1; session={}", kSecret);

// Content-Length counts bytes, not characters, so a Chinese body is framed correctly. The status
// goes in as text with its reason phrase, because the expected messages repeat it, as in "HTTP 502
// Bad Gateway".
std::string reply(std::string_view status, std::string_view body, std::string_view type = "application/json") {
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                       type, body.size(), body);
}
std::string ok(std::string_view body) { return reply("200 OK", body); }

// An empty `desc` leaves the key out altogether instead of sending an empty text. The title cases
// depend on this to get past the parse service's description and reach the nickname.
std::string parse_body(std::string_view playable, std::string_view desc = "元宝描述") {
    Json data{{"playable_url", playable}};
    if (!desc.empty()) data["desc"] = desc;
    return Json{{"code", 0}, {"data", data}}.dump();
}
const std::string kParse = parse_body("https://channels.example/play?token=TOK&eid=EID");

// The author defaults to a nickname so that a case about the title can replace it alone. With
// `{"nickname", ""}` and no descriptions the title falls back to the fixed "视频号视频".
std::string feed_body(const Json& feed_info, const Json& author = Json{{"nickname", "作者"}}) {
    return Json{{"errCode", 0}, {"data", {{"feedInfo", feed_info}, {"authorInfo", author}}}}.dump();
}
const std::string kFeed = feed_body(Json{{"videoUrl", "https://cdn.example/v.mp4"}, {"description", "视频描述"}});

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// `count` empty objects, separated by commas.
std::string objects(std::size_t count) {
    // The first object takes 2 bytes and each later one 3 with its comma, so `count` objects fill
    // 3 * count - 1 bytes; a count of zero gives an empty text, which is still a valid inside for
    // an array.
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "{}" : ",{}";
    return out;
}

// `text` followed by spaces up to `bytes` bytes.
std::string padded(std::string text, std::size_t bytes) {
    // resize() would also cut a longer text, so callers pass one that fits. Trailing spaces are
    // legal JSON whitespace, so a padded reply still parses and only its size changes.
    text.resize(bytes, ' ');
    return text;
}

// Replies as wide as a reply may be: empty objects up to the byte cap.
const std::string kWideParse =
    padded(R"({"code":0,"data":{"playable_url":"x","pad":[)" + objects((kServiceReplyBytes - 64) / 3) + "]}}",
           kServiceReplyBytes);
// Subtracting 64 before dividing by 3 leaves room for the text around the array, so the padding
// adds spaces and cuts nothing. In kWideParse that text is 47 bytes and the objects take at most
// the cap minus 65, which ends 18 bytes or more below the cap.
const std::string kWideFeed =
    padded(R"({"errCode":0,"data":{"pad":[)" + objects((kServiceReplyBytes - 64) / 3) + "]}}", kServiceReplyBytes);

// A good parse reply of `count` values: six of its own and empty objects.
std::string parse_of_values(std::size_t count) {
    // The six values counted apart from the padding are the outer object, the code, the data
    // object, the description, the array and the address. `count` must be at least 6, since the
    // subtraction is unsigned and would wrap around below that.
    return R"({"code":0,"data":{"desc":"元宝描述","pad":[)" + objects(count - 6) +
           R"(],"playable_url":"https://channels.example/play?token=TOK&eid=EID"}})";
}

// The body alone holds 320 characters, so the page is longer than the 200 characters that the log
// keeps. Being mostly three-byte characters, it also shows that the cut counts characters and does
// not split one.
const std::string kHtml =
    "<!DOCTYPE html><html><head><title>出错了</title></head><body>" + repeat("页面内容", 80) + "</body></html>";
// The log gives the token's length and not the token itself: "TOK" appears as 3.
const std::string kResolved = "元宝解析成功：eid=EID token长度=3";

// The defaults describe a complete success, so a row names just what differs from it. Designated
// initializers must follow the order of declaration, so moving a field here means reordering the
// rows that use it.
struct ResolverCase {
    const char* name;
    // This is the cookie handed to the call. The stored settings hold kCookie whatever stands
    // here, so a row can pass an unusable cookie and still check that the stored sign-in survives.
    std::string cookie = kCookie;
    std::string parse = ok(kParse);  // the raw replies of the two services
    std::string feed = ok(kFeed);
    std::optional<std::string> channels_site = std::nullopt;  // instead of the feed service's own
    std::optional<std::string> failure = std::nullopt;        // nullopt: success; a text ending in "…" is a prefix
    std::string title = "视频描述";
    std::string video_url = "https://cdn.example/v.mp4";
    // Compared whole and in order. In cookie_across_the_cut_of_the_log, 190 letters, "***" and one
    // character make 194, below the limit of 200, so nothing is cut. Cutting before masking would
    // have kept the first ten bytes of the cookie, "uid=1; ses", which no longer match the full
    // cookie and would have stayed readable.
    std::vector<std::string> log = {kResolved};
    std::size_t parse_requests = 1;
    // Zero here states that the call gave up before it asked the feed service. A row that fails in
    // the parse step therefore has to set it, or the count check fails.
    std::size_t feed_requests = 1;
    // Without a value the body is not compared. A row that sets one also needs exactly one feed
    // request.
    std::optional<std::string> feed_request_body = std::nullopt;
    bool clears_sign_in = false;
};

// GoogleTest finds this overload by argument lookup and prints the case's name in a failure.
// Without it the struct would be shown as a dump of its bytes.
void PrintTo(const ResolverCase& c, std::ostream* os) { *os << c.name; }

// Rows run in the order of the steps: parse request, parse reply, feed request, feed reply, title.
// In token_twice_plus_and_percent_2b the last `token` wins and is form-decoded, %2B to a plus and
// the plus to a space, so "a%2Bb+c" becomes "a+b c" with length 5. In
// echo_in_a_message_at_the_byte_cap, 66 masks of three characters and two more stars make the 200
// characters to which the message is cut, so masking comes before cutting there too.
const ResolverCase RESOLVER_CASES[] = {
    // The parse service.
    {.name = "cookie_of_spaces",
     .cookie = " \t ",
     .failure = "还没有登录腾讯元宝",
     .log = {},
     .parse_requests = 0,
     .feed_requests = 0},
    {.name = "parse_not_sent",
     .parse = "",
     .failure = "元宝解析请求失败：Empty reply from server",
     .log = {},
     .feed_requests = 0},
    {.name = "cookie_no_header_may_hold",
     .cookie = "a=1\r\nx: y",
     .failure = "元宝解析请求失败：invalid HTTP header value for cookie",
     .log = {},
     .parse_requests = 0,
     .feed_requests = 0},
    {.name = "expired_401",
     .parse = reply("401 Unauthorized", kParse),
     .failure = "元宝登录已过期，需要重新登录",
     .log = {},
     .feed_requests = 0,
     .clears_sign_in = true},
    {.name = "status_500_with_a_good_body", .parse = reply("500 Internal Server Error", kParse)},
    {.name = "html_page",
     .parse = reply("200 OK", kHtml, "text/html"),
     .failure = "元宝解析接口没给 JSON（HTTP 200 OK）",
     .log = {"元宝解析 HTTP 200 OK 不是 JSON：" + truncate_scalars(kHtml, 200)},
     .feed_requests = 0},
    {.name = "bad_gateway",
     .parse = reply("502 Bad Gateway", "<h1>502</h1>", "text/html"),
     .failure = "元宝解析接口没给 JSON（HTTP 502 Bad Gateway）",
     .log = {"元宝解析 HTTP 502 Bad Gateway 不是 JSON：<h1>502</h1>"},
     .feed_requests = 0},
    {.name = "echoed_cookie_stays_out_of_the_log",
     .parse = reply("400 Bad Request", fmt::format("Cookie: {} / {}", kCookie, kSecret), "text/plain"),
     .failure = "元宝解析接口没给 JSON（HTTP 400 Bad Request）",
     .log = {"元宝解析 HTTP 400 Bad Request 不是 JSON：Cookie: *** / ***"},
     .feed_requests = 0},
    {.name = "cookie_across_the_cut_of_the_log",
     .parse = reply("400 Bad Request", std::string(190, 'x') + kCookie + "尾", "text/plain"),
     .failure = "元宝解析接口没给 JSON（HTTP 400 Bad Request）",
     .log = {"元宝解析 HTTP 400 Bad Request 不是 JSON：" + std::string(190, 'x') + "***尾"},
     .feed_requests = 0},
    {.name = "cookie_repeated_past_the_cut_of_the_log",
     .parse = reply("400 Bad Request", repeat(kCookie, 20), "text/plain"),
     .failure = "元宝解析接口没给 JSON（HTTP 400 Bad Request）",
     .log = {"元宝解析 HTTP 400 Bad Request 不是 JSON：" + repeat("***", 20)},
     .feed_requests = 0},
    {.name = "echo_of_8_mib",
     .parse = reply("400 Bad Request", repeat(kCookie, 8 * 1024 * 1024 / 30), "text/plain"),
     .failure = "元宝解析接口没给 JSON（HTTP 400 Bad Request）",
     .log = {"元宝解析 HTTP 400 Bad Request 不是 JSON："},
     .feed_requests = 0},
    {.name = "echo_in_a_message_at_the_byte_cap",
     .parse = ok(R"({"code":7,"msg":")" + repeat(kCookie, (kServiceReplyBytes - 64) / 30) + R"("})"),
     .failure = "元宝解析失败：" + repeat("***", 66) + "**",
     .log = {},
     .feed_requests = 0},
    {.name = "one_character_cookie_is_no_secret",
     .cookie = "1",
     .parse = ok(R"({"code":7,"msg":"错误 10001"})"),
     .failure = "元宝解析失败：错误 10001",
     .log = {},
     .feed_requests = 0},
    {.name = "reply_at_the_byte_cap", .parse = ok(padded(kParse, kServiceReplyBytes))},
    {.name = "reply_past_the_byte_cap",
     .parse = ok(padded(kParse, kServiceReplyBytes + 1)),
     .failure = "元宝解析接口没给 JSON（HTTP 200 OK）",
     .log = {"元宝解析 HTTP 200 OK 不是 JSON："},
     .feed_requests = 0},
    {.name = "wide_reply",
     .parse = ok(kWideParse),
     .failure = "元宝解析接口没给 JSON（HTTP 200 OK）",
     .log = {"元宝解析 HTTP 200 OK 不是 JSON：" + truncate_scalars(kWideParse, 200)},
     .feed_requests = 0},
    {.name = "most_values_read", .parse = ok(parse_of_values(kServiceReplyValues))},
    {.name = "one_value_too_many",
     .parse = ok(parse_of_values(kServiceReplyValues + 1)),
     .failure = "元宝解析接口没给 JSON（HTTP 200 OK）",
     .log = {"元宝解析 HTTP 200 OK 不是 JSON：" + truncate_scalars(parse_of_values(kServiceReplyValues + 1), 200)},
     .feed_requests = 0},
    {.name = "code_as_text",
     .parse = ok(R"({"code":"0","data":{"playable_url":"https://c.example/p?token=T&eid=E"}})"),
     .failure = "元宝解析失败（code -1）",
     .log = {},
     .feed_requests = 0},
    {.name = "code_as_fraction",
     .parse = ok(R"({"code":0.5})"),
     .failure = "元宝解析失败（code -1）",
     .log = {},
     .feed_requests = 0},
    {.name = "code_missing",
     .parse = ok(R"({"data":{}})"),
     .failure = "元宝解析失败（code -1）",
     .log = {},
     .feed_requests = 0},
    {.name = "code_beyond_64_bits",
     .parse = ok(R"({"code":9223372036854775808})"),
     .failure = "元宝解析失败（code -1）",
     .log = {},
     .feed_requests = 0},
    {.name = "code_with_msg",
     .parse = ok(R"({"code":7,"msg":"请求太频繁"})"),
     .failure = "元宝解析失败：请求太频繁",
     .log = {},
     .feed_requests = 0},
    {.name = "code_without_msg",
     .parse = ok(R"({"code":7,"msg":""})"),
     .failure = "元宝解析失败（code 7）",
     .log = {},
     .feed_requests = 0},
    {.name = "msg_says_the_sign_in_expired",
     .parse = ok(R"({"code":7,"msg":"登录已过期，请重新登录"})"),
     .failure = "元宝解析失败：登录已过期，请重新登录",
     .log = {},
     .feed_requests = 0,
     .clears_sign_in = true},
    {.name = "no_data", .parse = ok(R"({"code":0})"), .failure = "元宝没给解析结果", .log = {}, .feed_requests = 0},
    {.name = "data_null",
     .parse = ok(R"({"code":0,"data":null})"),
     .failure = "元宝没解析出这条视频，可能已删除或不支持",
     .log = {},
     .feed_requests = 0},
    {.name = "playable_url_does_not_parse",
     .parse = ok(parse_body("not a url?token=T&eid=E")),
     .failure = "播放地址不对：…",
     .log = {},
     .feed_requests = 0},
    {.name = "no_token",
     .parse = ok(parse_body("https://c.example/p?eid=E")),
     .failure = "元宝给的播放地址里缺 token 或 eid",
     .log = {},
     .feed_requests = 0},
    {.name = "empty_eid",
     .parse = ok(parse_body("https://c.example/p?token=T&eid=")),
     .failure = "元宝给的播放地址里缺 token 或 eid",
     .log = {},
     .feed_requests = 0},
    {.name = "token_twice_plus_and_percent_2b",
     .parse = ok(parse_body("https://c.example/p?token=first&eid=E1&&token=a%2Bb+c")),
     .log = {"元宝解析成功：eid=E1 token长度=5"},
     .feed_request_body = R"({"baseReq":{"generalToken":"a+b c"},"exportId":"E1"})"},
    {.name = "eid_echoes_the_cookie",
     .parse = ok(parse_body(fmt::format("https://c.example/p?token=T&eid={}", kSecret))),
     .log = {"元宝解析成功：eid=*** token长度=1"},
     .feed_request_body = fmt::format(R"({{"baseReq":{{"generalToken":"T"}},"exportId":"{}"}})", kSecret)},
    {.name = "long_eid",
     .parse = ok(parse_body("https://c.example/p?token=T&eid=" + repeat("%E9%95%BF", 30))),
     .log = {"元宝解析成功：eid=" + repeat("长", 24) + " token长度=1"},
     .feed_request_body = R"({"baseReq":{"generalToken":"T"},"exportId":")" + repeat("长", 30) + "\"}"},
    // The feed service.
    {.name = "feed_address_does_not_parse",
     .channels_site = "http://[::1",
     .failure = "接口地址不对：…",
     .feed_requests = 0},
    {.name = "feed_not_sent", .feed = "", .failure = "视频号接口请求失败：Empty reply from server"},
    {.name = "feed_html",
     .feed = reply("403 Forbidden", kHtml, "text/html"),
     .failure = "视频号返回的不是 JSON",
     .log = {kResolved, "视频号接口 HTTP 403 Forbidden 不是 JSON：" + truncate_scalars(kHtml, 200)}},
    {.name = "err_code_with_message",
     .feed = ok(R"({"errCode":-100,"errMsg":"参数错误"})"),
     .failure = "视频号接口报错：参数错误"},
    {.name = "err_message_echoes_the_cookie",
     .feed = ok(Json{{"errCode", -100}, {"errMsg", "参数错误：" + kCookie}}.dump()),
     .failure = "视频号接口报错：参数错误：***"},
    {.name = "wide_feed_reply",
     .feed = ok(kWideFeed),
     .failure = "视频号返回的不是 JSON",
     .log = {kResolved, "视频号接口 HTTP 200 OK 不是 JSON：" + truncate_scalars(kWideFeed, 200)}},
    {.name = "err_code_alone", .feed = ok(R"({"errCode":-100})"), .failure = "视频号接口报错（-100）"},
    {.name = "err_code_as_text_counts_as_zero",
     .feed = ok(R"({"errCode":"-1","data":{"feedInfo":{"videoUrl":"https://cdn.example/v.mp4"}}})"),
     .title = "元宝描述"},
    {.name = "feed_without_data", .feed = ok(R"({"errCode":0})"), .failure = "视频号没给数据"},
    {.name = "feed_notice",
     .feed = ok(R"({"data":{"errMsg":{"title":"该视频已被删除"}}})"),
     .failure = "视频号说：该视频已被删除"},
    {.name = "feed_notice_echoes_the_cookie",
     .feed = ok(Json{{"data", {{"errMsg", {{"title", fmt::format("{} 已失效", kSecret)}}}}}}.dump()),
     .failure = "视频号说：*** 已失效"},
    {.name = "feed_data_null", .feed = ok(R"({"data":null})"), .failure = "视频号没给视频信息"},
    {.name = "no_feed_info",
     .feed = ok(R"({"data":{"errMsg":{"title":""},"authorInfo":{}}})"),
     .failure = "视频号没给视频信息"},
    {.name = "no_video_address", .feed = ok(R"({"data":{"feedInfo":{}}})"), .failure = "视频号没给视频地址"},
    {.name = "h264_first",
     .feed = ok(feed_body(Json{{"videoUrl", ""},
                               {"h264VideoInfo", {{"videoUrl", "https://cdn.example/264.mp4"}}},
                               {"h265VideoInfo", {{"videoUrl", "https://cdn.example/265.mp4"}}}})),
     .title = "元宝描述",
     .video_url = "https://cdn.example/264.mp4"},
    {.name = "h265_last",
     .feed = ok(feed_body(Json{{"videoUrl", ""}, {"h265VideoInfo", {{"videoUrl", "https://cdn.example/265.mp4"}}}})),
     .title = "元宝描述",
     .video_url = "https://cdn.example/265.mp4"},
    {.name = "h264_without_address_and_no_h265",
     .feed = ok(feed_body(Json{{"h264VideoInfo", Json::object()}})),
     .failure = "视频号没给视频地址"},
    {.name = "protocol_relative_refused",
     .feed = ok(feed_body(
         Json{{"videoUrl", "//cdn.example/v.mp4"}, {"h264VideoInfo", {{"videoUrl", "https://cdn.example/264.mp4"}}}})),
     .failure = "视频号没给视频地址"},
    {.name = "upper_case_scheme_refused",
     .feed = ok(feed_body(Json{{"videoUrl", "HTTPS://cdn.example/v.mp4"}})),
     .failure = "视频号没给视频地址"},
    {.name = "plain_http_accepted",
     .feed = ok(feed_body(Json{{"videoUrl", "http://cdn.example/v.mp4"}})),
     .title = "元宝描述",
     .video_url = "http://cdn.example/v.mp4"},
    // The three choices of a title after the description.
    {.name = "title_from_yuanbao",
     .feed = ok(feed_body(Json{{"videoUrl", "https://cdn.example/v.mp4"}, {"description", ""}})),
     .title = "元宝描述"},
    {.name = "title_from_the_nickname",
     .parse = ok(parse_body("https://channels.example/play?token=TOK&eid=EID", "")),
     .feed = ok(feed_body(Json{{"videoUrl", "https://cdn.example/v.mp4"}})),
     .title = "作者的视频号视频"},
    {.name = "title_fallback",
     .parse = ok(parse_body("https://channels.example/play?token=TOK&eid=EID", "")),
     .feed = ok(feed_body(Json{{"videoUrl", "https://cdn.example/v.mp4"}}, Json{{"nickname", ""}})),
     .title = "视频号视频"},
};

// "VmRSS" or "VmHWM" of this process, in bytes.
std::size_t memory_figure(std::string_view key) {
    // A line reads like "VmRSS:", a tab, padding, a number and "kB". One character after the key
    // is skipped, stoull passes over the remaining blanks and stops at the unit, and 1024 turns
    // the figure into bytes. The key works with its colon or without it.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return std::stoull(line.substr(key.size() + 1)) * 1024;
    // Reached when no line starts with the key, for example where the file cannot be opened.
    return 0;
}

// Every piece of `secret` that is `length` bytes long.
std::vector<std::string> pieces(std::string_view secret, std::size_t length = 6) {
    // Writing the condition as `at + length <= size` avoids an unsigned underflow for short
    // secrets. The 30-byte cookie gives 25 pieces, while the cookies "1" and " \t " give none, so
    // for those rows the search for leaks compares nothing.
    std::vector<std::string> out;
    for (std::size_t at = 0; at + length <= secret.size(); ++at) out.emplace_back(secret.substr(at, length));
    return out;
}

// GoogleTest builds a new fixture for each test and each table row, so the environment is prepared
// before the body runs and goes away after it.
class ResolverTest : public ::testing::Test {
protected:
    ResolverTest() { env.direct_connections(); }
    TempEnv env;
};

class ResolverCases : public ResolverTest, public ::testing::WithParamInterface<ResolverCase> {};

// One run per row: start both peers with the row's raw replies, make the call, then check cost,
// result, log, requests and settings in that order.
TEST_P(ResolverCases, Outcome) {
    const ResolverCase& c = GetParam();
    RawHttpPeer parse_service(c.parse);
    RawHttpPeer feed_service(c.feed);
    OutsideSites sites = outside_sites();
    sites.yuanbao_site = fmt::format("http://127.0.0.1:{}", parse_service.port());
    // A row's own address replaces the feed peer's, which stays up and must then see no request.
    sites.channels_site = c.channels_site.value_or(fmt::format("http://127.0.0.1:{}", feed_service.port()));
    // Holds the sign-in fields together with one unrelated setting, so that the check at the end
    // can tell clearing the sign-in from clearing too much.
    const Settings stored{
        {"saveDir", ""}, {"yuanbaoCookie", kCookie}, {"yuanbaoEverLoggedIn", true}, {"yuanbaoUntil", "2026/12/5"}};
    Shared shared(stored);

    // Peak memory from here on, with the heap's free pages handed back first
    // so that what the call allocates shows.
    ::malloc_trim(0);
    // Writing 5 to clear_refs sets the kernel's peak figure back to the present resident size.
    // Without this the peak of an earlier, larger row would count against this one. The temporary
    // stream is flushed and closed at the end of the statement, before the baseline is read.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t resident = memory_figure("VmRSS:");
    const auto started = std::chrono::steady_clock::now();
    auto video = resolve_channels_video(shared, c.cookie, "https://weixin.qq.com/sph/AbC", sites);
    // Generous bounds: every reply here takes milliseconds, and the widest
    // that is read about 10 MiB.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The peak less the baseline is what the process gained at its widest moment during the call.
    // A reply turned into a tree of millions of small values would show up here even when the
    // outcome is right.
    EXPECT_LT(memory_figure("VmHWM:") - resident, 32u * 1024 * 1024);

    if (!c.failure) {
        ASSERT_TRUE(video) << video.error();
        EXPECT_EQ(video->title, c.title);
        EXPECT_EQ(video->video_url, c.video_url);
        EXPECT_EQ(video->referer, sites.channels_site + "/");
    } else {
        ASSERT_FALSE(video);
        // The ellipsis is three bytes in UTF-8, hence the 3. "播放地址不对：…" is 24 bytes long, and the
        // error must start with its first 21; the rest is free to vary.
        if (c.failure->ends_with("…")) {
            EXPECT_TRUE(video.error().starts_with(c.failure->substr(0, c.failure->size() - 3))) << video.error();
        } else {
            EXPECT_EQ(video.error(), *c.failure);
        }
    }
    const auto log = log_messages();
    EXPECT_EQ(log, c.log);
    // Looks for any six-byte run of the cookie, so a leak of just a part is caught as well, such
    // as "SECRET" left over by a cut. Both the log and the error text are searched, since a
    // service may echo the cookie into either.
    for (const std::string& piece : pieces(c.cookie)) {
        for (const auto& line : log) EXPECT_EQ(line.find(piece), std::string::npos) << piece << " in " << line;
        if (!video) {
            EXPECT_EQ(video.error().find(piece), std::string::npos) << piece << " in " << video.error();
        }
    }
    EXPECT_EQ(parse_service.requests().size(), c.parse_requests);
    const auto feed_requests = feed_service.requests();
    EXPECT_EQ(feed_requests.size(), c.feed_requests);
    if (c.feed_request_body) {
        // Stops the test before the index below could run past an empty list.
        ASSERT_EQ(feed_requests.size(), 1u);
        EXPECT_EQ(feed_requests[0].body, *c.feed_request_body);
    }

    Settings now = shared.settings.copy();
    if (c.clears_sign_in) {
        // An expired sign-in empties the cookie and its end date but keeps yuanbaoEverLoggedIn and
        // the save folder. The same state is expected in memory and from load_settings(), so a
        // clear that is not saved fails here.
        Settings cleared = stored;
        cleared["yuanbaoCookie"] = "";
        cleared["yuanbaoUntil"] = "";
        EXPECT_EQ(now, cleared);
        EXPECT_EQ(load_settings(), cleared);
    } else {
        EXPECT_EQ(now, stored);
    }
}

// The name function makes a row selectable by its name instead of an index. GoogleTest accepts
// letters, digits and underscores there and requires names to be unique, which binds the `name` of
// each row.
INSTANTIATE_TEST_SUITE_P(Table, ResolverCases, ::testing::ValuesIn(RESOLVER_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// What the two services receive, byte for byte and in order.
TEST_F(ResolverTest, RequestsOnTheWire) {
    RawHttpPeer parse_service(ok(kParse));
    RawHttpPeer feed_service(ok(kFeed));
    OutsideSites sites = outside_sites();
    sites.yuanbao_site = fmt::format("http://127.0.0.1:{}", parse_service.port());
    sites.channels_site = fmt::format("http://127.0.0.1:{}", feed_service.port());
    Shared shared(Json{{"yuanbaoCookie", kCookie}});
    using std::chrono::duration_cast, std::chrono::milliseconds, std::chrono::system_clock;
    // The two clock readings bracket the call, so the millisecond time in the feed request's _rid
    // can be checked without knowing it exactly.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(resolve_channels_video(shared, kCookie, "https://weixin.qq.com/sph/AbC", sites));
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();

    // Host and Content-Length are left out because they follow from the port and the body. What
    // remains keeps its order, so the comparisons below also pin the order of the headers.
    auto ours = [](const testing::RawRequest& request) {
        std::vector<std::string> lines;
        for (const auto& line : request.header_lines())
            if (!line.starts_with("Host:") && !line.starts_with("Content-Length:")) lines.push_back(line);
        return lines;
    };
    ASSERT_EQ(parse_service.requests().size(), 1u);
    const auto parse = parse_service.requests()[0];
    EXPECT_TRUE(parse.head.starts_with("POST /api/weixin/get_parse_result HTTP/1.1\r\n")) << parse.head;
    EXPECT_EQ(ours(parse).front(), "cookie: " + kCookie);
    EXPECT_EQ(ours(parse).size(), 9u);
    // Compared as text and not as parsed JSON, so the order of the keys and the absence of spaces
    // count as well.
    EXPECT_EQ(parse.body, R"({"scene":1,"type":"video_channel_url","url":"https://weixin.qq.com/sph/AbC"})");

    ASSERT_EQ(feed_service.requests().size(), 1u);
    const auto feed = feed_service.requests()[0];
    const std::regex line(fmt::format(
        R"(POST /finder-preview/api/feed/get_feed_info\?_rid=([0-9]+)&_pageUrl=http%3A%2F%2F127\.0\.0\.1%3A{}%2Ffinder-preview%2Fpages%2Ffeed HTTP/1\.1)",
        feed_service.port()));
    std::smatch match;
    // Needs a name of its own: the match object keeps iterators into this string, and they are
    // read below.
    const std::string request_line = feed.head.substr(0, feed.head.find("\r\n"));
    ASSERT_TRUE(std::regex_match(request_line, match, line)) << request_line;
    const long long rid = std::stoll(match[1]);
    EXPECT_GE(rid, before);
    EXPECT_LE(rid, after);
    // The referer is the playable address exactly as the parse service gave it, query included,
    // while the origin is the feed site.
    EXPECT_EQ(ours(feed), (std::vector<std::string>{
                              "accept: application/json, text/plain, */*",
                              "content-type: application/json",
                              "origin: " + sites.channels_site,
                              "referer: https://channels.example/play?token=TOK&eid=EID",
                              "user-agent: " + std::string(kBrowserUserAgent),
                          }));
    EXPECT_EQ(feed.body, R"({"baseReq":{"generalToken":"TOK"},"exportId":"EID"})");
}

// Numbers, nulls, missing keys and values that are not objects all come back as an empty text, so
// a caller can treat them like an absent field. The array case holds the very text asked for and
// still gives nothing.
TEST(JsonStr, OnlyNonEmptyTextsOfObjects) {
    const Json object{{"t", "x"}, {"e", ""}, {"n", 1}, {"z", nullptr}};
    EXPECT_EQ(json_str(object, "t"), "x");
    for (const char* key : {"e", "n", "z", "missing"}) EXPECT_EQ(json_str(object, key), "") << key;
    EXPECT_EQ(json_str(Json::array({"t"}), "t"), "");
    EXPECT_EQ(json_str(Json("t"), "t"), "");
}

}  // namespace
}  // namespace quillet
