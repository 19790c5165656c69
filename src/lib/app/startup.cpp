#include "lib/app/startup.hpp"

#include <fmt/core.h>

#include "config/app_config.hpp"
#include "lib/core/app_log.hpp"

namespace quillet {

void setup(const ShellHandle& app, void (*tools_task)(ShellHandle)) {
    write_log(fmt::format("App 启动（{}）", kAppVersion));
    ShellHandle handle = app.clone_shell_handle();
    handle.spawn_task([tools_task, handle]() mutable { tools_task(std::move(handle)); });
}

}  // namespace quillet
