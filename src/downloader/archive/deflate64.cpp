/*
 * Decompresses a Deflate64 stream block by block. Input passes from the source through a byte
 * buffer into a 64-bit bit buffer, from which Huffman symbols or stored bytes are taken. Output
 * collects in one large buffer that doubles as the history for matches; when it passes a limit,
 * the new part goes to the sink and the last 64 KiB slide to the front. Callers must refill the
 * bit buffer before they decode, and a failing step leaves its message in a shared error text that
 * the main loop returns.
 */
#include "downloader/archive/deflate64.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace quillet {

namespace {

constexpr std::size_t kWindow = 65536;
// Length code 285 carries 16 extra bits on top of its base of 3.
constexpr std::size_t kMaxMatch = 3 + 65535;
constexpr std::size_t kFlushChunk = std::size_t{1} << 20;
// The buffer is flushed once this much is in it: a window of history plus 1 MiB of new output.
constexpr std::size_t kFlushLimit = kWindow + kFlushChunk;
// Match copies move 16 bytes at a time and may run up to 15 bytes past the end.
constexpr std::size_t kSlack = 64;
// A match starts only below kFlushLimit, so even the longest one ends within kFlushLimit +
// kMaxMatch, and the slack takes what the wide copies write beyond that.
constexpr std::size_t kOutCapacity = kFlushLimit + kMaxMatch + kSlack;
constexpr std::size_t kInCapacity = std::size_t{1} << 18;

// Indexed by symbol - 257, with the extra bits added to the base: symbol 266 has index 9, base 13
// and one extra bit, so it means 13 or 14.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// The last code reaches 49153 + 16383 = 65536, exactly the window size.
constexpr std::array<std::uint32_t, 32> kDistBase = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistExtra = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                     7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic block sends the lengths of its code-length code. Lengths that it
// leaves off at the end stay 0.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// A table entry packs the bits to consume (low byte), the index width of a
// second-level table (second byte, 0 for a leaf) and the symbol or the
// second-level table's offset (high half). An entry of 0 is a code that the
// block's code lengths leave unassigned.
constexpr std::uint32_t pack(unsigned bits, unsigned sub_bits, unsigned value) {
    // pack(10, 3, 1024) gives 0x0400030A: use 10 bits, then index 3 more into the table at offset
    // 1024.
    return bits | (sub_bits << 8) | (value << 16);
}

// Huffman codes arrive with their top bit first, but the bit buffer holds the first bit lowest, so
// table indexes need the code mirrored: 011 becomes 110.
unsigned reverse_bits(unsigned code, unsigned length) {
    unsigned out = 0;
    for (unsigned i = 0; i < length; ++i) {
        out = (out << 1) | (code & 1);
        code >>= 1;
    }
    return out;
}

// A two-level lookup table: the next primary_bits bits pick an entry, and codes longer than that
// go on to a second-level table stored in the same vector.
struct HuffmanTable {
    std::vector<std::uint32_t> entries;
    unsigned primary_bits = 0;

    // Builds the canonical code of the given lengths. An incomplete code is
    // accepted (a lone distance code is legal); only an over-subscribed one is
    // refused. Unassigned codes stay 0 and fail when met.
    bool build(const std::uint8_t* lengths, unsigned count, unsigned primary) {
        primary_bits = primary;
        std::array<unsigned, 16> per_length{};
        for (unsigned i = 0; i < count; ++i) ++per_length[lengths[i]];
        // Length 0 marks an unused symbol, which must not take up code space.
        per_length[0] = 0;
        // Counts the codes still free at each length. Three codes of length 1 give 2 - 3 = -1 and
        // are refused; a single one leaves 1 free and passes.
        int left = 1;
        for (unsigned len = 1; len < 16; ++len) {
            left = left * 2 - static_cast<int>(per_length[len]);
            if (left < 0) return false;
        }
        std::array<unsigned, 16> next_code{};
        unsigned code = 0;
        for (unsigned len = 1; len < 16; ++len) {
            // The first code of each length follows from the shorter ones. Lengths 2, 1, 3, 3 give
            // the first codes 0, 10 and 110 for lengths 1, 2 and 3, so the symbols get 10, 0, 110
            // and 111.
            code = (code + per_length[len - 1]) << 1;
            next_code[len] = code;
        }
        const unsigned primary_size = 1u << primary;
        entries.assign(primary_size, 0);
        std::vector<unsigned> reversed(count, 0);
        // For each primary index, the longest code that begins with those bits; it sets the size
        // of the second-level table.
        std::vector<std::uint8_t> longest(primary_size, 0);
        for (unsigned sym = 0; sym < count; ++sym) {
            const unsigned len = lengths[sym];
            if (len == 0) continue;
            reversed[sym] = reverse_bits(next_code[len]++, len);
            if (len > primary) {
                std::uint8_t& l = longest[reversed[sym] & (primary_size - 1)];
                if (len > l) l = static_cast<std::uint8_t>(len);
            }
        }
        // Second-level tables are laid out before any symbol is entered, because the loop after
        // this one looks up their offsets. With 10 primary bits and a longest code of 13, a table
        // gets 8 entries.
        for (unsigned prefix = 0; prefix < primary_size; ++prefix) {
            if (longest[prefix] == 0) continue;
            const unsigned sub_bits = longest[prefix] - primary;
            entries[prefix] = pack(primary, sub_bits, static_cast<unsigned>(entries.size()));
            entries.resize(entries.size() + (std::size_t{1} << sub_bits), 0);
        }
        for (unsigned sym = 0; sym < count; ++sym) {
            const unsigned len = lengths[sym];
            if (len == 0) continue;
            const unsigned rev = reversed[sym];
            if (len <= primary) {
                // The bits above a short code belong to whatever follows it, so the symbol is
                // repeated for all their values: a 3-bit code in a 10-bit table fills 128 entries,
                // 8 apart.
                for (unsigned i = rev; i < primary_size; i += 1u << len) entries[i] = pack(len, 0, sym);
                continue;
            }
            const std::uint32_t link = entries[rev & (primary_size - 1)];
            const unsigned sub_bits = (link >> 8) & 0xff;
            const unsigned offset = link >> 16;
            const unsigned sub_len = len - primary;
            // The same repetition inside the second-level table, indexed by the bits left after
            // the primary ones.
            for (unsigned i = rev >> primary; i < (1u << sub_bits); i += 1u << sub_len) {
                entries[offset + i] = pack(sub_len, 0, sym);
            }
        }
        return true;
    }
};

// Decodes one stream and is then spent. It keeps references to the source and the sink, so both
// must outlive it.
class Inflater {
public:
    Inflater(const ByteSource& source, const ByteSink& sink)
        : m_source(source), m_sink(sink), m_in(kInCapacity), m_out(new std::uint8_t[kOutCapacity]) {}

    // Each block starts with a final flag of one bit and a type of two. After a failure, output
    // not yet flushed is dropped, but the sink may already hold earlier pieces.
    std::expected<void, std::string> run() {
        bool final_block = false;
        while (!final_block) {
            if (!refill() || !need(3)) return fail();
            final_block = take(1) != 0;
            const unsigned type = static_cast<unsigned>(take(2));
            bool ok = false;
            if (type == 0) {
                ok = stored_block();
            } else if (type == 1) {
                ok = fixed_tables() && huffman_block(m_fixed_lit, m_fixed_dist);
            } else if (type == 2) {
                ok = dynamic_tables() && huffman_block(m_lit, m_dist);
            } else {
                m_error = "invalid block type";
            }
            if (!ok) return fail();
        }
        // Blocks flush only when the buffer fills up, so the remaining output is sent here.
        if (!flush()) return fail();
        return {};
    }

private:
    std::expected<void, std::string> fail() {
        if (m_error.empty()) m_error = "invalid compressed data";
        return std::unexpected(m_error);
    }

    // Tops the bit buffer up to at least 56 bits while input lasts.
    bool refill() {
        // Eight bytes are wanted for the fast path below. After read_input, fewer remain only if
        // the source has ended.
        if (m_in_end - m_in_pos < 8 && !m_source_done) {
            if (!read_input()) return false;
        }
        if (m_in_end - m_in_pos >= 8) {
            std::uint64_t word;
            // Loads eight bytes at once in the machine's own order, which fits the stream's bit
            // order on a little-endian machine.
            std::memcpy(&word, m_in.data() + m_in_pos, 8);
            m_bitbuf |= word << m_bitcount;
            // Counts only the whole bytes that fit. With 10 bits held, 53 >> 3 = 6 bytes are used
            // and 10 | 56 = 58 bits are valid. The bits above that are copies of bytes still
            // unread, and the next refill ORs in the same values.
            m_in_pos += (63 - m_bitcount) >> 3;
            m_bitcount |= 56;
            return true;
        }
        while (m_bitcount <= 56 && m_in_pos < m_in_end) {
            m_bitbuf |= std::uint64_t{m_in[m_in_pos++]} << m_bitcount;
            m_bitcount += 8;
        }
        // Running out of input is no error here, since the last symbols may need fewer bits;
        // need() reports a real shortage.
        return true;
    }

    // Moves the unread tail to the front and fills the rest from the source.
    bool read_input() {
        const std::size_t rest = m_in_end - m_in_pos;
        std::memmove(m_in.data(), m_in.data() + m_in_pos, rest);
        m_in_pos = 0;
        m_in_end = rest;
        // A source may deliver less than was asked for, so it is called until eight bytes are
        // there or it returns 0, which means its end.
        while (m_in_end < 8 && !m_source_done) {
            auto got = m_source(std::span(m_in.data() + m_in_end, m_in.size() - m_in_end));
            if (!got) {
                m_error = got.error();
                return false;
            }
            if (*got == 0) m_source_done = true;
            m_in_end += *got;
        }
        return true;
    }

    // Must come before take() wherever the bits may be missing.
    bool need(unsigned bits) {
        if (m_bitcount >= bits) return true;
        m_error = "unexpected end of compressed data";
        return false;
    }

    // The caller makes sure that the bits are there, or the unsigned count would wrap around.
    // Asking for 0 bits gives 0.
    std::uint64_t take(unsigned bits) {
        const std::uint64_t value = m_bitbuf & ((std::uint64_t{1} << bits) - 1);
        m_bitbuf >>= bits;
        m_bitcount -= bits;
        return value;
    }

    // Reads one symbol; the caller has refilled. Returns -1 on a bad code.
    int decode(const HuffmanTable& table) {
        const unsigned primary_mask = (1u << table.primary_bits) - 1;
        std::uint32_t entry = table.entries[m_bitbuf & primary_mask];
        unsigned used = 0;
        if ((entry >> 8) & 0xff) {
            const unsigned sub_mask = (1u << ((entry >> 8) & 0xff)) - 1;
            used = table.primary_bits;
            entry = table.entries[(entry >> 16) + ((m_bitbuf >> used) & sub_mask)];
        }
        const unsigned bits = entry & 0xff;
        if (bits == 0) {
            m_error = "invalid Huffman code";
            return -1;
        }
        // The lookup may have matched on bits beyond the end of the input, so the code's full
        // length is checked before it is used up.
        if (!need(used + bits)) return -1;
        take(used + bits);
        return static_cast<int>(entry >> 16);
    }

    // Sends the bytes from m_flush_from to m_out_pos; an empty range never reaches the sink.
    bool flush() {
        if (m_out_pos > m_flush_from) {
            auto sent = m_sink(std::span<const std::uint8_t>(m_out.get() + m_flush_from, m_out_pos - m_flush_from));
            if (!sent) {
                m_error = sent.error();
                return false;
            }
        }
        m_flush_from = m_out_pos;
        return true;
    }

    // Hands the new output on and keeps only the last window as history.
    bool flush_and_slide() {
        if (!flush()) return false;
        // With m_out_pos at 1114112, the 65536 bytes from offset 1048576 move to the front. They
        // have been sent already, so m_flush_from goes behind them as well.
        if (m_out_pos > kWindow) {
            std::memmove(m_out.get(), m_out.get() + m_out_pos - kWindow, kWindow);
            m_out_pos = kWindow;
            m_flush_from = kWindow;
        }
        return true;
    }

    bool stored_block() {
        // Stored data starts on a byte boundary. The buffer is loaded in whole bytes, so the count
        // modulo 8 is what remains of the current byte: of 53 bits, 5 are dropped and 6 bytes
        // stay.
        take(m_bitcount & 7);
        if (!refill() || !need(32)) return false;
        const unsigned len = static_cast<unsigned>(take(16));
        const unsigned nlen = static_cast<unsigned>(take(16));
        // The length is followed by its complement as a check. A length of 0 is valid and copies
        // nothing.
        if ((len ^ 0xffff) != nlen) {
            m_error = "invalid stored block lengths";
            return false;
        }
        std::size_t remaining = len;
        while (remaining > 0) {
            if (m_out_pos >= kFlushLimit && !flush_and_slide()) return false;
            // Whole bytes still in the bit buffer come first, in stream order.
            if (m_bitcount >= 8) {
                m_out[m_out_pos++] = static_cast<std::uint8_t>(take(8));
                --remaining;
                continue;
            }
            // The bit buffer is empty here but may still hold look-ahead copies of
            // the bytes about to be copied directly; they must not linger.
            m_bitbuf = 0;
            if (m_in_pos == m_in_end) {
                if (m_source_done || !read_input()) {
                    // An error from the source is kept; the general text is used only when the
                    // input simply ended.
                    if (m_error.empty()) m_error = "unexpected end of compressed data";
                    return false;
                }
                if (m_in_pos == m_in_end) {
                    m_error = "unexpected end of compressed data";
                    return false;
                }
            }
            // Positive here, because the check at the top of the loop keeps m_out_pos below
            // kFlushLimit, so each pass copies at least one byte.
            const std::size_t room = kFlushLimit + kMaxMatch - m_out_pos;
            const std::size_t n = std::min({remaining, m_in_end - m_in_pos, room});
            std::memcpy(m_out.get() + m_out_pos, m_in.data() + m_in_pos, n);
            m_out_pos += n;
            m_in_pos += n;
            remaining -= n;
        }
        return true;
    }

    // The fixed codes are the same for all blocks, so they are built once, on first use. At 9 and
    // 5 bits at most, they fit the primary tables of 10 and 8 bits.
    bool fixed_tables() {
        if (m_fixed_built) return true;
        std::array<std::uint8_t, 288> lit{};
        for (unsigned i = 0; i < 288; ++i) lit[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        std::array<std::uint8_t, 32> dist{};
        dist.fill(5);
        m_fixed_built = m_fixed_lit.build(lit.data(), 288, 10) && m_fixed_dist.build(dist.data(), 32, 8);
        return m_fixed_built;
    }

    bool dynamic_tables() {
        if (!refill() || !need(14)) return false;
        // At most 257 + 31 = 288 literal/length codes and 32 distance codes, which is the size of
        // the lengths array.
        const unsigned hlit = static_cast<unsigned>(take(5)) + 257;
        const unsigned hdist = static_cast<unsigned>(take(5)) + 1;
        const unsigned hclen = static_cast<unsigned>(take(4)) + 4;
        std::array<std::uint8_t, 19> code_lengths{};
        for (unsigned i = 0; i < hclen; ++i) {
            if (!refill() || !need(3)) return false;
            code_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(take(3));
        }
        HuffmanTable length_code;
        if (!length_code.build(code_lengths.data(), 19, 7)) {
            m_error = "invalid code lengths set";
            return false;
        }
        // Both sets of lengths fill one array, because a repeat may run from the literal/length
        // part into the distance part.
        std::array<std::uint8_t, 288 + 32> lengths{};
        unsigned filled = 0;
        while (filled < hlit + hdist) {
            // One refill covers a pass: a code of up to 7 bits and up to 7 repeat bits.
            if (!refill()) return false;
            const int sym = decode(length_code);
            if (sym < 0) return false;
            if (sym < 16) {
                lengths[filled++] = static_cast<std::uint8_t>(sym);
                continue;
            }
            unsigned repeat = 0;
            std::uint8_t value = 0;
            if (sym == 16) {
                if (filled == 0) {
                    m_error = "invalid bit length repeat";
                    return false;
                }
                if (!need(2)) return false;
                value = lengths[filled - 1];
                repeat = 3 + static_cast<unsigned>(take(2));
            } else if (sym == 17) {
                if (!need(3)) return false;
                repeat = 3 + static_cast<unsigned>(take(3));
            } else {
                if (!need(7)) return false;
                repeat = 11 + static_cast<unsigned>(take(7));
            }
            // Keeps a repeat within the announced count: with 258 lengths due and 250 filled, a
            // run of 11 is refused.
            if (filled + repeat > hlit + hdist) {
                m_error = "invalid bit length repeat";
                return false;
            }
            std::memset(lengths.data() + filled, value, repeat);
            filled += repeat;
        }
        // Symbol 256 is the only way out of a block's symbols, so a code without it could not end.
        if (lengths[256] == 0) {
            m_error = "missing end-of-block code";
            return false;
        }
        if (!m_lit.build(lengths.data(), hlit, 10) || !m_dist.build(lengths.data() + hlit, hdist, 8)) {
            m_error = "invalid literal/length or distance code";
            return false;
        }
        return true;
    }

    bool huffman_block(const HuffmanTable& lit, const HuffmanTable& dist) {
        for (;;) {
            // Checked before each symbol, so that the longest match still fits behind the current
            // position.
            if (m_out_pos >= kFlushLimit && !flush_and_slide()) return false;
            if (!refill()) return false;
            const int sym = decode(lit);
            if (sym < 0) return false;
            if (sym < 256) {
                m_out[m_out_pos++] = static_cast<std::uint8_t>(sym);
                continue;
            }
            if (sym == 256) return true;
            const unsigned index = static_cast<unsigned>(sym) - 257;
            // The fixed code also assigns symbols 286 and 287, which have no length.
            if (index >= kLengthBase.size()) {
                m_error = "invalid literal/length code";
                return false;
            }
            if (!need(kLengthExtra[index])) return false;
            const std::size_t length = kLengthBase[index] + take(kLengthExtra[index]);
            // A length takes up to 15 + 16 bits and a distance up to 15 + 14. That makes 60, more
            // than the 56 that one refill guarantees.
            if (!refill()) return false;
            const int dsym = decode(dist);
            if (dsym < 0) return false;
            if (!need(kDistExtra[dsym])) return false;
            const std::size_t distance = kDistBase[dsym] + take(kDistExtra[dsym]);
            // Before the first slide the buffer holds all output so far; after it,
            // a full window, which no distance exceeds.
            if (distance > m_out_pos) {
                m_error = "invalid distance too far back";
                return false;
            }
            copy_match(distance, length);
        }
    }

    // The source range may overlap the output being written, and then the recent bytes repeat:
    // distance 3 and length 7 after "abc" give "abcabca". The copy width must therefore not exceed
    // the distance.
    void copy_match(std::size_t distance, std::size_t length) {
        std::uint8_t* dst = m_out.get() + m_out_pos;
        const std::uint8_t* src = dst - distance;
        m_out_pos += length;
        if (distance >= 16) {
            // Each 16-byte piece reads only bytes written before it starts.
            for (std::size_t done = 0; done < length; done += 16) std::memcpy(dst + done, src + done, 16);
        } else if (distance >= 8) {
            for (std::size_t done = 0; done < length; done += 8) std::memcpy(dst + done, src + done, 8);
        } else if (distance == 1) {
            std::memset(dst, *src, length);
        } else {
            // Distances 2 to 7 go byte by byte, since a wider read would take bytes not yet
            // written.
            for (std::size_t i = 0; i < length; ++i) dst[i] = src[i];
        }
    }

    const ByteSource& m_source;
    const ByteSink& m_sink;
    std::vector<std::uint8_t> m_in;
    std::size_t m_in_pos = 0;
    std::size_t m_in_end = 0;
    bool m_source_done = false;
    // The next bit of the stream is the lowest one; m_bitcount tells how many are valid.
    std::uint64_t m_bitbuf = 0;
    unsigned m_bitcount = 0;
    std::unique_ptr<std::uint8_t[]> m_out;
    std::size_t m_out_pos = 0;
    // Start of the output that the sink has not received yet.
    std::size_t m_flush_from = 0;
    HuffmanTable m_lit;
    HuffmanTable m_dist;
    HuffmanTable m_fixed_lit;
    HuffmanTable m_fixed_dist;
    bool m_fixed_built = false;
    std::string m_error;
};

}  // namespace

// Input is pulled in pieces of up to 256 KiB, so the source may have handed over bytes that lie
// beyond the final block.
std::expected<void, std::string> inflate64(const ByteSource& source, const ByteSink& sink) {
    Inflater inflater(source, sink);
    return inflater.run();
}

}  // namespace quillet
