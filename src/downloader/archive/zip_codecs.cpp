/*
 * Turns the raw bytes of one compressed member into its contents: input is pulled from a source in
 * chunks and output is pushed to a sink as soon as it exists. The LZMA and XZ decoders differ only
 * in how they set up liblzma and then share one pump loop; Zstandard runs its own loop. An error
 * from the source, the decoder or the sink ends the work and is returned as text, but pieces
 * already pushed stay with the sink. The ZIP's own size and CRC-32 are not compared here; that is
 * left to the caller.
 */
#include "downloader/archive/zip_codecs.hpp"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace quillet {

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 18;
// Bounds what a member's header can make us allocate. Real packers stay far
// below it (7-Zip's largest preset uses 64 MiB).
constexpr std::uint64_t kMaxDictionary = std::uint64_t{1} << 28;
// 512 MiB, enforced by liblzma itself, which then reports LZMA_MEMLIMIT_ERROR.
constexpr std::uint64_t kXzMemoryLimit = std::uint64_t{1} << 29;

std::string lzma_text(lzma_ret ret) {
    switch (ret) {
        case LZMA_MEM_ERROR:
            return "out of memory";
        case LZMA_MEMLIMIT_ERROR:
            return "compressed data need too much memory";
        case LZMA_FORMAT_ERROR:
            return "not an XZ stream";
        case LZMA_OPTIONS_ERROR:
            return "unsupported LZMA options";
        case LZMA_BUF_ERROR:
            return "unexpected end of compressed data";
        default:
            return "Compressed data invalid";
    }
}

// Fills `buffer` completely unless the source ends first.
std::expected<std::size_t, std::string> read_full(const ByteSource& source, std::span<std::uint8_t> buffer) {
    // A source may return fewer bytes than asked for, so one call is not enough. A short count is
    // no error here; the caller compares it with what it needs.
    std::size_t got = 0;
    while (got < buffer.size()) {
        auto n = source(buffer.subspan(got));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

// Frees the decoder on every return path. `lzma_end` accepts a stream that was only initialised
// with LZMA_STREAM_INIT, so a failed set-up is covered too.
struct LzmaStream {
    lzma_stream stream = LZMA_STREAM_INIT;
    ~LzmaStream() { lzma_end(&stream); }
};

// Runs an initialised liblzma decoder over the whole source.
std::expected<void, std::string> pump_lzma(lzma_stream& stream, const ByteSource& source, const ByteSink& sink) {
    std::vector<std::uint8_t> in(kChunk);
    std::vector<std::uint8_t> out(kChunk);
    bool input_done = false;
    for (;;) {
        // liblzma advances `next_in` and `avail_in` itself, so the buffer may be refilled only
        // after it is used up. Once the source has ended it is not asked again.
        if (stream.avail_in == 0 && !input_done) {
            auto got = source(std::span(in));
            if (!got) return std::unexpected(got.error());
            if (*got == 0) input_done = true;
            stream.next_in = in.data();
            stream.avail_in = *got;
        }
        stream.next_out = out.data();
        stream.avail_out = out.size();
        // LZMA_FINISH tells liblzma that no more input follows. With truncated data the decoder
        // then stops making progress and returns LZMA_BUF_ERROR, which ends this loop.
        const lzma_ret ret = lzma_code(&stream, input_done ? LZMA_FINISH : LZMA_RUN);
        const std::size_t produced = out.size() - stream.avail_out;
        // Output is passed on before `ret` is looked at, because the call that returns
        // LZMA_STREAM_END can also deliver the last bytes.
        if (produced > 0) {
            auto sent = sink(std::span<const std::uint8_t>(out.data(), produced));
            if (!sent) return sent;
        }
        if (ret == LZMA_STREAM_END) return {};
        if (ret != LZMA_OK) return std::unexpected(lzma_text(ret));
    }
}

}  // namespace

std::expected<void, std::string> decode_zip_lzma(const ByteSource& source, const ByteSink& sink, std::uint64_t size) {
    std::array<std::uint8_t, 9> header{};
    auto got = read_full(source, header);
    if (!got) return std::unexpected(got.error());
    if (*got < header.size()) return std::unexpected("unexpected end of compressed data");
    // Little-endian, put together byte by byte so that the host's byte order does not matter.
    const unsigned props_size = header[2] | (unsigned{header[3]} << 8);
    // The first property byte packs (pb * 5 + lp) * 9 + lc with lc < 9, lp < 5 and pb < 5, so 224
    // is the largest valid value.
    if (props_size != 5 || header[4] >= 9 * 5 * 5) return std::unexpected("unsupported LZMA options");

    lzma_options_lzma options{};
    // For example, 93 gives lc = 93 % 9 = 3, lp = (93 / 9) % 5 = 0 and pb = 93 / 45 = 2.
    options.lc = header[4] % 9;
    options.lp = (header[4] / 9) % 5;
    options.pb = header[4] / 45;
    std::uint64_t dictionary = header[5] | (std::uint64_t{header[6]} << 8) | (std::uint64_t{header[7]} << 16) |
                               (std::uint64_t{header[8]} << 24);
    // No match reaches further back than the member's own start, so a window
    // larger than the member is never needed.
    dictionary = std::clamp<std::uint64_t>(std::min(dictionary, size), LZMA_DICT_SIZE_MIN, UINT32_MAX);
    // Checked after the reduction above: a header that asks for 1 GiB still passes when the member
    // is only 10 MiB long, since the window is then 10 MiB.
    if (dictionary > kMaxDictionary) return std::unexpected("compressed data need too much memory");
    options.dict_size = static_cast<std::uint32_t>(dictionary);
    // The size is given in two halves, so decoding can end without a marker; this flag also
    // accepts a stream that carries one.
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = static_cast<std::uint32_t>(size);
    options.ext_size_high = static_cast<std::uint32_t>(size >> 32);

    std::array<lzma_filter, 2> filters = {{{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}}};
    LzmaStream holder;
    const lzma_ret ret = lzma_raw_decoder(&holder.stream, filters.data());
    if (ret != LZMA_OK) return std::unexpected(lzma_text(ret));
    // The source now stands just behind the nine header bytes, where the raw LZMA data begin.
    return pump_lzma(holder.stream, source, sink);
}

std::expected<void, std::string> decode_xz(const ByteSource& source, const ByteSink& sink) {
    LzmaStream holder;
    // With LZMA_CONCATENATED, liblzma reports the end only after it was given LZMA_FINISH, so it
    // relies on the pump switching over when the source is empty.
    const lzma_ret ret = lzma_stream_decoder(&holder.stream, kXzMemoryLimit, LZMA_CONCATENATED);
    if (ret != LZMA_OK) return std::unexpected(lzma_text(ret));
    return pump_lzma(holder.stream, source, sink);
}

std::expected<void, std::string> decode_zstd(const ByteSource& source, const ByteSink& sink) {
    std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(), &ZSTD_freeDStream);
    if (!stream) return std::unexpected("out of memory");
    std::vector<std::uint8_t> in(ZSTD_DStreamInSize());
    std::vector<std::uint8_t> out(ZSTD_DStreamOutSize());
    // 0 means a frame has just ended; any other value means one is under way.
    std::size_t pending = 1;
    bool any_input = false;
    for (;;) {
        auto got = source(std::span(in));
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        any_input = true;
        ZSTD_inBuffer input{in.data(), *got, 0};
        // Drain the decoder fully for this input; it may still hold output
        // when the input has been consumed.
        while (input.pos < input.size || pending != 0) {
            ZSTD_outBuffer output{out.data(), out.size(), 0};
            pending = ZSTD_decompressStream(stream.get(), &output, &input);
            if (ZSTD_isError(pending)) return std::unexpected(std::string(ZSTD_getErrorName(pending)));
            if (output.pos > 0) {
                auto sent = sink(std::span<const std::uint8_t>(out.data(), output.pos));
                if (!sent) return sent;
            }
            // Room left in the output means nothing more is waiting inside the decoder, so it
            // needs new input. A full output buffer goes round again even when the input is used
            // up.
            if (output.pos < output.size && input.pos == input.size) break;
        }
    }
    // Input that stops inside a frame leaves `pending` non-zero.
    if (!any_input || pending != 0) return std::unexpected("unexpected end of compressed data");
    return {};
}

}  // namespace quillet
