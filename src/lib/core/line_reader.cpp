/*
 * Splits the bytes of a descriptor into lines of bounded length, with or without a time limit.
 * Both read_line forms go through read, which has fill load the buffer once it is used up, moves
 * bytes up to the next line feed into m_line and lets finish_line hand the line over. Because
 * m_line and its flags outlive a call, a later call completes a line that arrives in pieces.
 * discard and drain also use fill but throw the bytes away, and they close the descriptor once the
 * stream is over.
 */
#include "lib/core/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "lib/core/text.hpp"

namespace quillet {

namespace {

// The length of the UTF-8 sequence that `lead` starts; 0 for a byte that
// starts none.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

// Drops a UTF-8 sequence that the cut of an over-long line left incomplete
// at the end, so that a valid line stays valid when it is shortened.
void drop_cut_sequence(std::string& text) {
    // Steps back over at most four continuation bytes; the byte before them should be the lead. A
    // text cut after E2 82, the start of a three-byte sequence, holds 2 of 3 bytes, so both are
    // dropped.
    std::size_t start = text.size();
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80)
        --start;
    if (start == 0) return;
    const std::size_t lead = start - 1;
    const std::size_t wanted = sequence_length(static_cast<unsigned char>(text[lead]));
    if (wanted > 1 && text.size() - lead < wanted) text.resize(lead);
}

}  // namespace

// With a size of 0 each read would return 0, which fill takes for the end of the stream, so the
// default size replaces it.
LineReader::LineReader(UniqueFd fd, std::size_t buffer_size)
    : m_fd(std::move(fd)), m_buffer(buffer_size == 0 ? default_buffer : buffer_size) {}

LineReader::Fill LineReader::fill(int timeout_ms) {
    m_begin = 0;
    m_end = 0;
    if (timeout_ms >= 0) {
        pollfd watched{m_fd.get(), POLLIN, 0};
        const int ready = ::poll(&watched, 1, timeout_ms);
        if (ready == 0) return Fill::Waiting;
        // A signal that interrupts poll ends the wait early as Waiting, even if time is left.
        if (ready < 0) return errno == EINTR ? Fill::Waiting : Fill::Failed;
    }
    for (;;) {
        const ssize_t got = ::read(m_fd.get(), m_buffer.data(), m_buffer.size());
        if (got > 0) {
            m_end = static_cast<std::size_t>(got);
            return Fill::Data;
        }
        if (got == 0) return Fill::End;
        if (errno != EINTR) return Fill::Failed;
    }
}

LineRead LineReader::finish_line(std::string& line, bool at_feed) {
    // In an over-long line the last kept byte is not the one before the line feed, so a carriage
    // return there is content and stays.
    if (m_overlong) {
        drop_cut_sequence(m_line);
    } else if (at_feed && !m_line.empty() && m_line.back() == '\r') {
        m_line.pop_back();
    }
    line.swap(m_line);
    m_line.clear();
    m_partial = false;
    m_overlong = false;
    // Nearly every line is plain ASCII, which needs no full decoding.
    const bool ascii =
        std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii && !is_valid_utf8(line)) {
        // The flag is not cleared again, so later read_line calls fail too instead of resuming
        // after the bad line.
        m_failed = true;
        return LineRead::Failed;
    }
    return LineRead::Line;
}

LineRead LineReader::read(std::string& line, std::chrono::steady_clock::time_point deadline, bool forever) {
    line.clear();
    if (m_failed || !m_fd.valid()) return LineRead::Failed;
    for (;;) {
        if (m_begin == m_end) {
            if (m_ended) return LineRead::End;
            int timeout_ms = -1;
            if (!forever) {
                // Rounding up keeps a remaining 0.4 ms from becoming a wait of 0. A deadline
                // already past is clamped to 0, which still picks up bytes that are ready.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                timeout_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
            }
            switch (fill(timeout_ms)) {
                case Fill::Data:
                    break;
                case Fill::Waiting:
                    return LineRead::Waiting;
                case Fill::Failed:
                    m_failed = true;
                    return LineRead::Failed;
                case Fill::End:
                    m_ended = true;
                    // Tells "a\nb", whose b still counts as a line, from "a\n", after which
                    // nothing is left.
                    if (!m_partial) return LineRead::End;
                    return finish_line(line, false);
            }
        }
        const char* start = m_buffer.data() + m_begin;
        const std::size_t available = m_end - m_begin;
        const auto* feed = static_cast<const char*>(std::memchr(start, '\n', available));
        const std::size_t taken = feed ? static_cast<std::size_t>(feed - start) : available;
        m_partial = true;
        // m_line never exceeds max_line, so this cannot wrap. With 65,000 bytes held and 1,000
        // arriving without a feed, 536 are appended and 464 dropped.
        const std::size_t room = max_line - m_line.size();
        m_line.append(start, std::min(taken, room));
        if (taken > room) m_overlong = true;
        m_begin += taken;
        if (feed) {
            ++m_begin;
            return finish_line(line, true);
        }
    }
}

LineRead LineReader::read_line(std::string& line) { return read(line, {}, true); }

LineRead LineReader::read_line(std::string& line, std::chrono::milliseconds wait) {
    return read(line, std::chrono::steady_clock::now() + wait, false);
}

LineRead LineReader::discard(std::chrono::milliseconds wait) {
    if (!m_fd.valid() || m_ended) return LineRead::End;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        switch (fill(static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)))) {
            case Fill::Data:
                m_begin = m_end = 0;
                // A writer that never pauses would keep fill returning Data, so the deadline is
                // checked here as well.
                if (std::chrono::steady_clock::now() >= deadline) return LineRead::Waiting;
                break;
            case Fill::Waiting:
                return LineRead::Waiting;
            case Fill::End:
            case Fill::Failed:
                m_ended = true;
                m_fd.reset();
                return LineRead::End;
        }
    }
}

void LineReader::drain() {
    if (!m_fd.valid()) return;
    m_begin = m_end = 0;
    while (fill(-1) == Fill::Data) {
    }
    m_ended = true;
    m_fd.reset();
}

}  // namespace quillet
