/*
 * Exercises inflate64, which pulls compressed bytes from a source callback and pushes decoded
 * bytes to a sink callback. Ordinary Deflate streams come from zlib, while BitWriter builds by
 * hand the long matches and most of the damaged streams. Both kinds go through decode, which feeds
 * the input in pieces of a chosen size and gathers the output. The last test calls inflate64
 * directly, to make the callbacks themselves fail.
 */
#include "downloader/archive/deflate64.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace quillet {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Decodes `stream`, handing it over `piece` bytes at a time.
std::expected<Bytes, std::string> decode(const Bytes& stream, std::size_t piece, std::size_t* pieces_out = nullptr) {
    std::size_t pos = 0;
    Bytes out;
    auto result = inflate64(
        [&](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, std::string> {
            // Limited by the piece size, the room offered and what is left. Once pos reaches the
            // end this gives 0, which is how the source reports the end of input.
            const std::size_t n = std::min({piece, buffer.size(), stream.size() - pos});
            std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(pos), n, buffer.begin());
            pos += n;
            return n;
        },
        [&](std::span<const std::uint8_t> data) -> std::expected<void, std::string> {
            out.insert(out.end(), data.begin(), data.end());
            // Only adds to the caller's counter, so the caller must set it to zero first.
            if (pieces_out) ++*pieces_out;
            return {};
        });
    if (!result) return std::unexpected(result.error());
    return out;
}

// A fixed seed gives the same bytes on each run, so a failure can be repeated.
Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Text whose repeats are all shorter than 258 bytes and nearer than 32 KiB,
// so a raw Deflate stream of it is also a valid Deflate64 stream.
Bytes short_match_text() {
    std::string text;
    // 7919 shares no factor with 100000, so all 6000 numbers differ: i = 13 gives 102947 % 100000
    // = 2947. The text comes to nearly 150,000 bytes, more than twice Deflate64's 64 KiB window.
    for (int i = 0; i < 6000; ++i) text += "line " + std::to_string(i * 7919 % 100000) + " of the sample\n";
    Bytes out(text.begin(), text.end());
    const Bytes noise = random_bytes(20000, 3);
    out.insert(out.end(), noise.begin(), noise.end());
    return out;
}

Bytes zlib_raw(const Bytes& data, int level, int strategy) {
    z_stream z{};
    // Negative window bits ask zlib for raw Deflate without header or checksum; 15 means a 32 KiB
    // window.
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 9, strategy), Z_OK);
    // deflateBound needs the initialised stream. With that much room a single Z_FINISH call can
    // complete the output.
    Bytes out(deflateBound(&z, data.size()));
    // zlib's field is not const by default, but deflate only reads the input.
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Writes a bit stream least significant bit first, as Deflate packs it.
class BitWriter {
public:
    // m_used counts the bits filled in the last byte, and 0 means a new byte must be started.
    // put(1, 1) then put(1, 2) fills bits 1, 1, 0 from the bottom, giving the byte 3.
    void put(std::uint32_t value, unsigned bits) {
        for (unsigned i = 0; i < bits; ++i) {
            if (m_used == 0) m_bytes.push_back(0);
            m_bytes.back() |= static_cast<std::uint8_t>(((value >> i) & 1) << m_used);
            m_used = (m_used + 1) % 8;
        }
    }
    // Huffman codes go most significant bit first.
    void code(std::uint32_t code, unsigned bits) {
        for (unsigned i = bits; i-- > 0;) put((code >> i) & 1, 1);
    }
    // Deflate's fixed code has four ranges with their own lengths. Symbol 256, end of block,
    // becomes seven zero bits; 285 becomes 0xC0 + 5 in eight bits.
    void fixed_symbol(unsigned sym) {
        if (sym < 144)
            code(0x30 + sym, 8);
        else if (sym < 256)
            code(0x190 + sym - 144, 9);
        else if (sym < 280)
            code(sym - 256, 7);
        else
            code(0xC0 + sym - 280, 8);
    }
    // Length code 285 (3 + 16 extra bits) and the distance code by formula.
    void long_match(unsigned length, unsigned distance) {
        fixed_symbol(285);
        // Sixteen bits hold 0 to 65535, so lengths run from 3 to 65538.
        put(length - 3, 16);
        // Distance must be 1 to 65536. Distances 1 to 4 are codes 0 to 3 with no extra bits;
        // returning early also keeps zero away from __builtin_clz, which is undefined for it.
        const unsigned value = distance - 1;
        if (value < 4) {
            code(value, 5);
            return;
        }
        // The code comes from the top two bits and the rest follow as extra bits. Distance 40000
        // gives value 39999, top 15 and second 0: code 30, then 39999 - 32768 = 7231 in 14 bits.
        unsigned top = 31 - static_cast<unsigned>(__builtin_clz(value));
        const unsigned second = (value >> (top - 1)) & 1;
        code(2 * top + second, 5);
        put(value - ((2 + second) << (top - 1)), top - 1);
    }
    // Unused high bits of the last byte are zero, because put starts each byte at 0.
    Bytes bytes() const { return m_bytes; }

private:
    Bytes m_bytes;
    unsigned m_used = 0;
};

struct ZlibCase {
    int level;
    int strategy;
};

class Deflate64ZlibTest : public ::testing::TestWithParam<ZlibCase> {};

TEST_P(Deflate64ZlibTest, DecodesDeflateStreamsInAnyPieces) {
    const Bytes data = short_match_text();
    const Bytes stream = zlib_raw(data, GetParam().level, GetParam().strategy);
    // One byte at a time makes codes and their extra bits straddle reads; the largest piece
    // exceeds the whole stream.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
        SCOPED_TRACE(piece);
        auto out = decode(stream, piece);
        ASSERT_TRUE(out) << out.error();
        EXPECT_TRUE(*out == data);
    }
}

// Level 0 yields stored blocks and Z_FIXED the fixed code. Z_HUFFMAN_ONLY has no matches, and
// Z_RLE only matches at distance 1.
INSTANTIATE_TEST_SUITE_P(Blocks, Deflate64ZlibTest,
                         ::testing::Values(ZlibCase{0, Z_DEFAULT_STRATEGY}, ZlibCase{1, Z_DEFAULT_STRATEGY},
                                           ZlibCase{9, Z_DEFAULT_STRATEGY}, ZlibCase{6, Z_FIXED},
                                           ZlibCase{6, Z_HUFFMAN_ONLY}, ZlibCase{6, Z_RLE}));

TEST(Deflate64Test, LongLengthsAndFarDistances) {
    // 64 KiB of literals, then matches that only Deflate64 can express:
    // lengths up to 65538 and distances up to 65536 (codes 30 and 31).
    const Bytes seed = random_bytes(65536, 11);
    BitWriter w;
    // Marks the block as final; the next two bits choose the fixed code.
    w.put(1, 1);
    w.put(1, 2);
    for (std::uint8_t b : seed) w.fixed_symbol(b);
    struct Match {
        unsigned length, distance;
    };
    // The first match is longer than its distance, so its last two bytes repeat bytes it has just
    // written. 32769 and 49153 are the lowest distances of codes 30 and 31.
    std::vector<Match> matches = {{65538, 65536}, {300, 40000}, {259, 32769}, {3, 49153}, {70, 1}, {1000, 5}};
    for (int i = 0; i < 80; ++i) matches.push_back({65538, 65536 - static_cast<unsigned>(i)});
    Bytes expected = seed;
    for (const Match& m : matches) {
        w.long_match(m.length, m.distance);
        // Copies byte by byte because a match may overlap its own output; {70, 1} repeats one byte
        // 70 times.
        for (unsigned i = 0; i < m.length; ++i) expected.push_back(expected[expected.size() - m.distance]);
    }
    w.fixed_symbol(256);
    const Bytes stream = w.bytes();
    for (std::size_t piece : {std::size_t{3}, std::size_t{1} << 20}) {
        std::size_t pieces = 0;
        auto out = decode(stream, piece, &pieces);
        ASSERT_TRUE(out) << out.error();
        ASSERT_EQ(out->size(), expected.size());
        EXPECT_TRUE(*out == expected);
        // About 5 MiB of output arrive in pieces, never whole.
        EXPECT_GT(pieces, 3u);
    }
}

struct BadStream {
    const char* what;
    Bytes stream;
};

Bytes bad_block_type() {
    BitWriter w;
    w.put(1, 1);
    w.put(3, 2);
    return w.bytes();
}

Bytes too_far_back() {
    BitWriter w;
    w.put(1, 1);
    w.put(1, 2);
    w.fixed_symbol('a');
    w.fixed_symbol('b');
    // Only two bytes exist, so distance 5 points three bytes before the start. The block is
    // otherwise complete, leaving the distance as the sole error.
    w.long_match(3, 5);
    w.fixed_symbol(256);
    return w.bytes();
}

Bytes reserved_length_code() {
    BitWriter w;
    w.put(1, 1);
    w.put(1, 2);
    w.fixed_symbol('a');
    // The fixed code has bits for 286, but Deflate gives it no length.
    w.fixed_symbol(286);
    return w.bytes();
}

// A stored block repeats its length with all bits inverted. For 5 that would be FA FF, so FA FE
// fails the check.
Bytes stored_length_mismatch() { return {0x01, 0x05, 0x00, 0xFA, 0xFE, 'h', 'e', 'l', 'l', 'o'}; }

Bytes oversubscribed_code() {
    // A dynamic block whose code-length code gives length 1 to four symbols.
    BitWriter w;
    w.put(1, 1);
    w.put(2, 2);
    // Three zero counts select the minimum sizes, including four code-length entries. One-bit
    // codes have room for two symbols, not four.
    w.put(0, 5);
    w.put(0, 5);
    w.put(0, 4);
    for (int i = 0; i < 4; ++i) w.put(1, 3);
    return w.bytes();
}

Bytes truncated() {
    Bytes stream = zlib_raw(short_match_text(), 9, Z_DEFAULT_STRATEGY);
    stream.resize(stream.size() / 2);
    return stream;
}

TEST(Deflate64Test, RefusesDamagedStreams) {
    const std::vector<BadStream> cases = {
        {"block type 3", bad_block_type()},
        {"distance beyond the output", too_far_back()},
        {"length code 286", reserved_length_code()},
        {"stored length check", stored_length_mismatch()},
        {"over-subscribed code", oversubscribed_code()},
        {"truncated stream", truncated()},
        {"empty input", {}},
    };
    for (const BadStream& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = decode(c.stream, 5);
        // Must stop here on success, since error() may not be called on a result that holds a
        // value.
        ASSERT_FALSE(out);
        EXPECT_FALSE(out.error().empty());
    }
}

TEST(Deflate64Test, SourceAndSinkFailuresPassThrough) {
    // A valid stream, so that the second half gets as far as its sink.
    const Bytes stream = zlib_raw(short_match_text(), 6, Z_DEFAULT_STRATEGY);
    auto from_source = inflate64(
        [](std::span<std::uint8_t>) -> std::expected<std::size_t, std::string> {
            return std::unexpected("read failed");
        },
        [](std::span<const std::uint8_t>) -> std::expected<void, std::string> { return {}; });
    ASSERT_FALSE(from_source);
    EXPECT_EQ(from_source.error(), "read failed");

    std::size_t pos = 0;
    auto from_sink = inflate64(
        [&](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, std::string> {
            const std::size_t n = std::min(buffer.size(), stream.size() - pos);
            std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(pos), n, buffer.begin());
            pos += n;
            return n;
        },
        [](std::span<const std::uint8_t>) -> std::expected<void, std::string> { return std::unexpected("disk full"); });
    ASSERT_FALSE(from_sink);
    EXPECT_EQ(from_sink.error(), "disk full");
}

}  // namespace
}  // namespace quillet
