#include "channels/channels_route.hpp"

namespace quillet {

std::expected<std::string, std::string> download_channels_video(std::string_view, const std::filesystem::path&,
                                                                const ProgressSink&, const CancelFlag&,
                                                                const ChannelsContext&) {
    return std::unexpected(std::string(CHANNELS_NOT_READY_TEXT));
}

}  // namespace quillet
