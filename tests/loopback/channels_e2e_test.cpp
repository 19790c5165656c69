// A WeChat Channels download through the whole job, in the test build whose
// Yuanbao and Channels sites are the loopback servers of this test.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <fstream>

#include "config/outside_sites.hpp"
#include "fakes/fake_ytdlp.hpp"
#include "fakes/log_lines.hpp"
#include "lib/app/start_task.hpp"
#include "support/fake_shell.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_env.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::FakeShell;
using testing::FakeYtdlp;
using testing::log_messages;
using testing::LoopbackServer;
using testing::read_file;
using testing::TempEnv;

// Fixed ports, since the build's own site addresses name them; the servers below must listen on
// exactly these.
constexpr int kYuanbaoPort = 47811;
constexpr int kChannelsPort = 47812;
constexpr std::string_view kCookie = "uid=1; session=loopbackSession42";

// The values form a chain: the stored cookie earns a playable address, its token and eid earn the
// feed, and the feed gives the video's address and title. A break at one link keeps the file from
// appearing.
TEST(ChannelsLoopback, AStoredSignInDownloadsTheVideoUnderItsTitle) {
    // Fatal checks, so a build with other site addresses stops here, before the task can send a
    // request.
    ASSERT_EQ(outside_sites().yuanbao_site, fmt::format("http://127.0.0.1:{}", kYuanbaoPort));
    ASSERT_EQ(outside_sites().channels_site, fmt::format("http://127.0.0.1:{}", kChannelsPort));
    TempEnv env;
    env.direct_connections();
    // Both tools are there, so nothing is fetched.
    FakeYtdlp tools;
    std::ofstream(tools.tools() / "ffmpeg") << "";

    std::string video_body(300 * 1024, '\0');
    // The bytes repeat every 251 places (0, 31, 62, and 28 at index 9). As 251 is an odd prime,
    // blocks of a power-of-two size differ from their neighbours, so a lost or swapped block shows
    // in the comparison.
    for (std::size_t i = 0; i < video_body.size(); ++i) video_body[i] = static_cast<char>(i * 31 % 251);
    LoopbackServer video;
    video.http().Get("/v.mp4", [&](const httplib::Request& request, httplib::Response& response) {
        if (request.get_header_value("referer") != outside_sites().channels_site + "/") {
            response.status = 403;
            return;
        }
        response.set_content(video_body, "video/mp4");
    });
    // No fixed port is needed: the program learns this address only from the feed.
    video.start();

    // The parse service accepts the stored cookie only; the sign-in's probe
    // sends the same request.
    LoopbackServer yuanbao;
    yuanbao.http().Post(
        "/api/weixin/get_parse_result", [](const httplib::Request& request, httplib::Response& response) {
            if (request.get_header_value("cookie") != kCookie) {
                response.status = 401;
                return;
            }
            const std::string playable = outside_sites().channels_site + "/finder-preview/play?token=T0&eid=E9";
            response.set_content(Json{{"code", 0}, {"data", {{"playable_url", playable}, {"desc", "元宝描述"}}}}.dump(),
                                 "application/json");
        });
    yuanbao.start(kYuanbaoPort);
    LoopbackServer channels;
    channels.http().Post(
        "/finder-preview/api/feed/get_feed_info", [&](const httplib::Request& request, httplib::Response& response) {
            const auto body = parse_json(request.body);
            // A body that did not parse is ruled out first, as the lookups after it dereference
            // it. The refusal lies in errCode; the HTTP status is left alone.
            if (!body || (*body)["exportId"] != "E9" || (*body)["baseReq"]["generalToken"] != "T0") {
                response.set_content(R"({"errCode":-1,"errMsg":"bad request"})", "application/json");
                return;
            }
            // The slash would split a path, so the file is expected as 周末_日常. The title differs
            // from the parse service's 元宝描述, which shows which of the two names the file.
            const Json feed{{"videoUrl", video.url("/v.mp4")}, {"description", "周末/日常"}};
            response.set_content(Json{{"errCode", 0}, {"data", {{"feedInfo", feed}}}}.dump(), "application/json");
        });
    channels.start(kChannelsPort);

    const fs::path save = env.root() / "保存";
    fs::create_directories(save);
    auto [shell, app] = FakeShell::make(Json{{"saveDir", save.string()}, {"yuanbaoCookie", std::string(kCookie)}});
    // Set by hand, so that the last check proves the task cleared it.
    shell->shared_state()->busy.with([](bool& busy) { busy = true; });
    const std::string link = "https://weixin.qq.com/sph/AbCdE";
    start_task(app, link);

    const auto done = shell->events_named("done");
    ASSERT_EQ(done.size(), 1u);
    // The second 保存 in the message is the name of the save folder.
    EXPECT_EQ(done[0].payload, (Json{{"ok", true}, {"message", "下载完成，已保存到保存"}}));
    EXPECT_EQ(read_file(save / "周末_日常.mp4"), video_body);
    EXPECT_FALSE(fs::exists(save / "周末_日常.part"));
    const auto progress = shell->events_named("progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().payload, (Json{{"phase", "download"}, {"percent", 100.0}, {"text", "周末_日常.mp4"}}));
    // At least one, because a probe may add to the count; the feed has no such second caller.
    EXPECT_GE(yuanbao.count("/api/weixin/get_parse_result"), 1u);
    EXPECT_EQ(channels.count("/finder-preview/api/feed/get_feed_info"), 1u);

    const auto log = log_messages();
    // Compares the whole log, so an extra or reordered line fails too. The length 2 is that of
    // "T0", whose text stays out.
    EXPECT_EQ(log, (std::vector<std::string>{"开始下载：[视频号] " + link, "元宝解析成功：eid=E9 token长度=2",
                                             "下载完成：周末_日常.mp4"}));
    for (const auto& line : log) EXPECT_EQ(line.find("loopbackSession42"), std::string::npos) << line;
    EXPECT_FALSE(shell->shared_state()->busy.copy());
}

}  // namespace
}  // namespace quillet
