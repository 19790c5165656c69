#include "lib/app/update_check.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <expected>

#include "lib/app/updater/updater.hpp"
#include "lib/core/app_log.hpp"

namespace quillet::commands {
namespace {

Json answer(bool ok, std::string message) { return Json{{"message", std::move(message)}, {"ok", ok}}; }

// The check and, when there is a newer version, its download and install,
// all within the program file's update turn, which ends before any restart.
// The installed version's text, or the answer.
std::expected<std::string, Json> install_newer(const ShellHandle& app, const Updater& updater) {
    auto turn = updater.take_turn();
    if (!turn) return std::unexpected(answer(false, turn.error()));

    auto update = updater.check_for_update();
    if (!update) return std::unexpected(answer(false, fmt::format("检查更新失败：{}", update.error())));
    if (!*update) return std::unexpected(answer(true, "已经是最新版"));
    const Release& release = **update;

    write_log(fmt::format("发现新版本 {}，开始下载", release.version));
    std::uint64_t downloaded = 0;
    const ShellHandle events = app.clone_shell_handle();
    auto on_chunk = [&downloaded, &events](std::size_t length, std::optional<std::uint64_t> total) {
        downloaded += length;
        (void)events.emit_event("update",
                                Json{{"downloaded", downloaded}, {"total", total ? Json(*total) : Json(nullptr)}});
    };
    if (auto installed = updater.download_and_install(release, on_chunk); !installed)
        return std::unexpected(answer(false, fmt::format("更新失败：{}", installed.error())));
    return release.version;
}

}  // namespace

std::string new_version_message(std::string_view version) { return fmt::format("新版本 {} 已装好，重启", version); }

std::optional<Json> check_update(const ShellHandle& app) {
    auto updater = updater_for_app(app);
    if (!updater) return answer(false, fmt::format("更新功能没配好：{}", updater.error()));

    auto version = install_newer(app, *updater);
    if (!version) return std::move(version.error());

    write_log(new_version_message(*version));
    // A restart that works does not come back here.
    if (auto restarted = app.restart_app(); !restarted)
        return answer(false, fmt::format("更新失败：{}", restarted.error()));
    return std::nullopt;
}

}  // namespace quillet::commands
