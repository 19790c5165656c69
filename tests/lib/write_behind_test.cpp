#include "lib/core/write_behind.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>
#include <thread>

#include "lib/core/posix.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"
#include "support/thread_limit.hpp"

namespace quillet {
namespace {

using testing::read_file;
using testing::TempEnv;

TEST(WriteBehind, PiecesAreWrittenInOrderAndComeBackWhole) {
    TempEnv env;
    const auto path = env.root() / "out";
    auto fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd);
    WriteBehind writer(fd->get());
    auto first = writer.write("a");
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
    auto second = writer.write("bb");
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, "a");
    auto third = writer.write("ccc");
    ASSERT_TRUE(third && *third);
    EXPECT_EQ(**third, "bb");
    auto last = writer.wait();
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(**last, "ccc");
    auto nothing = writer.wait();
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
    EXPECT_EQ(read_file(path), "abbccc");
}

// The caller goes on while the write waits for the descriptor: a pipe that
// nobody reads yet holds the write, and the hand-over returns at once.
TEST(WriteBehind, TheCallerGoesOnWhileAPieceIsWritten) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd reader(ends[0]), sink(ends[1]);
    const std::string piece(1 << 20, 'x');
    WriteBehind writer(sink.get());
    ASSERT_TRUE(writer.write(piece));
    EXPECT_FALSE(writer.idle());

    std::string received;
    std::thread drain([&] {
        char buffer[65536];
        while (received.size() < piece.size()) {
            const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    auto written = writer.wait();
    drain.join();
    ASSERT_TRUE(written && *written);
    EXPECT_EQ(**written, piece);
    EXPECT_TRUE(writer.idle());
    EXPECT_EQ(received, piece);
}

// A failed write is reported by the next hand-over, whose piece is not
// written, and by every call after it.
TEST(WriteBehind, AFailedWriteStopsTheWriter) {
    TempEnv env;
    const auto path = env.root() / "read-only";
    testing::write_file(path, "kept");
    auto fd = open_file(path, O_RDONLY);
    ASSERT_TRUE(fd);
    WriteBehind writer(fd->get());
    ASSERT_TRUE(writer.write("lost"));
    auto next = writer.write("never");
    ASSERT_FALSE(next);
    EXPECT_NE(next.error().find("os error"), std::string::npos) << next.error();
    EXPECT_FALSE(writer.wait());
    EXPECT_FALSE(writer.write("again"));
    EXPECT_EQ(read_file(path), "kept");
}

// Writes two pieces to a pipe where the system refuses every thread;
// the exit code says whether both went through, in order.
[[noreturn]] void write_without_threads() {
    int ends[2];
    if (::pipe(ends) != 0 || !testing::limit_threads(1)) std::_Exit(2);
    UniqueFd reader(ends[0]);
    UniqueFd sink(ends[1]);
    WriteBehind writer(sink.get());
    const bool first = writer.write("one").has_value() && writer.idle();
    auto second = writer.write("two");
    auto last = writer.wait();
    std::array<char, 7> got{};
    const bool read = ::read(reader.get(), got.data(), 6) == 6 && std::string_view(got.data()) == "onetwo";
    std::_Exit(first && second && *second == "one" && last && *last == "two" && read ? 0 : 1);
}

// Where the system refuses every thread, the caller writes each piece.
TEST(WriteBehindDeathTest, WithoutThreadsTheCallerWrites) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as a user with no other process";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(write_without_threads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillet
