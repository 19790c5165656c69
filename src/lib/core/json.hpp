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

// Parses outside text as one strict JSON document (nothing but white space
// after the value, no comments). Text that does not parse, or that nests
// arrays and objects deeper than `depth_limit`, gives nullopt. Never throws.
std::optional<Json> parse_json(std::string_view text, std::size_t depth_limit = kJsonDepthLimit);

}  // namespace quillet
