/*
 * Walks through a tar archive, xz-compressed, with libarchive in a single forward pass. open
 * rewinds the descriptor and sets up the reader, next steps to the following plain file and
 * returns its name, and copy_to streams that file's data to a sink, so it belongs after a
 * successful next. The object owns the libarchive handle but not the descriptor, which has to stay
 * open meanwhile.
 */
#include "downloader/archive/tar_reader.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace quillet {

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 18;

}  // namespace

std::expected<TarXzReader, std::string> TarXzReader::open(int fd) {
    if (lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(std::string("cannot seek in the archive"));
    archive* reader = archive_read_new();
    if (!reader) return std::unexpected(std::string("out of memory"));
    // Takes ownership before the first step that can fail, so an early return frees the reader.
    TarXzReader result(reader);
    archive_read_support_filter_xz(reader);
    archive_read_support_format_tar(reader);
    if (archive_read_open_fd(reader, fd, kBlock) != ARCHIVE_OK) return std::unexpected(result.error_text());
    return result;
}

TarXzReader::TarXzReader(TarXzReader&& other) noexcept
    : m_reader(std::exchange(other.m_reader, nullptr)), m_index(other.m_index) {}

TarXzReader& TarXzReader::operator=(TarXzReader&& other) noexcept {
    // Without this check, assigning an object to itself would free the reader it goes on using.
    if (this != &other) {
        if (m_reader) archive_read_free(m_reader);
        m_reader = std::exchange(other.m_reader, nullptr);
        m_index = other.m_index;
    }
    return *this;
}

TarXzReader::~TarXzReader() {
    if (m_reader) archive_read_free(m_reader);
}

std::string TarXzReader::error_text() const {
    const char* text = archive_error_string(m_reader);
    // libarchive may have no text to give.
    return text && *text ? text : "damaged archive";
}

std::expected<std::optional<std::string>, std::string> TarXzReader::next() {
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(m_reader, &entry);
        // The end of the archive is an empty optional, not an error.
        if (status == ARCHIVE_EOF) return std::nullopt;
        if (status != ARCHIVE_OK) return std::unexpected(error_text());
        // A hard link carries no data of its own; only plain files count.
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
        const char* name = archive_entry_pathname_utf8(entry);
        // The UTF-8 form is missing when the name cannot be converted; the stored name is used
        // then.
        if (!name) name = archive_entry_pathname(entry);
        if (!name) return std::unexpected(error_text());
        ++m_index;
        return std::string(name);
    }
}

std::expected<void, std::string> TarXzReader::copy_to(const ByteSink& sink) {
    std::vector<std::uint8_t> buffer(kBlock);
    for (;;) {
        const la_ssize_t got = archive_read_data(m_reader, buffer.data(), buffer.size());
        // An empty file ends here without a call to the sink.
        if (got == 0) return {};
        if (got < 0) return std::unexpected(error_text());
        auto sent = sink(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
        if (!sent) return sent;
    }
}

}  // namespace quillet
