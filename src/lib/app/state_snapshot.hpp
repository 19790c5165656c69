#pragma once

#include <filesystem>
#include <string>

#include "lib/json.hpp"
#include "lib/shared.hpp"

namespace quillet {

// The object that the `state` command answers and the "state" event carries:
// "version", "saveDir", "saveDirName", "toolsReady", "tools" {"ytdlp"} and
// "yuanbao" {"loggedIn", "until"}, built afresh from `Shared` and the disk.
// The caller must hold neither `settings` nor `ytdlp_version`: it takes the
// first for the whole build and the second inside it.
Json state_snapshot(Shared& shared);

// The last component of `folder` as text, ignoring a trailing separator; an
// empty text for a root or a name that is not valid UTF-8.
std::string folder_display_name(const std::filesystem::path& folder);

// Whether two paths name the same folder, compared component by component
// (doubled or trailing separators make no difference).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quillet
