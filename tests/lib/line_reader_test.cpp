#include "lib/core/line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillet {
namespace {

using namespace std::chrono_literals;

// A writer thread feeds the reader through a real pipe.
struct PipeFeed {
    explicit PipeFeed(std::string bytes) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_end = UniqueFd(fds[0]);
        writer = std::thread([fd = fds[1], bytes = std::move(bytes)] {
            std::size_t at = 0;
            while (at < bytes.size()) {
                ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    }
    ~PipeFeed() { writer.join(); }
    UniqueFd read_end;
    std::thread writer;
};

// Every line up to the first read that is not a line, and that read.
struct ReadAll {
    std::vector<std::string> lines;
    LineRead end;
};

ReadAll read_all(LineReader& reader, std::optional<std::chrono::milliseconds> wait = std::nullopt) {
    ReadAll all;
    std::string line;
    while ((all.end = wait ? reader.read_line(line, *wait) : reader.read_line(line)) == LineRead::Line)
        all.lines.push_back(line);
    return all;
}

TEST(LineReader, SplitsLinesLikeTheRunnerNeeds) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
        LineRead end;
    } cases[] = {
        {"plain", "a\nbb\n", {"a", "bb"}, LineRead::End},
        {"crlf", "a\r\nb\r\n", {"a", "b"}, LineRead::End},
        {"inner_cr_kept", "a\rb\n\r\r\n", {"a\rb", "\r"}, LineRead::End},
        {"last_without_feed", "a\nlast", {"a", "last"}, LineRead::End},
        {"empty_lines", "\n\n", {"", ""}, LineRead::End},
        {"nothing", "", {}, LineRead::End},
        {"utf8", "视频\n", {"视频"}, LineRead::End},
        {"invalid_utf8_fails", "ok\nbad\xff\nafter\n", {"ok"}, LineRead::Failed},
        {"surrogate_fails", "\xed\xa0\x80\n", {}, LineRead::Failed},
        {"overlong_fails", "\xc0\xaf\n", {}, LineRead::Failed},
        {"long_line", std::string(20000, 'x') + "\ny\n", {std::string(20000, 'x'), "y"}, LineRead::End},
    };
    for (std::size_t buffer : {std::size_t{1}, std::size_t{3}, LineReader::default_buffer}) {
        for (const Case& c : cases) {
            PipeFeed feed(c.bytes);
            LineReader reader(std::move(feed.read_end), buffer);
            const ReadAll all = read_all(reader);
            EXPECT_EQ(all.lines, c.lines) << c.name << " buffer " << buffer;
            EXPECT_EQ(all.end, c.end) << c.name << " buffer " << buffer;
            std::string line;
            EXPECT_EQ(reader.read_line(line), c.end) << c.name << " stays ended";
            reader.drain();
        }
    }
}

TEST(LineReader, DrainEmptiesThePipeAfterAFailure) {
    PipeFeed feed("bad\xff\n" + std::string(4 << 20, 'z'));
    LineReader reader(std::move(feed.read_end));
    std::string line;
    EXPECT_EQ(reader.read_line(line), LineRead::Failed);
    reader.drain();  // returns only when the writer has written all and closed
}

// A pipe whose write end the test keeps, to write in steps.
struct OpenPipe {
    OpenPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_end = UniqueFd(fds[0]);
        write_end = UniqueFd(fds[1]);
    }
    void write(std::string_view bytes) { ASSERT_TRUE(write_all(write_end.get(), bytes)); }
    UniqueFd read_end;
    UniqueFd write_end;
};

// Nothing whole within the wait: Waiting, and what came is kept for the
// next call.
TEST(LineReader, WaitingKeepsThePartOfALine) {
    OpenPipe pipe;
    LineReader reader(std::move(pipe.read_end), 4);
    std::string line;
    EXPECT_EQ(reader.read_line(line, 50ms), LineRead::Waiting);
    pipe.write("abcdef");
    EXPECT_EQ(reader.read_line(line, 50ms), LineRead::Waiting);
    pipe.write("gh\nij");
    ASSERT_EQ(reader.read_line(line, 50ms), LineRead::Line);
    EXPECT_EQ(line, "abcdefgh");
    pipe.write_end.reset();
    ASSERT_EQ(reader.read_line(line, 50ms), LineRead::Line);
    EXPECT_EQ(line, "ij");
    EXPECT_EQ(reader.read_line(line, 50ms), LineRead::End);
}

// An over-long line is read as its first bytes, never cut inside a UTF-8
// sequence; the rest up to its line feed is dropped, the next line is whole.
TEST(LineReader, AnOverlongLineIsReadAsItsStart) {
    const std::size_t cap = LineReader::max_line;
    const std::string wide = "\xe8\xa7\x86";  // three bytes; the cap falls inside one
    std::string wides;
    while (wides.size() < cap + 3000) wides += wide;
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"ascii", std::string(cap + 100000, 'a') + "\nnext\n", {std::string(cap, 'a'), "next"}},
        {"exactly_the_cap", std::string(cap, 'b') + "\r\n", {std::string(cap, 'b')}},
        {"cut_inside_a_sequence", wides + "\nnext\n", {wides.substr(0, cap / 3 * 3), "next"}},
        {"last_line_without_feed", std::string(cap + 5, 'c'), {std::string(cap, 'c')}},
        {"invalid_beyond_the_cap_is_not_read", std::string(cap, 'd') + "\xff\n", {std::string(cap, 'd')}},
    };
    for (std::size_t buffer : {std::size_t{7}, LineReader::default_buffer}) {
        for (const Case& c : cases) {
            PipeFeed feed(c.bytes);
            LineReader reader(std::move(feed.read_end), buffer);
            const ReadAll all = read_all(reader, 5s);
            EXPECT_EQ(all.end, LineRead::End) << c.name;
            EXPECT_TRUE(all.lines == c.lines) << c.name << " buffer " << buffer;
        }
    }
}

// After a failure the rest is dropped as it comes, so the writer never blocks.
TEST(LineReader, DiscardDropsWhatComesUntilTheEnd) {
    PipeFeed feed("bad\xff\n" + std::string(4 << 20, 'z'));
    LineReader reader(std::move(feed.read_end));
    std::string line;
    EXPECT_EQ(reader.read_line(line, 5s), LineRead::Failed);
    LineRead read;
    while ((read = reader.discard(100ms)) == LineRead::Waiting) {
    }
    EXPECT_EQ(read, LineRead::End);
}

}  // namespace
}  // namespace quillet
