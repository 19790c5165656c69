#include "lib/app/startup.hpp"

#include <fmt/core.h>

#include "config/app_config.hpp"
#include "lib/core/app_log.hpp"

namespace quillet {

void setup(const ShellHandle& app, void (*tools_task)(ShellHandle)) {
    ShellHandle handle = app.clone_shell_handle();
    // The start line is written by the task, before the tools task's own
    // lines: nothing touches the disk on the main thread, where a log that
    // cannot be written to at once would freeze the window.
    handle.spawn_task([tools_task, handle]() mutable {
        write_log(fmt::format("App 启动（{}）", kAppVersion));
        tools_task(std::move(handle));
    });
}

}  // namespace quillet
