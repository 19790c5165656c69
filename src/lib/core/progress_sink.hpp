#pragma once

#include <functional>

#include "lib/core/json.hpp"

namespace quillet {

// Takes one JSON payload and sends it somewhere ("progress" or "tools" to the
// page, a list in a test); never fails and never blocks for long. The yt-dlp
// runner, the tools manager and the direct download all report through one.
using ProgressSink = std::function<void(const Json&)>;

}  // namespace quillet
