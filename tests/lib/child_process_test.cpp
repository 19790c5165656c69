/*
 * Runs real programs through ChildProcess and run_and_capture and checks arguments, exit codes,
 * process groups, inherited descriptors, environment and limits. Most tests spawn a shell script,
 * take its output pipe into a LineReader and then wait for the exit code. Tests about killing let
 * the script start a background sleep and print its process id, then watch that grandchild through
 * /proc with ends_within. The order of kill, wait and check matters, because a child that has been
 * reaped is gone from /proc and its group can no longer be killed through the object.
 */
#include "lib/core/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "lib/core/line_reader.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

const fs::path SH = "/bin/sh";

std::vector<std::string> read_all_lines(LineReader& reader) {
    std::vector<std::string> lines;
    std::string line;
    while (reader.read_line(line) == LineRead::Line) lines.push_back(line);
    return lines;
}

// 'R', 'S', 'Z' ... from /proc, or 0 when the process is gone.
char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself hold spaces or a ')', so the last one is searched. In "12
    // (sh) S 1" the state is two characters after it. A missing file leaves stat empty and gives
    // 0.
    auto close = stat.rfind(')');
    return close == std::string::npos ? 0 : stat[close + 2];
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        char state = process_state(pid);
        // A zombie counts as ended: it runs no more, even if nobody has reaped it yet.
        if (state == 0 || state == 'Z' || state == 'X') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ChildProcess, ArgumentsArriveVerbatim) {
    // The "sh" after the script becomes $0, so "$@" holds the six arguments behind it. The printed
    // brackets make the empty argument visible as [].
    std::vector<std::string> args = {
        "-c",  "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done", "sh", "two words", "", "-x", "'q\"", "$HOME;*",
        "视频"};
    auto child = ChildProcess::spawn(SH, args);
    ASSERT_TRUE(child.has_value()) << child.error();
    LineReader reader(*child->take_stdout());
    EXPECT_EQ(read_all_lines(reader),
              (std::vector<std::string>{"[two words]", "[]", "[-x]", "['q\"]", "[$HOME;*]", "[视频]"}));
    EXPECT_EQ(child->wait(), 0);
}

TEST(ChildProcess, ExitCodesAndSignals) {
    struct Case {
        const char* script;
        // A death by signal is reported as 128 plus the signal number, so SIGTERM (15) gives 143
        // and SIGKILL (9) gives 137.
        int code;
    } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}, {"kill -KILL $$", 128 + SIGKILL}};
    for (const Case& c : cases) {
        auto child = ChildProcess::spawn(SH, {"-c", c.script});
        ASSERT_TRUE(child.has_value());
        EXPECT_EQ(child->wait(), c.code) << c.script;
    }
}

TEST(ChildProcess, AMissingProgramGivesTheSystemText) {
    // The failed start comes back from spawn itself, not as an exit code from wait.
    auto child = ChildProcess::spawn("/nonexistent/yt-dlp", {});
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

TEST(ChildProcess, RunsInAGroupOfItsOwnAndTheKillReachesGrandchildren) {
    auto child = ChildProcess::spawn(SH, {"-c", "sleep 600 & echo $!; wait"});
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    // A group shared with the test would make kill_group end the test as well.
    EXPECT_NE(::getpgid(child->pid()), ::getpgrp());
    LineReader reader(*child->take_stdout());
    std::string line;
    // Only one line is read: the background sleep holds the pipe open too, so reading to the end
    // would last 600 seconds.
    ASSERT_EQ(reader.read_line(line), LineRead::Line);
    pid_t grandchild = std::stoi(line);
    EXPECT_EQ(::getpgid(grandchild), child->pid());

    EXPECT_TRUE(child->kill_group());
    EXPECT_EQ(child->wait(), 128 + SIGKILL);
    // An orphan is reaped by init, or stays a zombie where PID 1 reaps nothing.
    EXPECT_TRUE(ends_within(grandchild, std::chrono::seconds(5)));
    // Once the child is reaped the system may give its number to another process, so kill_group
    // has to report false.
    EXPECT_FALSE(child->kill_group());
}

TEST(ChildProcess, DroppingAnUnwaitedChildKillsAndReapsIt) {
    pid_t pid = 0;
    {
        auto child = ChildProcess::spawn("/bin/sleep", {"600"},
                                         SpawnOptions{ChildStdin::Null, ChildOutput::Null, ChildOutput::Null});
        ASSERT_TRUE(child.has_value());
        // Kept outside the block, because the child object is destroyed at its end.
        pid = child->pid();
        EXPECT_FALSE(child->take_stdout().has_value());
    }
    // 0 and not 'Z': the entry in /proc is gone, so the child was reaped as well as killed.
    EXPECT_EQ(process_state(pid), 0);
}

TEST(ChildProcess, StandardInputIsInheritedOrEmpty) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The test's own standard input becomes a pipe holding one line, so an
    // inheriting child can be told apart from one reading /dev/null.
    int saved = ::dup(STDIN_FILENO);
    // The pipe buffers these 12 bytes before any reader exists. Closing the write end afterwards
    // lets cat reach the end of input.
    ASSERT_EQ(::write(fds[1], "from parent\n", 12), 12);
    ::close(fds[1]);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    auto inherit = ChildProcess::spawn("/bin/cat", {});
    auto null = ChildProcess::spawn("/bin/cat", {}, SpawnOptions{ChildStdin::Null});
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    // Checked only after the real standard input is back, since a failing ASSERT leaves the test
    // at once.
    ASSERT_TRUE(inherit.has_value() && null.has_value());

    LineReader from_inherit(*inherit->take_stdout());
    LineReader from_null(*null->take_stdout());
    EXPECT_EQ(read_all_lines(from_inherit), std::vector<std::string>{"from parent"});
    EXPECT_TRUE(read_all_lines(from_null).empty());
    EXPECT_EQ(inherit->wait(), 0);
    EXPECT_EQ(null->wait(), 0);
}

TEST(ChildProcess, PipesAreNotInheritedByOtherChildren) {
    auto first = ChildProcess::spawn(SH, {"-c", "sleep 30"});
    ASSERT_TRUE(first.has_value());
    auto out = first->take_stdout();
    struct stat info {};
    ASSERT_EQ(::fstat(out->get(), &info), 0);
    // Linux shows a pipe in /proc/<pid>/fd as "pipe:[inode]". Both ends share the inode, so this
    // name finds either of them in the second child.
    const std::string pipe_name = "pipe:[" + std::to_string(info.st_ino) + "]";

    auto second =
        ChildProcess::spawn("/bin/sleep", {"30"}, SpawnOptions{ChildStdin::Null, ChildOutput::Null, ChildOutput::Null});
    ASSERT_TRUE(second.has_value());
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(second->pid()) + "/fd", ec)) {
        EXPECT_NE(fs::read_symlink(entry.path(), ec).string(), pipe_name);
    }
}

TEST(ChildProcess, TheEnvironmentIsTheParentsWithTheOptionsSet) {
    ::setenv("QUILLET_TEST_KEPT", "kept", 1);
    ::setenv("QUILLET_TEST_SET", "old", 1);
    SpawnOptions options;
    // One entry replaces an inherited variable and the other adds one, whose value holds a '=' of
    // its own and must arrive whole.
    options.environment = {{"QUILLET_TEST_SET", "new"}, {"QUILLET_TEST_NEW", "a=b"}};
    // env prints in no fixed order, so sort makes the output comparable.
    auto child = ChildProcess::spawn(SH, {"-c", "env | grep ^QUILLET_TEST_ | sort"}, options);
    ASSERT_TRUE(child.has_value()) << child.error();
    LineReader reader(*child->take_stdout());
    EXPECT_EQ(read_all_lines(reader),
              (std::vector<std::string>{"QUILLET_TEST_KEPT=kept", "QUILLET_TEST_NEW=a=b", "QUILLET_TEST_SET=new"}));
    EXPECT_EQ(child->wait(), 0);
    ::unsetenv("QUILLET_TEST_KEPT");
    ::unsetenv("QUILLET_TEST_SET");
}

// Waiting with a limit gives up while the child runs and leaves an exited
// child unreaped, so that its group can still be killed.
TEST(ChildProcess, ExitedWithinWaitsWithoutReaping) {
    // exec turns the shell into the second sleep under the same process id, so the direct child
    // and the grandchild are two separate sleeps in one group.
    auto child = ChildProcess::spawn(SH, {"-c", "sleep 600 & echo $!; exec sleep 600"},
                                     SpawnOptions{ChildStdin::Inherit, ChildOutput::Pipe, ChildOutput::Null});
    ASSERT_TRUE(child.has_value());
    LineReader reader(*child->take_stdout());
    std::string line;
    ASSERT_EQ(reader.read_line(line), LineRead::Line);
    const pid_t grandchild = std::stoi(line);
    EXPECT_EQ(child->exited_within(std::chrono::milliseconds(50)), false);

    ::kill(child->pid(), SIGKILL);
    // Only the child was killed, by its process id; the grandchild still runs until kill_group
    // below.
    EXPECT_EQ(child->exited_within(std::chrono::seconds(30)), true);
    // The zombie keeps its process id taken, so the group number cannot pass to strangers before
    // kill_group uses it.
    EXPECT_EQ(process_state(child->pid()), 'Z');
    EXPECT_TRUE(child->kill_group());
    EXPECT_TRUE(ends_within(grandchild, std::chrono::seconds(5)));
    EXPECT_EQ(child->wait(), 128 + SIGKILL);
    EXPECT_EQ(process_state(child->pid()), 0);
}

// The group of every child not reaped yet ends, grandchildren too, and no
// child starts afterwards. In a process of its own, which can spawn no more.
TEST(ChildProcessDeathTest, KillingAllGroupsEndsEveryChildAndRefusesNewOnes) {
    // This style runs the test binary again for the death test instead of only forking, so no
    // threads or locks of the parent are carried over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each step that goes wrong exits with its own code, 2 to 6, so the reported code names the
    // step.
    EXPECT_EXIT(
        {
            auto child = ChildProcess::spawn(SH, {"-c", "sleep 600 & echo $!; wait"});
            if (!child) std::exit(2);
            LineReader reader(*child->take_stdout());
            std::string line;
            if (reader.read_line(line) != LineRead::Line) std::exit(3);
            const pid_t grandchild = std::stoi(line);
            kill_all_child_groups();
            if (child->wait() != 128 + SIGKILL) std::exit(4);
            if (!ends_within(grandchild, std::chrono::seconds(5))) std::exit(5);
            auto refused = ChildProcess::spawn(SH, {"-c", "exit 0"});
            if (refused || refused.error() != "Operation canceled (os error 125)") std::exit(6);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RunAndCapture, ATimeLimitKillsTheGroup) {
    // The grandchild's id goes through a file, because a run that hits its time limit returns an
    // error and no output. The test's process id in the name keeps parallel runs apart.
    const fs::path pid_file = fs::temp_directory_path() / ("quillet-capture-" + std::to_string(::getpid()));
    // The first argument after the script becomes $0, here the path of the file.
    auto run = run_and_capture(SH, {"-c", "sleep 600 & echo $! > \"$0\"; echo started; wait", pid_file.string()},
                               CaptureLimits{std::chrono::milliseconds(300)});
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), "Timer expired (os error 62)");
    std::ifstream in(pid_file);
    pid_t grandchild = 0;
    ASSERT_TRUE(in >> grandchild);
    EXPECT_TRUE(ends_within(grandchild, std::chrono::seconds(5)));
    fs::remove(pid_file);
}

TEST(RunAndCapture, OutputBeyondTheLimitIsDropped) {
    // There is no time limit, and 1000 bytes are kept. The rest must still be read from the pipe,
    // or the writers would block on it and the script would never reach its echo.
    auto run = run_and_capture(SH, {"-c", "head -c 5000000 /dev/zero | tr '\\0' a; echo err >&2"},
                               CaptureLimits{std::nullopt, 1000});
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->out, std::string(1000, 'a'));
    EXPECT_EQ(run->err, "err\n");
    EXPECT_EQ(run->exit_code, 0);
}

TEST(RunAndCapture, CollectsBothStreamsWithoutBlocking) {
    // 300000 bytes are more than a Linux pipe holds by default (64 KiB). Reading one stream to its
    // end before the other would hang: the script would block on standard error while standard
    // output stayed open.
    auto run = run_and_capture(SH, {"-c",
                                    "head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2; "
                                    "read x || exit 7"});
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->out, std::string(300000, 'a'));
    EXPECT_EQ(run->err, std::string(300000, 'b'));
    EXPECT_EQ(run->exit_code, 7);  // standard input is /dev/null
}

}  // namespace
}  // namespace quillet
