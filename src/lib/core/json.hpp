#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace quillet {

// nlohmann's default object type keeps keys in ascending byte order, which is
// the one sorted map type for every object the program builds.
using Json = nlohmann::json;

// How deep outside JSON may nest: far beyond any real settings file, server
// reply or release description, and shallow enough that writing the value
// again (which recurses) stays small and safe.
inline constexpr std::size_t kJsonDepthLimit = 256;

// How many values (every scalar, array and object; an object's keys are not
// counted) outside JSON may hold unless the caller bounds it tighter. A value
// takes at least two bytes of text, so no text of up to 8 MiB reaches this;
// for text of a few MiB the byte bound is what counts.
inline constexpr std::size_t kJsonValueLimit = std::size_t{1} << 22;

// Parses outside text as one strict JSON document (nothing but white space
// after the value, no comments). Text that does not parse, that nests arrays
// and objects deeper than `depth_limit`, or that holds more than
// `value_limit` values gives nullopt, the last two before anything is built.
// Never throws.
std::optional<Json> parse_json(std::string_view text, std::size_t depth_limit = kJsonDepthLimit,
                               std::size_t value_limit = kJsonValueLimit);

}  // namespace quillet
