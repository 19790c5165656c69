#pragma once

#include "lib/core/json.hpp"
#include "lib/core/shared.hpp"

namespace quillet {

// The object that the `state` command answers and the "state" event carries:
// "version", "saveDir", "saveDirName", "toolsReady", "tools" {"ytdlp"} and
// "yuanbao" {"loggedIn", "until"}, built afresh from `Shared` and the disk.
// The caller must hold neither `settings` nor `ytdlp_version`: it takes the
// first for the whole build and the second inside it.
Json state_snapshot(Shared& shared);

}  // namespace quillet
