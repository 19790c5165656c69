#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/json.hpp"
#include "lib/core/version.hpp"

namespace quillet {

// One file of the page, embedded into the program at build time.
struct PageFile {
    std::string_view path;       // "index.html", "app.js", "app.css", "icon.png"
    std::string_view mime_type;  // "text/html; charset=utf-8", ...
    std::string_view bytes;
};
using PageFiles = std::span<const PageFile>;

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// The one declared window.
struct WindowDeclaration {
    std::string label;
    std::string page;  // app-local page served from the page files
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    Rgba background;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true, visible = true, focus = true;
    bool focusable = true, shadow = true, create_at_start = true, center = false;
    bool fullscreen = false, maximized = false, transparent = false;
    bool always_on_top = false, always_on_bottom = false, all_workspaces = false;
    bool content_protected = false, skip_taskbar = false;
    bool zoom_hotkeys = false;
    bool drag_drop = true;
    bool incognito = false;
    bool accelerator_keys = true, browser_extensions = false, autofill = true, javascript = true;
    bool https_scheme = false;
};

enum class ContentKind { AppLocal, Outside };

struct AllowedCommand {
    ContentKind context = ContentKind::AppLocal;
    std::vector<std::string> window_patterns;  // glob patterns
};

// Which of the shell's own commands a page may call. Command keys are
// "area|command", for example "event|listen" or "opener|open_url".
class PermissionSet {
public:
    PermissionSet() = default;
    PermissionSet(std::map<std::string, std::vector<AllowedCommand>> allowed, std::vector<std::string> opener_scope);

    bool allows(std::string_view command, std::string_view window_label, ContentKind content) const;
    // The opener scope: whether the opener's command may open this address.
    bool opener_url_allowed(std::string_view url) const;

    const std::map<std::string, std::vector<AllowedCommand>>& allowed() const { return m_allowed; }
    const std::vector<std::string>& opener_scope() const { return m_opener_scope; }

private:
    std::map<std::string, std::vector<AllowedCommand>> m_allowed;
    std::vector<std::string> m_opener_scope;  // glob patterns over the whole address
};

struct PackageInfo {
    std::string name;
    std::string version;
    int major = 0, minor = 0, patch = 0;
    std::string pre_release, build;
    std::string authors;
    std::string description;
    std::string package_name;
};

// The record from which the shell starts, fixed when the program is built.
struct AppConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowDeclaration> windows;
    std::string page_folder;
    std::vector<std::string> bundle_icons;
    bool global_script_interface = true;
    std::optional<std::string> content_security_policy;  // none: pages are served without one
    Json services;                                       // {"updater": {"endpoints": [...], "pubkey": "..."}}
    PageFiles page_files;
    std::string default_window_icon;  // icon name in the desktop's icon theme
    PackageInfo package;
    PermissionSet permissions;
    // The three service scripts (dialog, opener, updater); the shell puts its
    // own bridge script in front of them.
    std::vector<std::string> injected_scripts;
};

// Builds the configuration; fails only when a fixed value does not parse.
std::expected<AppConfiguration, std::string> app_context(PageFiles page_files);

}  // namespace quillet
