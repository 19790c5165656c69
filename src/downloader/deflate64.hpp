#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

namespace quillet {

// Fills the buffer with up to its size in bytes and returns how many it gave;
// 0 means the end of the input.
using ByteSource = std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t>)>;

// Takes the next piece of decoded output; an error stops the decoding.
using ByteSink = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>;

// Decodes one Deflate64 ("enhanced deflate") stream: Deflate with a 64 KiB
// window, length code 285 meaning 3 plus 16 extra bits, and the distance codes
// 30 and 31. The input is pulled from `source` in pieces and the output pushed
// to `sink` in pieces, so neither is ever held whole. Input after the final
// block is left unread.
std::expected<void, std::string> inflate64(const ByteSource& source, const ByteSink& sink);

}  // namespace quillet
