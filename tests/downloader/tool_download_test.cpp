// The bounds of one tool download: a slow honest body arrives however long
// it takes, a stalled one and an endless one fail.
#include <gtest/gtest.h>

#include <chrono>

#include "downloader/tool_server.hpp"

namespace quillet {
namespace {

using namespace std::chrono_literals;

// Points the first table row at the standard routes before each test body runs. A test then
// replaces or alters a route to make the transfer slow, stalled or endless.
class ToolDownloadTest : public ToolsManagerTest {
protected:
    ToolDownloadTest() {
        serve_standard_tools();
        table = rows();
    }
    // Fetches row 0 only, straight through download_tool_file, so the limits can be varied without
    // a full ensure_tools run.
    std::expected<void, std::string> attempt(const ToolFetchLimits& limits = kToolFetchLimits) {
        return download_tool_file(table[0], tools / "yt-dlp", sink(), limits);
    }
    std::vector<ToolSpec> table;
};

// 1500 KiB in pieces of 16 KiB takes 94 pieces with 93 pauses of 170 ms, about 15.8 seconds. The
// rate stays near 94 KiB a second, far above the stall limit.
TEST_F(ToolDownloadTest, ASlowHonestBodyArrivesPastTheChecksumListsDeadline) {
    Route slow;
    slow.body = payload(1500 * 1024, 's');
    slow.pace_bytes = 16 * 1024;
    slow.pace_every = 170ms;
    route("/dl/yt-dlp_linux", slow);
    // The body differs from the standard one, so the list needs its digest too.
    serve("/dl/SHA2-256SUMS", sha256_hex(slow.body) + "  yt-dlp_linux\n");
    const auto started = std::chrono::steady_clock::now();
    auto done = attempt();
    ASSERT_TRUE(done) << done.error();
    // The premise: the transfer outlasted the 15 seconds that bound a whole request.
    EXPECT_GT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_TRUE(read_file(tools / "yt-dlp") == slow.body);
}

TEST_F(ToolDownloadTest, AStalledBodyFailsAtTheStallLimit) {
    // The server falls silent for 25 seconds after a third of the body, longer than the 15 second
    // stall window.
    routes["/dl/yt-dlp_linux"].stall_first = 1;
    auto done = attempt();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Operation too slow. Less than 1024 bytes/sec transferred the last 15 seconds");
    EXPECT_FALSE(fs::exists(tools / "yt-dlp"));
}

TEST_F(ToolDownloadTest, AnEndlessBodyStopsAtItsBound) {
    routes["/dl/yt-dlp_linux"].endless = true;
    ToolFetchLimits limits = kToolFetchLimits;
    limits.body_limit = 4 << 20;
    auto done = attempt(limits);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "对方发来的内容超过了 4 MiB 的上限");
    // The size check also needs the partial file to exist, since file_size throws for a missing
    // path.
    EXPECT_LE(fs::file_size(tools / "yt-dlp.part"), limits.body_limit);
    EXPECT_FALSE(fs::exists(tools / "yt-dlp"));
}

TEST_F(ToolDownloadTest, TheChecksumListKeepsItsDeadline) {
    Route trickle;
    // The 40 KiB of newlines take 20 pieces, so the digest line comes only after 20 one-second
    // pauses. At 2048 bytes a second the stall limit of 1024 isn't reached, which leaves the total
    // deadline to end the request.
    trickle.body = std::string(40 * 1024, '\n') + sha256_hex(ytdlp_body) + "  yt-dlp_linux\n";
    trickle.pace_bytes = 2048;
    trickle.pace_every = 1s;
    route("/dl/SHA2-256SUMS", trickle);
    auto done = attempt();
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("Operation timed out after 15")) << done.error();
    EXPECT_FALSE(fs::exists(tools / "yt-dlp"));
}

}  // namespace
}  // namespace quillet
