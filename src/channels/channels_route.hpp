#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "lib/json.hpp"
#include "lib/shared.hpp"
#include "lib/shell_handle.hpp"

namespace quillet {

inline constexpr std::string_view CHANNELS_NOT_READY_TEXT = "视频号下载还没做好";

// The WeChat Channels route of the download job: the saved file's path, or a
// failure text. Not built yet: every call fails with CHANNELS_NOT_READY_TEXT.
std::expected<std::string, std::string> download_channels_video(std::string_view link, const ShellHandle& app,
                                                                Shared& shared,
                                                                const std::filesystem::path& save_folder,
                                                                const std::function<void(const Json&)>& progress,
                                                                const CancelFlag& cancel);

}  // namespace quillet
