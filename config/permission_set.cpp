/*
 * Decides which shell commands a page may call and which addresses the opener may open. The tables
 * here are turned into a PermissionSet by the builder, and the two query methods then search it
 * with glob matching. Both queries answer false unless some entry matches, so a command or address
 * scheme that is not listed is refused.
 */
#include "config/permission_set.hpp"

#include <array>
#include <string_view>

#include "config/glob_pattern.hpp"

namespace quillet {
namespace {

// The union of the default sets, by area. Apart from toggling a window's
// maximized state, nothing here changes an existing window.
constexpr std::array kAllowedCommands = std::to_array<std::string_view>({
    // application (8)
    "app|version",
    "app|name",
    "app|identifier",
    "app|shell_version",
    "app|bundle_type",
    "app|supports_multiple_windows",
    "app|register_listener",
    "app|remove_listener",
    // dialog service (3)
    "dialog|message",
    "dialog|open",
    "dialog|save",
    // events (4)
    "event|emit",
    "event|emit_to",
    "event|listen",
    "event|unlisten",
    // images (5)
    "image|new",
    "image|from_bytes",
    "image|from_path",
    "image|rgba",
    "image|size",
    // menus (22)
    "menu|new",
    "menu|create_default",
    "menu|append",
    "menu|prepend",
    "menu|insert",
    "menu|remove",
    "menu|remove_at",
    "menu|items",
    "menu|get",
    "menu|popup",
    "menu|set_as_app_menu",
    "menu|set_as_window_menu",
    "menu|set_as_windows_menu",
    "menu|set_as_help_menu",
    "menu|text",
    "menu|set_text",
    "menu|is_checked",
    "menu|set_checked",
    "menu|is_enabled",
    "menu|set_enabled",
    "menu|set_icon",
    "menu|set_accelerator",
    // opener service (2); opening a local path is not among them
    "opener|open_url",
    "opener|reveal_item_in_dir",
    // paths (9)
    "path|basename",
    "path|dirname",
    "path|extname",
    "path|is_absolute",
    "path|join",
    "path|normalize",
    "path|resolve",
    "path|resolve_directory",
    "path|resolve_resource",
    // resources (1)
    "resources|close",
    // tray (16)
    "tray|new",
    "tray|get_by_id",
    "tray|list",
    "tray|remove_by_id",
    "tray|remove_all",
    "tray|set_icon",
    "tray|set_icon_from_path",
    "tray|set_icon_as_template",
    "tray|set_icon_with_as_template",
    "tray|set_menu",
    "tray|set_title",
    "tray|set_tooltip",
    "tray|set_visible",
    "tray|set_show_menu_on_left_click",
    "tray|set_show_menu_on_right_click",
    "tray|set_temp_dir_path",
    // updater service (4)
    "updater|check",
    "updater|download",
    "updater|install",
    "updater|download_and_install",
    // web views (4)
    "webview|list",
    "webview|toggle_devtools",
    "webview|position",
    "webview|size",
    // windows (28)
    "window|list",
    "window|inner_position",
    "window|outer_position",
    "window|inner_size",
    "window|outer_size",
    "window|scale_factor",
    "window|current_monitor",
    "window|primary_monitor",
    "window|available_monitors",
    "window|monitor_from_point",
    "window|cursor_position",
    "window|is_visible",
    "window|is_focused",
    "window|is_maximized",
    "window|is_minimized",
    "window|is_fullscreen",
    "window|is_decorated",
    "window|is_resizable",
    "window|is_closable",
    "window|is_maximizable",
    "window|is_minimizable",
    "window|is_always_on_top",
    "window|is_enabled",
    "window|title",
    "window|theme",
    "window|macos_tab_id",
    "window|activation_token",
    "window|toggle_maximize",
});
// Pins the size of the list, so adding or dropping a command stops the build until this number,
// the sum of the per-area counts above, is changed too.
static_assert(kAllowedCommands.size() == 106);

// Without wildcards, each pattern matches exactly that one window label.
constexpr std::array kWindowPatterns = std::to_array<std::string_view>({"main", "yuanbao"});
// A "*" also covers slashes and empty text, so each pattern admits any address with that prefix.
// Matching is by byte, so a scheme written in capitals does not pass.
constexpr std::array kOpenerScope = std::to_array<std::string_view>({"mailto:*", "tel:*", "http://*", "https://*"});

}  // namespace

PermissionSet::PermissionSet(std::map<std::string, std::vector<AllowedCommand>> allowed,
                             std::vector<std::string> opener_scope)
    : m_allowed(std::move(allowed)), m_opener_scope(std::move(opener_scope)) {}

// The command, the kind of content and the window label must all fit the same entry. With the
// built set, "opener|open_url" from "main" is allowed for app-local content, but the same call
// from outside content is refused, because the entries are made for app-local content only.
bool PermissionSet::allows(std::string_view command, std::string_view window_label, ContentKind content) const {
    // The map's default ordering has no lookup by string_view, hence the temporary string.
    auto it = m_allowed.find(std::string(command));
    if (it == m_allowed.end()) return false;
    for (const AllowedCommand& entry : it->second) {
        if (entry.context != content) continue;
        for (const std::string& pattern : entry.window_patterns)
            if (glob_match(pattern, window_label)) return true;
    }
    return false;
}

// One matching pattern is enough: "mailto:a" passes through "mailto:*", while "ftp:a" fits none of
// the built scope. An empty scope refuses every address.
bool PermissionSet::opener_url_allowed(std::string_view url) const {
    for (const std::string& pattern : m_opener_scope)
        if (glob_match(pattern, url)) return true;
    return false;
}

// Fills a single entry with the content kind and all window patterns, then gives each command its
// own copy. The entry must be complete before the commands are added, since later changes to it
// would not reach the copies.
std::expected<PermissionSet, std::string> build_permission_set() {
    AllowedCommand entry;
    entry.context = ContentKind::AppLocal;
    for (std::string_view pattern : kWindowPatterns) {
        // glob_match treats a malformed pattern as matching nothing, so without this check a
        // typing error would silently deny a window all its commands instead of reporting an
        // error.
        if (auto parsed = parse_glob(pattern); !parsed) return std::unexpected(parsed.error());
        entry.window_patterns.emplace_back(pattern);
    }
    std::map<std::string, std::vector<AllowedCommand>> allowed;
    // Assigning by key means that a command listed twice would still end up with one entry.
    for (std::string_view command : kAllowedCommands) allowed[std::string(command)] = {entry};
    std::vector<std::string> scope(kOpenerScope.begin(), kOpenerScope.end());
    return PermissionSet(std::move(allowed), std::move(scope));
}

}  // namespace quillet
