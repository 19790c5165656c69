#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "lib/core/posix.hpp"

namespace quillet {

// Waiting: no whole line arrived within the wait; what did arrive is kept
// for the next call.
enum class LineRead { Line, End, Failed, Waiting };

// A buffered reader of text lines over a pipe. A line ends at a line feed; a
// carriage return right before it is removed; a last line without a line
// feed still counts as a line. A line that is not valid UTF-8 is a read
// failure. A line longer than `max_line` bytes is read as its first
// `max_line` bytes, shortened further to the last whole UTF-8 sequence, and
// the rest up to its line feed is dropped, so that what a writer prints
// never takes more memory than that.
class LineReader {
public:
    static constexpr std::size_t default_buffer = 8 * 1024;
    static constexpr std::size_t max_line = 64 * 1024;

    explicit LineReader(UniqueFd fd, std::size_t buffer_size = default_buffer);

    // Reads the next line into `line` (replacing its content); blocks until
    // a line, the end of the stream or a failure.
    LineRead read_line(std::string& line);
    // The same, waiting at most `wait` for it.
    LineRead read_line(std::string& line, std::chrono::milliseconds wait);
    // Reads and drops what arrives within `wait`, so that the writer never
    // blocks on a full pipe; End once the stream has ended.
    LineRead discard(std::chrono::milliseconds wait);
    // Reads and drops everything up to the end of the stream.
    void drain();

private:
    enum class Fill { Data, End, Failed, Waiting };
    Fill fill(int timeout_ms);
    LineRead finish_line(std::string& line, bool at_feed);
    LineRead read(std::string& line, std::chrono::steady_clock::time_point deadline, bool forever);

    UniqueFd m_fd;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    // The line read so far, at most max_line bytes, and whether bytes beyond
    // those are being dropped.
    std::string m_line;
    bool m_partial = false;
    bool m_overlong = false;
    bool m_failed = false;
    bool m_ended = false;
};

}  // namespace quillet
