#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "lib/core/byte_stream.hpp"

namespace quillet {

// Decoders for ZIP member data that libzip may not decode itself. Each pulls
// the member's raw bytes from `source` and pushes the contents to `sink`.

// ZIP's LZMA: a 2-byte version, a 2-byte properties size, the 5 property
// bytes, then the raw LZMA data, with or without an end marker.
std::expected<void, std::string> decode_zip_lzma(const ByteSource& source, const ByteSink& sink, std::uint64_t size);

// A complete .xz stream.
std::expected<void, std::string> decode_xz(const ByteSource& source, const ByteSink& sink);

// One or more Zstandard frames.
std::expected<void, std::string> decode_zstd(const ByteSource& source, const ByteSink& sink);

}  // namespace quillet
