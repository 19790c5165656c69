#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "lib/core/byte_stream.hpp"

struct archive;

namespace quillet {

// Reads a .tar.xz front to back with libarchive. Only regular files are
// shown; a warning from libarchive (such as a bad header checksum) counts as
// a failure, since a damaged tools archive must never become tool files.
class TarXzReader {
public:
    // Reads the file open on `fd` from its start; the caller keeps `fd`.
    static std::expected<TarXzReader, std::string> open(int fd);

    TarXzReader(TarXzReader&&) noexcept;
    TarXzReader& operator=(TarXzReader&&) noexcept;
    ~TarXzReader();

    // The name of the next regular file, or nothing at the end.
    std::expected<std::optional<std::string>, std::string> next();

    // Position of the current regular file among all regular files, from 0.
    std::size_t index() const { return m_index; }

    // Streams the current file's contents; at most once per file.
    std::expected<void, std::string> copy_to(const ByteSink& sink);

private:
    explicit TarXzReader(archive* reader) : m_reader(reader) {}
    std::string error_text() const;

    archive* m_reader;
    std::size_t m_index = static_cast<std::size_t>(-1);
};

}  // namespace quillet
