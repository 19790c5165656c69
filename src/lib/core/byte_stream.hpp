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

// Takes the next piece of a byte stream; an error stops the producer.
using ByteSink = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>;

}  // namespace quillet
