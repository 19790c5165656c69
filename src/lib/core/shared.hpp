#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "lib/core/guarded.hpp"
#include "lib/core/json.hpp"

namespace quillet {

using Settings = Json;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The program's one shared state. Each field but the cancel flag has a lock
// of its own; the only nesting is `settings` before `ytdlp_version`.
struct Shared {
    explicit Shared(Settings loaded)
        : cancel(std::make_shared<std::atomic<bool>>(false)), settings(std::move(loaded)) {}

    CancelFlag cancel;
    Guarded<Settings> settings;
    Guarded<std::string> ytdlp_version;
    Guarded<std::string> last_link;
    Guarded<bool> busy;
};

}  // namespace quillet
