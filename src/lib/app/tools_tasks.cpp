#include "lib/app/tools_tasks.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <string_view>

#include "downloader/tools_manager.hpp"
#include "lib/app/state_snapshot.hpp"
#include "lib/core/app_log.hpp"
#include "lib/core/shared.hpp"

namespace quillet {

namespace {

// The marker file of yt-dlp, the tool whose version the page shows and the
// one that an update fetches anew.
constexpr std::string_view kYtdlp = "yt-dlp";

void store_version(Shared& shared, std::string version) {
    shared.ytdlp_version.with([&](std::string& stored) { stored = std::move(version); });
}

// Sent after the version is stored and with no lock held: the snapshot takes
// the settings lock and then the version's own.
void send_state(const ShellHandle& app, Shared& shared) { (void)app.emit_event("state", state_snapshot(shared)); }

}  // namespace

void startup_tools_task(ShellHandle app) { startup_tools_task(std::move(app), TOOL_SPECS); }

void update_tools_task(ShellHandle app) { update_tools_task(std::move(app), TOOL_SPECS); }

void startup_tools_task(ShellHandle app, std::span<const ToolSpec> rows) {
    auto shared = app.shared_state();
    if (!missing_tools(rows, IncludeJs::No).empty()) {
        auto fetched = ensure_tools(rows, emit_tools(app.clone_shell_handle()), std::nullopt, IncludeJs::No);
        if (!fetched) {
            write_log(fmt::format("组件下载失败：{}", fetched.error()));
            (void)app.emit_event("tools",
                                 Json{{"text", "下载组件失败，检查网络后点菜单里的「更新下载组件」"}, {"done", true}});
        }
    }
    store_version(*shared, tool_version(kYtdlp));
    send_state(app, *shared);
}

void update_tools_task(ShellHandle app, std::span<const ToolSpec> rows) {
    auto shared = app.shared_state();
    auto fetched = ensure_tools(rows, emit_tools(app.clone_shell_handle()), kYtdlp, IncludeJs::No);
    if (fetched) {
        store_version(*shared, tool_version(kYtdlp));
        (void)app.emit_event("tools", Json{{"text", "下载组件已更新"}, {"done", true}});
    } else {
        write_log(fmt::format("更新组件失败：{}", fetched.error()));
        (void)app.emit_event("tools", Json{{"text", fmt::format("更新失败：{}", fetched.error())}, {"done", true}});
    }
    send_state(app, *shared);
}

}  // namespace quillet
