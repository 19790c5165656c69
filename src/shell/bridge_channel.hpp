#pragma once

#include <string_view>

#include "shell/shell_core.hpp"

namespace quillet {

// The content manager of the main window: the message handler that receives
// command calls, the bridge script and the service scripts, all limited to
// the top frame of app-local pages.
GObjectPtr<WebKitUserContentManager> make_app_content_manager(const ShellCorePtr& core);

// Queues an event for the program's page from any thread. Events are drained
// once per turn of the main loop into one script evaluation, in order.
void queue_page_event(const ShellCorePtr& core, std::string_view event, const Json& payload);

// Opens an address with the desktop's default handler; main thread only.
std::expected<void, std::string> launch_default_for_uri(const char* uri);

}  // namespace quillet
