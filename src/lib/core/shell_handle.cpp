/*
 * Runs backend tasks on the global runtime by default. The handle captured by each sink keeps the
 * backend alive as long as that sink exists.
 */
#include "lib/core/shell_handle.hpp"

#include "lib/core/runtime.hpp"

namespace quillet {

void ShellBackend::spawn_task(std::function<void()> task) { TaskRuntime::global().spawn(std::move(task)); }

ProgressSink emit_progress(ShellHandle app) {
    return [app = std::move(app)](const Json& value) { (void)app.emit_event("progress", value); };
}

ProgressSink emit_tools(ShellHandle app) {
    return [app = std::move(app)](const Json& value) { (void)app.emit_event("tools", value); };
}

}  // namespace quillet
