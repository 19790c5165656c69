/*
 * Opens a ZIP through libzip, indexes its names and streams single members while checking them
 * against the directory. Opening an entry looks up its index, picks a decoder and opens the data
 * either decompressed by libzip or raw; copying then runs that decoder between a raw source and a
 * checking sink. Both classes own a libzip handle and are move-only, and an entry must be
 * destroyed before its archive. Copying uses up the entry's read position, so another copy needs a
 * newly opened entry.
 */
#include "downloader/archive/zip_reader.hpp"

#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <utility>

#include "downloader/archive/deflate64.hpp"
#include "downloader/archive/zip_codecs.hpp"

namespace quillet {

namespace {

// Zstandard's method number; libzip 1.7 has no name for it.
constexpr std::int32_t kMethodZstd = 93;
constexpr std::size_t kChunk = std::size_t{1} << 18;

// The message may belong to `error`, so it is copied into a string before `zip_error_fini`
// releases it.
std::string zip_code_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

std::string archive_error_text(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

std::expected<ZipDecoder, std::string> decoder_for(std::int32_t method) {
    // A libzip that decodes the method itself is preferred.
    if (zip_compression_method_supported(method, 0)) return ZipDecoder::Library;
    // Reached only for methods this libzip cannot decompress; the zero passed above asks about
    // decompression, not compression.
    switch (method) {
        case ZIP_CM_DEFLATE64:
            return ZipDecoder::Deflate64;
        case ZIP_CM_LZMA:
            return ZipDecoder::Lzma;
        case ZIP_CM_XZ:
            return ZipDecoder::Xz;
        case kMethodZstd:
            return ZipDecoder::Zstd;
        default:
            return std::unexpected(zip_code_text(ZIP_ER_COMPNOTSUPP));
    }
}

}  // namespace

ZipEntry::ZipEntry(zip_file* file, ZipDecoder decoder, std::uint64_t size, std::uint32_t crc)
    : m_file(file), m_decoder(decoder), m_size(size), m_crc(crc) {}

// The source is left with a null handle, which its destructor skips; otherwise the file would be
// closed twice.
ZipEntry::ZipEntry(ZipEntry&& other) noexcept
    : m_file(std::exchange(other.m_file, nullptr)),
      m_decoder(other.m_decoder),
      m_size(other.m_size),
      m_crc(other.m_crc) {}

ZipEntry& ZipEntry::operator=(ZipEntry&& other) noexcept {
    if (this != &other) {
        if (m_file) zip_fclose(m_file);
        m_file = std::exchange(other.m_file, nullptr);
        m_decoder = other.m_decoder;
        m_size = other.m_size;
        m_crc = other.m_crc;
    }
    return *this;
}

ZipEntry::~ZipEntry() {
    if (m_file) zip_fclose(m_file);
}

// Yields decompressed bytes for an entry opened with the library decoder and compressed bytes for
// the others, depending on the flags in `open_entry`. Zero means the end of the data.
std::expected<std::size_t, std::string> ZipEntry::read_raw(std::span<std::uint8_t> buffer) {
    const zip_int64_t got = zip_fread(m_file, buffer.data(), buffer.size());
    if (got < 0) return std::unexpected(std::string(zip_error_strerror(zip_file_get_error(m_file))));
    return static_cast<std::size_t>(got);
}

std::expected<void, std::string> ZipEntry::copy_library(const ByteSink& sink) {
    std::vector<std::uint8_t> buffer(kChunk);
    for (;;) {
        auto got = read_raw(buffer);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return {};
        auto sent = sink(std::span<const std::uint8_t>(buffer.data(), *got));
        if (!sent) return sent;
    }
}

std::expected<void, std::string> ZipEntry::copy_to(const ByteSink& sink) {
    // The size and CRC-32 from the directory are checked here for every
    // method, and output beyond the size stops the copy at once: libzip holds
    // neither its own decoders nor stored data to the declared size.
    std::uint64_t written = 0;
    // Called with Z_NULL, zlib returns the starting value for a running checksum.
    uLong crc = crc32(0L, Z_NULL, 0);
    const ByteSink checked = [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
        // `written` never exceeds `m_size`, so the subtraction cannot wrap, whereas adding the
        // piece to `written` could. With a size of 100 and 90 written, a piece of 20 is refused
        // whole and none of it reaches the sink.
        if (piece.size() > m_size - written) return std::unexpected(zip_code_text(ZIP_ER_INCONS));
        written += piece.size();
        crc = crc32_z(crc, piece.data(), piece.size());
        return sink(piece);
    };
    const ByteSource source = [this](std::span<std::uint8_t> buffer) { return read_raw(buffer); };

    std::expected<void, std::string> decoded;
    switch (m_decoder) {
        case ZipDecoder::Library:
            decoded = copy_library(checked);
            break;
        case ZipDecoder::Deflate64:
            decoded = inflate64(source, checked);
            break;
        case ZipDecoder::Lzma:
            // LZMA data may lack an end marker, so this decoder also needs the declared size to
            // know where to stop.
            decoded = decode_zip_lzma(source, checked, m_size);
            break;
        case ZipDecoder::Xz:
            decoded = decode_xz(source, checked);
            break;
        case ZipDecoder::Zstd:
            decoded = decode_zstd(source, checked);
            break;
    }
    if (!decoded) return decoded;
    // The sink refuses surplus output, so this catches output that is too short. Both final checks
    // run after the pieces have been handed on, so the receiver must not rely on them until the
    // copy has succeeded.
    if (written != m_size) return std::unexpected(zip_code_text(ZIP_ER_INCONS));
    if (crc != m_crc) return std::unexpected(zip_code_text(ZIP_ER_CRC));
    return {};
}

ZipArchive::ZipArchive(zip* archive) : m_archive(archive) {}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : m_archive(std::exchange(other.m_archive, nullptr)),
      m_names(std::move(other.m_names)),
      m_first_index(std::move(other.m_first_index)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
    if (this != &other) {
        // `zip_discard` closes the archive without writing anything back. The old handle must go
        // before it is overwritten, and the self-check above keeps a self-move from discarding the
        // live one.
        if (m_archive) zip_discard(m_archive);
        m_archive = std::exchange(other.m_archive, nullptr);
        m_names = std::move(other.m_names);
        m_first_index = std::move(other.m_first_index);
    }
    return *this;
}

ZipArchive::~ZipArchive() {
    if (m_archive) zip_discard(m_archive);
}

std::expected<ZipArchive, std::string> ZipArchive::from_fd(int fd) {
    int code = 0;
    // The consistency check stays off: it refuses valid archives of some
    // packers. libzip takes the descriptor over only when it succeeds.
    zip_t* opened = zip_fdopen(fd, ZIP_RDONLY, &code);
    if (!opened) {
        // Closing here is what makes the function take `fd` over on failure as well; the caller
        // must not close it again.
        close(fd);
        return std::unexpected(zip_code_text(code));
    }
    // Wrapped at once, so that each error return below discards the archive and with it the
    // descriptor. The error text is copied out before that happens.
    ZipArchive archive(opened);
    const zip_int64_t count = zip_get_num_entries(opened, 0);
    if (count < 0) return std::unexpected(archive_error_text(opened));
    archive.m_names.reserve(static_cast<std::size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(opened, static_cast<zip_uint64_t>(i), 0);
        if (!name) return std::unexpected(archive_error_text(opened));
        archive.m_names.emplace_back(name);
        // `try_emplace` keeps the first index of a repeated name: for entries a, b, a the map
        // holds a = 0 and b = 1, while `m_names` still lists all three.
        archive.m_first_index.try_emplace(archive.m_names.back(), static_cast<std::uint64_t>(i));
    }
    return archive;
}

std::expected<ZipEntry, std::string> ZipArchive::open_entry(const std::string& name) const {
    const auto found = m_first_index.find(name);
    if (found == m_first_index.end()) return std::unexpected(zip_code_text(ZIP_ER_NOENT));
    const zip_uint64_t index = found->second;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(m_archive, index, 0, &stat) != 0) return std::unexpected(archive_error_text(m_archive));
    // libzip marks in `valid` which fields it filled in. Without size and CRC-32 the checks in
    // `copy_to` would have nothing to compare with, so such an entry is refused.
    const std::uint64_t wanted = ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
    if ((stat.valid & wanted) != wanted) return std::unexpected(zip_code_text(ZIP_ER_INCONS));
    auto decoder = decoder_for(stat.comp_method);
    if (!decoder) return std::unexpected(decoder.error());
    // ZIP_FL_COMPRESSED makes libzip hand out the stored bytes untouched, as the decoders here
    // expect. It must match the chosen decoder, or data would be decoded twice or not at all.
    const zip_flags_t flags = *decoder == ZipDecoder::Library ? 0 : ZIP_FL_COMPRESSED;
    zip_file_t* file = zip_fopen_index(m_archive, index, flags);
    if (!file) return std::unexpected(archive_error_text(m_archive));
    return ZipEntry(file, *decoder, stat.size, stat.crc);
}

}  // namespace quillet
