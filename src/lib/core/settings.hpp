#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/core/json.hpp"

namespace quillet {

// The same alias as in lib/shared.hpp, repeated so that this header stands alone.
using Settings = Json;

// The four keys with their defaults: "saveDir" "", "yuanbaoCookie" "",
// "yuanbaoEverLoggedIn" false, "yuanbaoUntil" "".
Settings default_settings();

// The defaults with the entries of settings_dir()/settings.json laid over them.
// A missing or broken file (not strict UTF-8 JSON, a byte-order mark, not an
// object) gives the defaults. A protected "yuanbaoCookie" comes back as plain
// text, or as "" when it cannot be opened. Never writes anything.
Settings load_settings();

// Writes the map to settings_dir()/settings.json through "settings.tmp", with a
// non-empty "yuanbaoCookie" protected. Every error is ignored; the file always
// holds one complete save, also when several processes save at once.
void save_settings(const Settings& settings);

// The text of the file for `settings` exactly as it is written, "yuanbaoCookie"
// as given (not protected): two-space indent, sorted keys, plain UTF-8, no
// final line feed.
std::string settings_file_text(const Settings& settings);

// The key's value when it is a JSON string, else "".
std::string setting_str(const Settings& settings, std::string_view key);

// "saveDir" when it is a non-empty text naming an existing folder now, else
// default_save_dir(). The stored value is never changed.
std::filesystem::path save_folder(const Settings& settings);

}  // namespace quillet
