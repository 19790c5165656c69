/*
 * Starts a handle's tasks on the process-wide task runtime.
 */
#include "lib/shell_handle.hpp"

#include "lib/runtime.hpp"

namespace quillet {

void ShellHandle::spawn_task(std::function<void()> task) const { TaskRuntime::global().spawn(std::move(task)); }

}  // namespace quillet
