#pragma once

#include <filesystem>

namespace quillet {

// The program's per-user folders. Every call reads the environment again and
// (except for the Desktop) creates the folder again, ignoring any error, so a
// folder deleted while the program runs comes back at the next call. An unset
// variable, or one whose value is not valid UTF-8, stands for ".".

// $XDG_DATA_HOME/PelkinHarbex, else $HOME/.local/share/PelkinHarbex; a
// private folder (below).
std::filesystem::path app_data_dir();
// app_data_dir()/logs; holds "app.log".
std::filesystem::path logs_dir();
// app_data_dir()/tools; holds yt-dlp, ffmpeg, ffprobe and deno.
std::filesystem::path tools_dir();
// $XDG_CONFIG_HOME/PelkinHarbex, else $HOME/.config/PelkinHarbex.
std::filesystem::path settings_dir();
// The XDG desktop folder ($XDG_DESKTOP_DIR, else the XDG_DESKTOP_DIR line of
// user-dirs.dirs), else $HOME/Desktop. Returned whether or not it exists;
// never created.
std::filesystem::path default_save_dir();

// Stores that third-party code writes (the web views' cookies, caches and
// site data) hold the user's sessions, so they are kept private to the user.
//
// Creates the folder (and its parents) with mode 0700, or sets an existing
// folder of the user's that others may enter to 0700. A folder of another
// user, or a link in its place, is left as it is. Errors are ignored, as for
// the folders above.
std::filesystem::path private_dir(std::filesystem::path dir);
// Creates the file empty with mode 0600 when it is missing, or sets an
// existing regular file of the user's that others may read to 0600, before
// the third-party code opens it (and would create it with the default mode).
void private_file(const std::filesystem::path& file);

}  // namespace quillet
