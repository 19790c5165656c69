/*
 * Drives download_direct against local HTTP servers and checks the returned path, the progress
 * events and what is left on disk. A fixture serves bodies in pieces and holds back each piece
 * until the event for the one before it has been handled, which makes the percentages predictable.
 * Its handler runs beside the test and reads the shared `serve` settings, so a test sets them
 * before it starts a download. The remaining tests cover request headers, cancelling, stalls, a
 * full disk and names taken by other files, links or a second download. In them a video arrives
 * under a `.part` name first and gets its final name when complete.
 */
#include "channels/direct_download.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "channels/video_file_name.hpp"
#include "lib/core/posix.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/raw_http_peer.hpp"
#include "support/temp_env.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::RawHttpPeer;
using testing::read_file;
using testing::SilentHttpPeer;
using testing::TempEnv;
using testing::write_file;

// Counts the progress events, so that the server sends its next piece only
// after the download has handled the last one: every piece then arrives as
// one chunk of its own.
class Pacer {
public:
    void event() {
        std::lock_guard lock(m_mutex);
        ++m_events;
        m_changed.notify_all();
    }
    // False when the test ends first.
    bool wait_for(std::size_t events) {
        // The predicate is checked before sleeping, so an event that came earlier is not missed
        // and a wait for zero events returns at once. Once stopped, the answer is false even if
        // enough events were counted.
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stopped || m_events >= events; });
        return !m_stopped;
    }
    // Needed before a second download in the same test, whose pieces are again counted from zero.
    // Nobody is notified, because lowering the count cannot satisfy a waiter.
    void reset() {
        std::lock_guard lock(m_mutex);
        m_events = 0;
    }
    // Final for this object: reset() clears the count but not this flag.
    void stop() {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_events = 0;
    bool m_stopped = false;
};

// Complete sends what was announced, Break drops the connection after the last piece, and Stall
// keeps it open without sending more.
enum class Ending { Complete, Break, Stall };

struct Serve {
    int status = 200;
    // Sizes in bytes, one entry for each write. The piece at index 0 is filled with 'a', the next
    // with 'b' and so on.
    std::vector<std::size_t> pieces;
    bool declared = true;  // Content-Length given
    Ending ending = Ending::Complete;
    std::string content_type = "video/mp4";
};

class DirectDownloadTest : public ::testing::Test {
protected:
    DirectDownloadTest() {
        env.direct_connections();
        // The handler captures the fixture and reads `serve` when a request arrives, so a test may
        // fill it in after construction.
        server.http().Get("/video", [this](const httplib::Request&, httplib::Response& res) { answer(res); });
        server.start();
    }
    ~DirectDownloadTest() override {
        // Stopping the pacer first wakes a handler that still waits for an event, for instance
        // after a download that ended early. Otherwise stopping the server could wait on that
        // handler.
        pacer.stop();
        server.stop();
    }

    // Turns `serve` into one of four answers: a short text for a status of 300 and above, an empty
    // body with a length, a body of announced length, or a chunked one without a length.
    void answer(httplib::Response& res) {
        res.status = serve.status;
        if (serve.status >= 300) {
            res.set_content("no", "text/plain");
            return;
        }
        std::size_t total = 0;
        for (std::size_t piece : serve.pieces) total += piece;
        // An empty body of unknown length does not stop here. It goes on to the chunked provider,
        // which finds no piece to send and finishes at once.
        if (total == 0 && serve.declared) {
            res.set_content("", serve.content_type);
            return;
        }
        auto provide = [this, total](std::size_t offset, httplib::DataSink& sink) {
            std::size_t index = 0;
            // Finds the piece that starts at `offset` by adding up sizes. With pieces 333, 333 and
            // 334 and an offset of 666 the loop ends at index 2, so 334 times 'c' goes out. This
            // relies on each write sending a whole piece, which keeps the offset on a boundary.
            for (std::size_t at = 0; at < offset; at += serve.pieces[index++]) {
            }
            if (index == serve.pieces.size()) {
                // Returning false makes httplib give up the response, so the client sees the
                // connection end before the announced length.
                if (serve.ending == Ending::Break) return false;
                if (serve.ending == Ending::Stall) {
                    server.idle_for(std::chrono::seconds(30));
                    return false;
                }
                // Ends a chunked body. A complete body of announced length does not get here,
                // because the server stops asking once that length is sent.
                sink.done();
                return true;
            }
            // The piece at `index` waits for as many events as there are pieces before it, so the
            // first goes out immediately.
            if (!pacer.wait_for(index)) return false;
            const std::string piece(serve.pieces[index], static_cast<char>('a' + index));
            return sink.write(piece.data(), piece.size());
        };
        if (serve.declared) {
            // A transfer that breaks or stalls announces more than it sends.
            const std::size_t length = serve.ending == Ending::Complete ? total : total * 2;
            res.set_content_provider(
                length, serve.content_type,
                [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) { return provide(offset, sink); });
        } else {
            res.set_chunked_content_provider(serve.content_type, provide);
        }
    }

    // The callback records the event, then runs the test's hook, and tells the pacer last.
    // Whatever the hook does, such as creating a file or setting the cancel flag, is therefore
    // done before the server may send the next piece.
    std::expected<std::string, std::string> download(const fs::path& to, DirectDownloadOptions options = {}) {
        return download_direct(
            server.url("/video"), to, {{"referer", "https://channels.example/"}},
            [this](const Json& event) {
                events.push_back(event);
                if (on_event) on_event(event);
                pacer.event();
            },
            cancel, options);
    }

    std::vector<double> percents() const {
        std::vector<double> out;
        for (const Json& event : events) out.push_back(event["percent"].get<double>());
        return out;
    }

    TempEnv env;
    LoopbackServer server;
    Serve serve;
    Pacer pacer;
    // Grows over the life of the fixture; a test that downloads twice clears it in between.
    std::vector<Json> events;
    std::function<void(const Json&)> on_event;
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    // Uses `env`, so it has to be declared after it: members are initialized in order of
    // declaration. The partial file shares the folder and the stem of the target and differs in
    // its extension.
    fs::path folder = env.root() / "save" / "视频";
    fs::path target = folder / "标题.mp4";
    fs::path partial = folder / "标题.part";
};

// The rows fill this by position, so a field added in the middle would shift the values after it.
struct DirectCase {
    const char* name;
    Serve serve;
    bool cancel_first;
    std::optional<std::string> failure;  // nullopt: success; a text ending in "…" is a prefix
    std::vector<double> percents;
    std::optional<std::size_t> partial_size;  // nullopt: no partial file left
};

void PrintTo(const DirectCase& c, std::ostream* os) { *os << c.name; }

class DirectDownloadCases : public DirectDownloadTest, public ::testing::WithParamInterface<DirectCase> {};

// Success requires the target with the full size, and failure requires that no target exists.
// Whether a partial file remains is stated by the row in both cases.
TEST_P(DirectDownloadCases, Outcome) {
    const DirectCase& c = GetParam();
    serve = c.serve;
    cancel->store(c.cancel_first);
    auto result = download(target);

    if (!c.failure) {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, target.string());
        std::size_t total = 0;
        for (std::size_t piece : c.serve.pieces) total += piece;
        EXPECT_EQ(read_file(target).size(), total);
    } else {
        ASSERT_FALSE(result);
        // The 3 removes the ellipsis, which is three bytes long, so "transfer closed…" compares
        // the first 15 bytes of the error and leaves its remaining wording open.
        if (c.failure->ends_with("…")) {
            EXPECT_TRUE(result.error().starts_with(c.failure->substr(0, c.failure->size() - 3))) << result.error();
        } else {
            EXPECT_EQ(result.error(), *c.failure);
        }
        EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_EQ(percents(), c.percents);
    // The percentage is copied from the event itself because it was compared just above. This line
    // checks that the phase and the text are right and that there are no other fields.
    for (const Json& event : events)
        EXPECT_EQ(event, (Json{{"phase", "download"}, {"percent", event["percent"]}, {"text", "标题.mp4"}}));
    EXPECT_EQ(fs::exists(partial), c.partial_size.has_value());
    if (c.partial_size) {
        EXPECT_EQ(read_file(partial).size(), *c.partial_size);
    }
}

// Percentages are rounded to tenths: one byte of three gives 33.3 and two give 66.7, while a body
// without a length reports 0.0 throughout. A broken transfer keeps its 500 bytes as a partial
// file, but a cancelled one leaves nothing. The web page row writes its type in mixed case with a
// charset after it, so the check has to ignore both.
const DirectCase DIRECT_CASES[] = {
    {"thirds_of_a_known_size", {200, {333, 333, 334}}, false, std::nullopt, {33.3, 66.6, 100.0}, std::nullopt},
    {"thirds_rounded_to_tenths", {200, {1, 1, 1}}, false, std::nullopt, {33.3, 66.7, 100.0}, std::nullopt},
    {"no_length", {200, {100, 200, 300}, false}, false, std::nullopt, {0.0, 0.0, 0.0}, std::nullopt},
    {"forbidden", {403, {}}, false, "下载失败：对方返回 403 Forbidden", {}, std::nullopt},
    {"cancel_before_the_first_chunk", {200, {333, 333, 334}}, true, "已取消", {}, std::nullopt},
    {"break_mid_body", {200, {250, 250}, true, Ending::Break}, false, "transfer closed…", {25.0, 50.0}, 500},
    {"empty_body", {200, {}}, false, "下载失败：对方返回的内容是空的", {}, std::nullopt},
    {"no_content", {204, {}}, false, "下载失败：对方返回的内容是空的", {}, std::nullopt},
    {"empty_body_of_unknown_length", {200, {}, false}, false, "下载失败：对方返回的内容是空的", {}, std::nullopt},
    {"web_page",
     {200, {100}, true, Ending::Complete, "Text/HTML; charset=utf-8"},
     false,
     "下载失败：对方返回的是网页，不是视频",
     {},
     std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, DirectDownloadCases, ::testing::ValuesIn(DIRECT_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Pins the order of the headers: the program's user agent comes first, then the extra ones as
// given. Host and Accept are filtered out of the comparison, and the query must reach the server
// unchanged.
TEST(DirectDownloadRequest, SendsTheUserAgentThenTheExtraHeaders) {
    TempEnv env;
    env.direct_connections();
    RawHttpPeer video("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nmp4");
    const fs::path target = env.root() / "v.mp4";
    auto result = download_direct(
        fmt::format("http://127.0.0.1:{}/v?x=1", video.port()), target,
        {{"referer", "https://channels.example/"}, {"x-more", "1"}}, [](const Json&) {},
        std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(result) << result.error();
    const auto requests = video.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& seen = requests[0];
    EXPECT_TRUE(seen.head.starts_with("GET /v?x=1 HTTP/1.1\r\n")) << seen.head;
    std::vector<std::string> ours;
    for (const auto& line : seen.header_lines())
        if (!line.starts_with("Host:") && !line.starts_with("Accept:")) ours.push_back(line);
    EXPECT_EQ(ours, (std::vector<std::string>{"user-agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) Harbex/1.0",
                                              "referer: https://channels.example/", "x-more: 1"}));
    EXPECT_EQ(read_file(target), "mp4");
}

// A server that takes the request and withholds its answer does not hold
// the download once it is cancelled.
TEST(DirectDownloadRequest, ACancelWhileTheAnswerIsWithheldEndsTheDownload) {
    TempEnv env;
    env.direct_connections();
    SilentHttpPeer video;
    const fs::path target = env.root() / "v.mp4";
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Waits until the server has seen the connection and then a little longer, so that the cancel
    // falls into the wait for an answer and not into connecting.
    std::thread canceller([&] {
        while (video.connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel->store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    auto result = download_direct(
        fmt::format("http://127.0.0.1:{}/v", video.port()), target, {}, [](const Json&) {}, cancel);
    const auto took = std::chrono::steady_clock::now() - started;
    // Joined before the first ASSERT, since an early return with a thread still joinable would
    // terminate the whole test program.
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "已取消");
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_FALSE(fs::exists(env.root() / "v.part"));
    EXPECT_FALSE(fs::exists(target));
}

// A file that takes the target's name while the download runs is never
// replaced: the video takes the next free name, or the rename fails.
TEST_F(DirectDownloadTest, NeverReplacesAFileThatTookTheName) {
    serve = {200, {400, 600}};
    const fs::path chosen = unique_video_path(folder, "标题");
    ASSERT_EQ(chosen, target);
    // Takes the name at the first event, after the target was chosen and before the video is
    // complete. The check for existence keeps later events from writing it again.
    on_event = [&](const Json&) {
        if (!fs::exists(chosen)) write_file(chosen, "someone else's");
    };
    // The other name is worked out when it is asked for. By then "标题.mp4" is taken, so the lookup
    // gives "标题 (1).mp4".
    auto moved = download(chosen, {.another_name = [&] { return unique_video_path(folder, "标题"); }});
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, (folder / "标题 (1).mp4").string());
    EXPECT_EQ(read_file(folder / "标题 (1).mp4").size(), 1000u);
    EXPECT_EQ(read_file(chosen), "someone else's");
    EXPECT_FALSE(fs::exists(partial));

    // Without a way to another name the rename fails and the complete
    // partial file stays.
    events.clear();
    // The first download left the count at 2. Without the reset the second would send its pieces
    // without waiting for the events between them.
    pacer.reset();
    auto refused = download(chosen);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "File exists (os error 17)");
    EXPECT_EQ(read_file(chosen), "someone else's");
    EXPECT_EQ(read_file(partial).size(), 1000u);
}

// The ways in which the partial file's name can already be in use. Both kinds of link lead to a
// file outside the save folder, which must keep its content too.
enum class Planted { UsersFile, HardLink, SymbolicLink, Fifo };

struct PlantedCase {
    const char* name;
    Planted planted;
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

class TakenPartialName : public DirectDownloadTest, public ::testing::WithParamInterface<PlantedCase> {};

// Whatever holds the partial file's name after the target was chosen stays
// as it was, and the video takes the next free name.
TEST_P(TakenPartialName, LeavesItAloneAndTakesAFreeName) {
    const Planted planted = GetParam().planted;
    serve = {200, {400, 600}};
    const fs::path outside = env.root() / "elsewhere" / "theirs.mp4";
    write_file(outside, "theirs");
    // Nothing has been downloaded yet, so the folder has to be made before anything can be planted
    // in it.
    fs::create_directories(folder);
    switch (planted) {
        case Planted::UsersFile:
            write_file(partial, "mine");
            break;
        case Planted::HardLink:
            fs::create_hard_link(outside, partial);
            break;
        case Planted::SymbolicLink:
            fs::create_symlink(outside, partial);
            break;
        case Planted::Fifo:
            ASSERT_EQ(::mkfifo(partial.c_str(), 0644), 0);
            break;
    }
    // symlink_status looks at the link itself. With status the symbolic link would count as the
    // regular file it points to, and a link replaced by a file would go unnoticed.
    const fs::file_type kind = fs::symlink_status(partial).type();

    // Runs on its own thread so that a download stuck on the FIFO can be reported: opening a FIFO
    // for writing blocks until a reader appears.
    auto running = std::async(std::launch::async, [&] {
        return download(target, {.another_name = [&] { return unique_video_path(folder, "标题"); }});
    });
    UniqueFd reader;
    if (running.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
        // Opening the reading end without blocking succeeds at once and releases the stuck writer.
        // The descriptor stays open until the test ends, so get() below can return and the failure
        // is reported instead of a hang.
        ADD_FAILURE() << "the download is held";
        // A writer waiting for a reader of the FIFO goes on once there is one.
        reader = UniqueFd(::open(partial.c_str(), O_RDONLY | O_NONBLOCK));
    }
    auto result = running.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (folder / "标题 (1).mp4").string());
    EXPECT_EQ(read_file(folder / "标题 (1).mp4").size(), 1000u);
    // The target's own name was free, yet it stays unused: a taken partial name makes the download
    // give up the pair and move on to the next one.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(folder / "标题 (1).part"));
    EXPECT_EQ(fs::symlink_status(partial).type(), kind);
    if (planted == Planted::UsersFile) {
        EXPECT_EQ(read_file(partial), "mine");
    }
    // Writing through either link would have changed this file, even with the link itself still in
    // place.
    EXPECT_EQ(read_file(outside), "theirs");
}

const PlantedCase PLANTED_CASES[] = {
    {"users_file", Planted::UsersFile},
    {"hard_link_to_a_file_elsewhere", Planted::HardLink},
    {"symbolic_link_out_of_the_folder", Planted::SymbolicLink},
    {"fifo", Planted::Fifo},
};

INSTANTIATE_TEST_SUITE_P(Table, TakenPartialName, ::testing::ValuesIn(PLANTED_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Two downloads of one title at once (two program instances): each ends
// with its own video under its own name.
TEST(DirectDownloadTogether, TwoDownloadsOfOneTitleKeepTheirOwnVideos) {
    TempEnv env;
    env.direct_connections();
    const fs::path folder = env.root() / "save";
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;  // downloads that have written their first half
    LoopbackServer server;
    // Makes a handler that sends 2000 bytes in two halves, the second of them once both downloads
    // have reported progress. Both are then under way at the same moment and neither can finish
    // before the other has begun. `fill` is captured by value because the provider runs after this
    // function has returned. The ten-second limit ends the transfer if the other download never
    // starts.
    auto video = [&](char fill) {
        return [&, fill](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                2000, "video/mp4", [&, fill](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset > 0) {
                        std::unique_lock lock(mutex);
                        if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return started == 2; }))
                            return false;
                    }
                    const std::string half(1000, fill);
                    return sink.write(half.data(), half.size());
                });
        };
    };
    server.http().Get("/one", video('1'));
    server.http().Get("/two", video('2'));
    server.start();

    // Chosen once and given to both, so they compete for the same target and the same partial
    // name.
    const fs::path chosen = unique_video_path(folder, "标题");
    auto run = [&](const char* path) {
        return std::async(std::launch::async, [&, path] {
            bool counted = false;
            return download_direct(server.url(path), chosen, {},
                                   [&](const Json&) {
                                       // exchange returns the old value, so the first event goes
                                       // on to count this download and later ones return. Counting
                                       // each event would let one download reach 2 alone.
                                       if (std::exchange(counted, true)) return;
                                       std::lock_guard lock(mutex);
                                       ++started;
                                       changed.notify_all();
                                   },
                                   std::make_shared<std::atomic<bool>>(false),
                                   {.another_name = [&] { return unique_video_path(folder, "标题"); }});
        });
    };
    auto one = run("/one");
    auto two = run("/two");
    const auto first = one.get();
    const auto second = two.get();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(read_file(*first), std::string(2000, '1'));
    EXPECT_EQ(read_file(*second), std::string(2000, '2'));
    // Compared as a set because either download may win the plain name. The contents, checked
    // above, show that the two bodies were not mixed.
    EXPECT_EQ((std::set<std::string>{*first, *second}),
              (std::set<std::string>{(folder / "标题.mp4").string(), (folder / "标题 (1).mp4").string()}));
    EXPECT_FALSE(fs::exists(folder / "标题.part"));
    EXPECT_FALSE(fs::exists(folder / "标题 (1).part"));
}

// A save folder that is the user's own symbolic link to another folder is
// followed, as before.
TEST_F(DirectDownloadTest, ASaveFolderThatIsALinkIsFollowed) {
    serve = {200, {400, 600}};
    const fs::path real = env.root() / "real";
    fs::create_directories(real);
    // Creates the parent only: the last part of the path must stay free for the link made on the
    // next line.
    fs::create_directories(folder.parent_path());
    fs::create_directory_symlink(real, folder);
    auto result = download(target);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(real / "标题.mp4").size(), 1000u);
    EXPECT_FALSE(fs::exists(real / "标题.part"));
}

// A full disk ends the download without leaving the partial file behind to
// hold the space.
TEST_F(DirectDownloadTest, AFullDiskLeavesNoPartialFile) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    const fs::path small = env.root() / "small";
    fs::create_directories(small);
    if (::mount("quillet-test", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
    }
    // Unmounts on every way out, including the return inside a failed ASSERT, and before the
    // fixture's own members are destroyed. MNT_DETACH takes the mount out of the tree even while
    // something in it is still open.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};

    // The two pieces make 96 KiB on a file system of 64 KiB, so the first fits and the write fails
    // during the second, with a partial file already there.
    serve = {200, {48 * 1024, 48 * 1024}};
    auto result = download(small / "标题.mp4");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No space left on device (os error 28)");
    EXPECT_TRUE(fs::is_empty(small));
}

TEST_F(DirectDownloadTest, ACancelEndsAStalledTransfer) {
    // The server announces 200 bytes, sends 100 and then idles for up to 30 seconds. The cancel is
    // set while the only event is handled, so the download has to notice it without any more data
    // arriving.
    serve = {200, {100}, true, Ending::Stall};
    on_event = [&](const Json&) { cancel->store(true); };
    auto result = download(target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "已取消");
    EXPECT_EQ(events.size(), 1u);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(DirectDownloadTest, ATransferThatReceivesNothingFails) {
    serve = {200, {100}, false, Ending::Stall};
    // Shortens the time without data to one second to keep the test quick. Unlike a cancel, this
    // failure leaves the 100 bytes received in the partial file.
    auto result = download(target, {.stall_period = std::chrono::seconds(1)});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("Operation too slow"), std::string::npos) << result.error();
    EXPECT_EQ(read_file(partial).size(), 100u);
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace quillet
