#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// The first http or https link in `text` (leftmost match of
// https?://[^\s<>"'，。、；）】]+ with \s as Unicode White_Space, case-sensitive),
// with trailing ASCII ",.!;?" stripped. nullopt when the text holds none.
std::optional<std::string> find_link(std::string_view text);

}  // namespace quillet
