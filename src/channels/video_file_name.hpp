#pragma once

#include <filesystem>
#include <string_view>

namespace quillet {

// A free path for a Channels video in `save_folder`, named after `title`:
// characters that a Windows file name cannot hold become "_", white space
// runs and control and format characters become one space, the name is
// trimmed of spaces and dots and cut to 80 characters and to what leaves
// every form of it (numbered, timed, ".part") within a file name's 255
// bytes ("视频号视频" when nothing is left), a reserved device name gets a
// leading "_", and " (1)" to " (999)" are tried until the name and its
// ".part" form are both free. With all of those taken, the name carries the
// current time in milliseconds instead. Always ends in ".mp4"; only reads
// the file system.
std::filesystem::path unique_video_path(const std::filesystem::path& save_folder, std::string_view title);

}  // namespace quillet
