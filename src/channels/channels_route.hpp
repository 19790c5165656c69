#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/progress_sink.hpp"
#include "lib/core/shared.hpp"
#include "yuanbao/sign_in.hpp"

namespace quillet {

inline constexpr std::string_view CHANNELS_NOT_READY_TEXT = "视频号下载还没做好";

// What the Channels route needs beside the download itself: the sign-in
// (which carries the shell, the shared state and the outside sites).
struct ChannelsContext {
    SignInContext sign_in;
};

// The WeChat Channels route of the download job: the saved file's path, or a
// failure text. Not built yet: every call fails with CHANNELS_NOT_READY_TEXT.
std::expected<std::string, std::string> download_channels_video(std::string_view link,
                                                                const std::filesystem::path& save_folder,
                                                                const ProgressSink& progress, const CancelFlag& cancel,
                                                                const ChannelsContext& context);

}  // namespace quillet
