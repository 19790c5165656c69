#pragma once

#include <filesystem>

namespace quillet {

// The program's per-user folders. Every call reads the environment again and
// (except for the Desktop) creates the folder again, ignoring any error, so a
// folder deleted while the program runs comes back at the next call. An unset
// variable, or one whose value is not valid UTF-8, stands for ".".

// $XDG_DATA_HOME/PelkinHarbex, else $HOME/.local/share/PelkinHarbex.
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

}  // namespace quillet
