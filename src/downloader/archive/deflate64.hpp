#pragma once

#include <expected>
#include <string>

#include "lib/core/byte_stream.hpp"

namespace quillet {

// Decodes one Deflate64 ("enhanced deflate") stream: Deflate with a 64 KiB
// window, length code 285 meaning 3 plus 16 extra bits, and the distance codes
// 30 and 31. The input is pulled from `source` in pieces and the output pushed
// to `sink` in pieces, so neither is ever held whole. Input after the final
// block is left unread.
std::expected<void, std::string> inflate64(const ByteSource& source, const ByteSink& sink);

}  // namespace quillet
