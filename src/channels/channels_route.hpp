#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/core/progress_sink.hpp"
#include "lib/core/shared.hpp"
#include "yuanbao/sign_in.hpp"

namespace quillet {

// What the Channels route needs beside the download itself: the sign-in
// (which carries the shell, the shared state and the outside sites).
struct ChannelsContext {
    SignInContext sign_in;
};

// The WeChat Channels route of the download job: the Yuanbao sign-in, the
// resolution of the link to a video address and a title, and the direct
// download of that address into a free file named after the title. The
// saved file's path, or the failure text of the step that failed.
std::expected<std::string, std::string> download_channels_video(std::string_view link,
                                                                const std::filesystem::path& save_folder,
                                                                const ProgressSink& progress, const CancelFlag& cancel,
                                                                const ChannelsContext& context);

}  // namespace quillet
