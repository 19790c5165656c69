/*
 * Chains sign-in, link resolution and direct download, each step using the result of the one
 * before, and passes the first failure text on unchanged.
 */
#include "channels/channels_route.hpp"

#include "channels/channels_resolver.hpp"
#include "channels/direct_download.hpp"
#include "channels/video_file_name.hpp"

namespace quillet {

std::expected<std::string, std::string> download_channels_video(std::string_view link,
                                                                const std::filesystem::path& save_folder,
                                                                const ProgressSink& progress, const CancelFlag& cancel,
                                                                const ChannelsContext& context) {
    auto cookie = wait_for_yuanbao_login(context.sign_in, link);
    if (!cookie) return std::unexpected(cookie.error());
    // A failure that reports an expired sign-in also clears the stored cookie, but the job still
    // ends with that text; nothing here retries.
    auto video = resolve_channels_video(*context.sign_in.shared, *cookie, link, context.sign_in.sites);
    if (!video) return std::unexpected(video.error());
    const std::filesystem::path target = unique_video_path(save_folder, video->title);
    // Called only when the name chosen above, or its partial file's, proves taken; the reference
    // captures hold because the download finishes before this function returns.
    const DirectDownloadOptions options{
        .another_name = [&] { return unique_video_path(save_folder, video->title); },
    };
    return download_direct(video->video_url, target, {{"referer", video->referer}}, progress, cancel, options);
}

}  // namespace quillet
