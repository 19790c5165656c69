#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/app_config.hpp"
#include "lib/core/command_call.hpp"
#include "lib/core/shared.hpp"
#include "lib/core/shell_handle.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/gobject_ptr.hpp"

namespace quillet {

// What a window shows: the program's own page, which holds the bridge and
// never navigates away, or an outside site, which gets neither.
enum class PageKind { AppLocal, Outside };

struct WindowEntry {
    GtkWindow* window = nullptr;  // owned by GTK's list of toplevels
    WebKitWebView* view = nullptr;
    PageKind kind = PageKind::Outside;
};

// The running shell. Fields under "main thread only" are touched only by
// work that runs on the GTK main thread; the others are fixed before the
// loop starts or guard themselves.
struct ShellCore {
    AppConfiguration config;
    std::shared_ptr<Shared> shared;
    std::function<bool(ShellHandle, const CommandCallPtr&)> command_handler;
    std::string token;
    std::string shell_version;
    std::string executable;       // the program file, resolved at start
    bool opener_links = false;    // links for new windows go to the desktop's handler
    bool native_dialogs = false;  // alerts and confirms as the desktop's message boxes
    bool updater = false;         // the updater service is registered
    std::optional<ShellHandle> handle;
    bridge::EventQueue events;

    // main thread only
    GMainLoop* loop = nullptr;
    bool evaluating = false;  // a batch of events is being evaluated in the page
    GObjectPtr<WebKitWebContext> app_context;
    GObjectPtr<WebKitWebContext> outside_context;
    GObjectPtr<WebKitSettings> view_settings;
    std::map<std::string, WindowEntry, std::less<>> windows;
    std::map<std::string, GObjectPtr<WebKitNetworkSession>, std::less<>> sessions;
};

using ShellCorePtr = std::shared_ptr<ShellCore>;

// A heap copy of the core pointer for a GObject signal or callback; the
// destroy notify frees it.
inline gpointer core_user_data(const ShellCorePtr& core) { return new ShellCorePtr(core); }
inline void free_core_user_data(gpointer data, GClosure*) { delete static_cast<ShellCorePtr*>(data); }
inline const ShellCorePtr& core_from(gpointer data) { return *static_cast<ShellCorePtr*>(data); }

}  // namespace quillet
