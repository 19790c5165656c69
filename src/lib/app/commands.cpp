#include "lib/app/commands.hpp"

#include <fcntl.h>
#include <fmt/core.h>

#include "lib/app/state_snapshot.hpp"
#include "lib/core/app_folders.hpp"
#include "lib/core/folder_names.hpp"
#include "lib/core/link_finder.hpp"
#include "lib/core/posix.hpp"
#include "lib/core/settings.hpp"
#include "lib/core/text.hpp"

namespace quillet::commands {
namespace {

Json ok_result(bool ok) { return Json{{"ok", ok}}; }

Json failure(std::string message) { return Json{{"message", std::move(message)}, {"ok", false}}; }

Json open_answer(const ShellHandle& app, const std::filesystem::path& path) {
    auto opened = app.open_with_system(path_to_text(path));
    if (!opened) return failure(fmt::format("打不开：{}", opened.error()));
    return ok_result(true);
}

}  // namespace

Json state(Shared& shared) { return state_snapshot(shared); }

Json copy(const ShellHandle& app, const std::string& arg) {
    return ok_result(app.write_clipboard_text(arg).has_value());
}

Json paste(const ShellHandle& app) {
    auto text = app.read_clipboard_text();
    if (!text) return Json{{"ok", false}, {"text", ""}};
    std::string trimmed = trim_white_space(*text);
    bool ok = !trimmed.empty();
    return Json{{"ok", ok}, {"text", std::move(trimmed)}};
}

Json start(const ShellHandle& app, Shared& shared, const std::string& arg, StartJob job) {
    std::optional<std::string> link = find_link(arg);
    if (!link) return failure("没找到链接，先粘贴视频链接");

    // Test and set under one hold of the lock, so two calls that arrive
    // together cannot both start a job.
    bool accepted = shared.busy.with([](bool& busy) {
        if (busy) return false;
        busy = true;
        return true;
    });
    if (!accepted) return failure("上一条还在下载");

    // Cleared only now, after the busy lock is released and before the job
    // starts, so that a cancel left over from an earlier job never stops it.
    shared.cancel->store(false);
    app.spawn_task([job, handle = app.clone_shell_handle(), link = std::move(*link)]() mutable {
        job(std::move(handle), std::move(link));
    });
    return ok_result(true);
}

Json cancel(Shared& shared) {
    shared.cancel->store(true);
    return ok_result(true);
}

Json open_log(const ShellHandle& app) {
    std::filesystem::path log = logs_dir() / "app.log";
    // The system needs a file to open before the first line is logged; an
    // error here, or anything but a regular file in the log's place, shows
    // up as the open's own failure.
    (void)open_regular_file(log, O_WRONLY | O_APPEND | O_CREAT, 0644);
    return open_answer(app, log);
}

Json pick_folder(const ShellHandle& app, Shared& shared) {
    std::filesystem::path current = shared.settings.with([](Settings& settings) { return save_folder(settings); });

    // The chooser blocks this worker until the user closes it; no lock is held.
    std::optional<std::filesystem::path> chosen = app.choose_folder(current);
    if (!chosen) return ok_result(false);

    return shared.settings.with([&](Settings& settings) {
        settings["saveDir"] = path_to_text(*chosen);
        save_settings(settings);
        return Json{{"ok", true}, {"saveDir", last_component_text(*chosen)}};
    });
}

Json open_folder(const ShellHandle& app, Shared& shared) {
    std::filesystem::path folder = shared.settings.with([](Settings& settings) { return save_folder(settings); });
    return open_answer(app, folder);
}

Json update_tools(const ShellHandle& app, ToolsTask task) {
    app.spawn_task([task, handle = app.clone_shell_handle()]() mutable { task(std::move(handle)); });
    return ok_result(true);
}

}  // namespace quillet::commands
