#pragma once

#include <nlohmann/json.hpp>

namespace quillet {

// nlohmann's default object type keeps keys in ascending byte order, which is
// the one sorted map type for every object the program builds.
using Json = nlohmann::json;

}  // namespace quillet
