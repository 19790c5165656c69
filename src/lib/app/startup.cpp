#include "lib/app/startup.hpp"

#include <fmt/core.h>

#include "config/app_config.hpp"
#include "lib/app/tools_tasks.hpp"
#include "lib/app_log.hpp"

namespace quillet {

void setup(const ShellHandle& app) {
    write_log(fmt::format("App 启动（{}）", kAppVersion));
    ShellHandle handle = app.clone_shell_handle();
    handle.spawn_task([handle]() mutable { startup_tools_task(std::move(handle)); });
}

}  // namespace quillet
