#include "lib/app/tools_tasks.hpp"

namespace quillet {

// FIXME: the tools tasks are not built yet.
void startup_tools_task(ShellHandle) {}
void update_tools_task(ShellHandle) {}

}  // namespace quillet
