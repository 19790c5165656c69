/*
 * Carries one accepted link through to a finished download and reports the outcome to the page. It
 * logs and remembers the link, reads the save folder, and packs these with the progress and tools
 * callbacks and the shared cancel flag into a request for the download job. The result becomes a
 * "done" event, and after that the busy flag is released.
 */
#include "lib/app/start_task.hpp"

#include <fmt/core.h>

#include <filesystem>

#include "channels/channels_route.hpp"
#include "downloader/download_job.hpp"
#include "downloader/sites.hpp"
#include "lib/app/state_snapshot.hpp"
#include "lib/core/app_log.hpp"
#include "lib/core/folder_names.hpp"
#include "lib/core/settings.hpp"
#include "lib/core/shared.hpp"

namespace quillet {

// `StartJob` in commands.hpp is a pointer to a function with exactly these two parameters; a
// default argument on the longer overload would not fit that type.
void start_task(ShellHandle app, std::string link) { start_task(std::move(app), std::move(link), TOOL_SPECS); }

void start_task(ShellHandle app, std::string link, std::span<const ToolSpec> tool_table) {
    const auto shared = app.shared_state();
    LinkKind kind = classify_link(link);
    write_log(fmt::format("开始下载：[{}] {}", kind.site_name, link));
    shared->last_link.with([&](std::string& last) { last = link; });
    std::filesystem::path folder = shared->settings.with([](Settings& settings) { return save_folder(settings); });
    // Taken now because `folder` is moved into the request below, while the success message still
    // needs the name.
    const std::string display_name = save_folder_display_name(folder);

    DownloadRequest request{
        .link = link,
        .kind = std::move(kind),
        .save_folder = std::move(folder),
        .progress = emit_progress(app.clone_shell_handle()),
        .tools = emit_tools(app.clone_shell_handle()),
        .cancel = shared->cancel,
        .tool_table = tool_table,
        .channels =
            [context = ChannelsContext{SignInContext{.app = app.clone_shell_handle(),
                                                     .shared = shared,
                                                     .sites = outside_sites(),
                                                     .snapshot = state_snapshot,
                                                     .timing = {}}}](
                std::string_view channels_link, const std::filesystem::path& save_folder, const ProgressSink& progress,
                const CancelFlag& cancel) {
                return download_channels_video(channels_link, save_folder, progress, cancel, context);
            },
    };
    auto result = download_job(request);

    Json done;
    if (result) {
        write_log(fmt::format("下载完成：{}", last_component_text(*result)));
        done = Json{{"ok", true}, {"message", fmt::format("下载完成，已保存到{}", display_name)}};
    } else {
        write_log(fmt::format("下载失败：{}（{}）", result.error(), link));
        // The log keeps the raw error together with the link; the page gets the text from
        // friendly_error.
        done = Json{{"ok", false}, {"message", friendly_error(result.error())}};
    }
    (void)app.emit_event("done", done);
    // commands::start set this flag and refuses new links until it is cleared, so it is released
    // only after the job and its "done" event.
    shared->busy.with([](bool& busy) { busy = false; });
}

}  // namespace quillet
