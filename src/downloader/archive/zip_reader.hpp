#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/core/byte_stream.hpp"

struct zip;
struct zip_file;

namespace quillet {

// How an entry's data are turned back into its contents.
enum class ZipDecoder { Library, Deflate64, Lzma, Xz, Zstd };

// One entry opened for reading; valid while its archive lives.
class ZipEntry {
public:
    ZipEntry(ZipEntry&&) noexcept;
    ZipEntry& operator=(ZipEntry&&) noexcept;
    ~ZipEntry();

    // Streams the decompressed contents to `sink` in pieces. A damaged member
    // (bad data, wrong CRC-32 or size) fails with the reader's text.
    std::expected<void, std::string> copy_to(const ByteSink& sink);

private:
    friend class ZipArchive;
    ZipEntry(zip_file* file, ZipDecoder decoder, std::uint64_t size, std::uint32_t crc);

    std::expected<void, std::string> copy_library(const ByteSink& sink);
    std::expected<std::size_t, std::string> read_raw(std::span<std::uint8_t> buffer);

    zip_file* m_file;
    ZipDecoder m_decoder;
    std::uint64_t m_size;
    std::uint32_t m_crc;
};

// A ZIP archive read through libzip. Methods that this libzip cannot decode
// (Deflate64, LZMA, XZ, Zstandard) are read raw and decoded here.
class ZipArchive {
public:
    // Opens a file that the caller opened for reading; takes `fd` over in every case.
    static std::expected<ZipArchive, std::string> from_fd(int fd);

    ZipArchive(ZipArchive&&) noexcept;
    ZipArchive& operator=(ZipArchive&&) noexcept;
    ~ZipArchive();

    // Every entry name, folders included, in central-directory order.
    const std::vector<std::string>& names() const { return m_names; }

    // Opens the first entry of that exact name.
    std::expected<ZipEntry, std::string> open_entry(const std::string& name) const;

private:
    explicit ZipArchive(zip* archive);

    zip* m_archive;
    std::vector<std::string> m_names;
    std::unordered_map<std::string, std::uint64_t> m_first_index;
};

}  // namespace quillet
