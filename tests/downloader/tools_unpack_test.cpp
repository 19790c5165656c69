// Unpackings that fail: nothing half-written counts as a tool, and the next
// run fetches the package again.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "downloader/tool_server.hpp"

// Passed to posix_spawn so that the child gets this process's environment. POSIX leaves this
// declaration to the program.
extern char** environ;

namespace quillet {
namespace {

using namespace std::chrono_literals;

const fs::path kFixtures = fs::path(QUILLET_BINARY_DIR) / "fixtures" / "archives";

// A tools folder that holds only `bytes`: a tmpfs of that size mounted on
// it where the machine allows mounting, else a limit on the size of files
// this process writes. `grow` lifts the bound.
class SmallDisk {
public:
    SmallDisk(const fs::path& folder, std::size_t bytes) : m_folder(folder) {
        fs::create_directories(folder);
        const std::string options = fmt::format("size={}", bytes);
        // Mounting needs privileges that an ordinary user lacks, so a failure here is expected and
        // leads to the file size limit below.
        m_mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (m_mounted) return;
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        // Without this, the signal for exceeding the limit would end the test process. When it is
        // ignored, the write fails with an error that the unpacking can report.
        m_saved_handler = ::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. The hard one stays, so grow can raise the limit again
        // without privileges.
        rlimit bound = m_saved;
        bound.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &bound);
    }
    ~SmallDisk() {
        // The size limit and the signal handler belong to the whole process, so they must be
        // restored even when an assertion leaves the test early.
        grow();
        // A detached unmount succeeds even while a file in the folder is still open.
        if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    // A copy would undo the mount or the limit a second time.
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    void grow() {
        if (m_mounted) {
            ::mount("tmpfs", m_folder.c_str(), "tmpfs", MS_REMOUNT, "size=256m");
        } else if (m_saved_handler != SIG_ERR) {
            ::setrlimit(RLIMIT_FSIZE, &m_saved);
            ::signal(SIGXFSZ, m_saved_handler);
            // Marks the limit as lifted, so the call from the destructor after an earlier grow
            // does nothing more.
            m_saved_handler = SIG_ERR;
        }
    }
    bool mounted() const { return m_mounted; }

private:
    fs::path m_folder;
    bool m_mounted = false;
    rlimit m_saved{};
    sighandler_t m_saved_handler = SIG_ERR;
};

TEST_F(ToolsManagerTest, AFullDiskWhileUnpackingLeavesNoToolAndTheNextRunFetchesAgain) {
    serve_standard_tools();
    // The program takes 3 MiB against a bound of 1 MiB, while the package fits. The download
    // therefore succeeds and the failure comes from the unpacking.
    const std::string ffmpeg = payload(3 << 20, 'f');
    serve_ffmpeg(ffmpeg_package({{"bin/ffmpeg", ffmpeg}, {"bin/ffprobe", "probe\n"}}));
    SmallDisk disk(tools, 1 << 20);
    SCOPED_TRACE(disk.mounted() ? "tmpfs" : "file size limit");
    // Written only after the disk is set up, because a mount hides what the folder held before.
    write_file(tools / "yt-dlp", "y");

    auto failed = run(std::nullopt, IncludeJs::No);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("(os error"), std::string::npos) << failed.error();
    // The archive stays, but there is neither a tool nor a half-written file beside it.
    EXPECT_EQ(tool_files(), (std::set<std::string>{"ffmpeg.tar.xz", "yt-dlp"}));

    disk.grow();
    auto done = run(std::nullopt, IncludeJs::No);
    ASSERT_TRUE(done) << done.error();
    // The archive left by the first run is not reused; the package is requested again.
    EXPECT_EQ(server.count("/ff/ffmpeg-linux64.tar.xz"), 2u);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of contents.
    EXPECT_TRUE(read_file(tools / "ffmpeg") == ffmpeg);
    EXPECT_EQ(tool_files(), (std::set<std::string>{"ffmpeg", "ffprobe", "yt-dlp"}));
}

// A row counts as installed exactly when its marker file took its name
// before the unpacking failed.
TEST_F(ToolsManagerTest, ASecondRunAfterAFailedUnpacking) {
    struct Case {
        const char* name;
        std::function<void(ToolsManagerTest&)> arrange;
        // The marker is the file named like the row, here ffmpeg. It decides whether the second
        // run sees the tool as missing.
        bool marker_written;
    };
    const Case cases[] = {
        {"a damaged member in a package whose checksum matches",
         [](ToolsManagerTest& t) {
             std::string package = t.ffmpeg_package({{"bin/ffmpeg", payload(400000, 'f')}, {"bin/ffprobe", "p\n"}});
             package[package.size() / 2] ^= 0x5A;
             // The package is served after the damage was done, so the checksum accepts it and the
             // fault shows only in the unpacking.
             t.serve_ffmpeg(package);
         },
         false},
        {"a folder in the place of the member after the marker",
         [](ToolsManagerTest& t) { fs::create_directories(t.tools / "ffprobe"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve_standard_tools();
        fs::remove_all(tools);
        {
            std::lock_guard lock(mutex);
            served.clear();
        }
        write_file(tools / "yt-dlp", "y");
        c.arrange(*this);

        ASSERT_FALSE(run(std::nullopt, IncludeJs::No));
        EXPECT_EQ(fs::exists(tools / "ffmpeg"), c.marker_written);
        // Clears the obstacle, so the second run would succeed in unpacking if it fetched the
        // package.
        fs::remove_all(tools / "ffprobe");
        serve_ffmpeg(ffmpeg_package({{"bin/ffmpeg", "new ffmpeg\n"}, {"bin/ffprobe", "new ffprobe\n"}}));

        auto second = run(std::nullopt, IncludeJs::No);
        ASSERT_TRUE(second) << second.error();
        // With the marker in place the second run requests nothing, and the count stays at the one
        // request of the first run.
        EXPECT_EQ(served["/ff/ffmpeg-linux64.tar.xz"], c.marker_written ? 1 : 2);
        if (!c.marker_written) {
            EXPECT_TRUE(read_file(tools / "ffmpeg") == "new ffmpeg\n");
            EXPECT_EQ(tool_files(), (std::set<std::string>{"ffmpeg", "ffprobe", "yt-dlp"}));
        } else {
            // Only the marker is looked at: the member that failed stays missing.
            EXPECT_EQ(tool_files(), (std::set<std::string>{"ffmpeg", "ffmpeg.tar.xz", "yt-dlp"}));
        }
    }
}

// The size of the largest file in `folder` other than `except`.
std::uintmax_t largest_other_file(const fs::path& folder, const fs::path& except) {
    std::uintmax_t largest = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        // The archive lies in the same folder and would otherwise pass for output of the
        // unpacking.
        if (entry.path() == except || !entry.is_regular_file(ec)) continue;
        largest = std::max(largest, entry.file_size(ec));
    }
    return largest;
}

TEST_F(ToolsManagerTest, AProcessKilledWhileUnpackingLeavesNoToolAndTheNextRunFetchesAgain) {
    serve_standard_tools();
    write_file(tools / "yt-dlp", "y");
    write_file(tools / "ffmpeg", "f");
    const fs::path archive = tools / "deno.zip";
    // Puts the archive where a download would be saved, so the child can start unpacking at once.
    // It is large so that there is time to kill the child midway.
    fs::copy_file(kFixtures / "large" / "deno-huge.zip", archive);

    // The arguments are named strings because posix_spawn takes pointers to writable characters,
    // which must stay valid during the call. Row 2 is deno in the tool table.
    std::string program = UNPACK_CHILD_PATH, archive_text = archive.string(), folder = tools.string(), row = "2";
    char* argv[] = {program.data(), archive_text.data(), folder.data(), row.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // Killed once a good part of the member has been written.
    bool writing = false;
    for (int i = 0; i < 20000 && !writing; ++i) {
        // One MiB in another file proves that the member is being written. With a pause of 1 ms a
        // round, the wait ends after some twenty seconds if nothing appears.
        writing = largest_other_file(tools, archive) >= (1u << 20);
        if (!writing) std::this_thread::sleep_for(1ms);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked only after waitpid, so the child is collected even when the test stops here.
    ASSERT_TRUE(writing) << "the child never wrote";
    // If the child ended by itself, the unpacking was never interrupted and the checks below would
    // prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished before it was killed";
    EXPECT_FALSE(fs::exists(tools / "deno"));

    auto done = run(std::nullopt, IncludeJs::Yes);
    ASSERT_TRUE(done) << done.error();
    // The deno.zip left in the folder is not taken for a finished download; the package is fetched
    // from the server.
    EXPECT_EQ(server.count("/deno/deno-linux.zip"), 1u);
    EXPECT_TRUE(read_file(tools / "deno") == "#!/bin/sh\necho deno\n");
    EXPECT_EQ(tool_files(), (std::set<std::string>{"deno", "ffmpeg", "yt-dlp"}));
}

}  // namespace
}  // namespace quillet
