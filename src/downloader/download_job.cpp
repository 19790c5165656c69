#include "downloader/download_job.hpp"

#include <fmt/core.h>

#include <optional>
#include <vector>

#include "channels/channels_route.hpp"
#include "downloader/sites.hpp"
#include "downloader/tool_specs.hpp"
#include "downloader/tools_manager.hpp"
#include "downloader/ytdlp_runner.hpp"
#include "lib/app_folders.hpp"
#include "lib/app_log.hpp"
#include "lib/folder_names.hpp"
#include "lib/settings.hpp"
#include "lib/text.hpp"

namespace quillet {

namespace {

constexpr std::string_view RETRY_LOG_TEXT = "补装 deno 后重试";

}  // namespace

std::expected<std::string, std::string> download_job(std::string_view link, const ShellHandle& app, Shared& shared,
                                                     const std::filesystem::path& save_folder) {
    const IncludeJs include_js = is_youtube_link(link) ? IncludeJs::Yes : IncludeJs::No;
    if (!missing_tools(include_js).empty()) {
        if (auto fetched = ensure_tools(emit_tools(app.clone_shell_handle()), std::nullopt, include_js); !fetched) {
            return std::unexpected(fetched.error());
        }
    }

    const CancelFlag cancel = shared.cancel;
    const ProgressSink progress = emit_progress(app.clone_shell_handle());
    if (is_channels_link(link)) {
        return download_channels_video(link, app, shared, save_folder, progress, cancel);
    }

    auto result = run_ytdlp(link, save_folder, progress, cancel);
    if (!result && include_js == IncludeJs::No && mentions_js_runtime(result.error())) {
        write_log(RETRY_LOG_TEXT);
        if (auto fetched = ensure_tools(emit_tools(app.clone_shell_handle()), std::nullopt, IncludeJs::Yes); !fetched) {
            return std::unexpected(fetched.error());
        }
        result = run_ytdlp(link, save_folder, progress, cancel);
    }
    return result;
}

void start_task(ShellHandle app, std::string link) {
    const auto shared = app.shared_state();
    write_log(fmt::format("开始下载：[{}] {}", site_name(link), link));
    shared->last_link.with([&](std::string& last) { last = link; });
    const std::filesystem::path folder =
        shared->settings.with([](Settings& settings) { return save_folder(settings); });
    const std::string display_name = save_folder_display_name(folder);

    auto result = download_job(link, app, *shared, folder);
    Json done;
    if (result) {
        write_log(fmt::format("下载完成：{}", last_component_text(*result)));
        done = Json{{"ok", true}, {"message", fmt::format("下载完成，已保存到{}", display_name)}};
    } else {
        write_log(fmt::format("下载失败：{}（{}）", result.error(), link));
        done = Json{{"ok", false}, {"message", friendly_error(result.error())}};
    }
    (void)app.emit_event("done", done);
    shared->busy.with([](bool& busy) { busy = false; });
}

}  // namespace quillet
