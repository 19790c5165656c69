#include "shell/shell_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace quillet {
namespace {

// Event names reach the page's listeners verbatim; the same characters as
// the page may use in its own names keep them plain.
bool valid_event_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

std::optional<std::string> string_arg(const Json& args, std::string_view key) {
    auto found = args.find(key);
    if (found == args.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

ShellRefusal missing_arg(std::string_view command, std::string_view key) {
    return {fmt::format("shell command {} needs the argument {}", command, key)};
}

ShellCommandOutcome event_command(std::string_view command, const Json& args) {
    auto event = string_arg(args, "event");
    if (!event) return missing_arg(command, "event");
    if (!valid_event_name(*event)) return ShellRefusal{fmt::format("invalid event name {}", *event)};

    if (command == "event|listen") {
        auto handler = args.find("handler");
        if (handler == args.end() || !handler->is_number_integer()) return missing_arg(command, "handler");
        return ShellAnswer{*handler};
    }
    if (command == "event|unlisten") return ShellAnswer{nullptr};

    Json payload = args.contains("payload") ? args.at("payload") : Json(nullptr);
    if (command == "event|emit") return EmitToPage{std::move(*event), std::move(payload), std::nullopt};
    if (command != "event|emit_to") return ShellRefusal{fmt::format("shell command {} is not available", command)};

    // "event|emit_to": the target is a label, or an object that carries one.
    auto target = args.find("target");
    if (target != args.end() && target->is_string()) {
        return EmitToPage{std::move(*event), std::move(payload), target->get<std::string>()};
    }
    if (target != args.end() && target->is_object()) {
        if (auto label = string_arg(*target, "label")) {
            return EmitToPage{std::move(*event), std::move(payload), std::move(*label)};
        }
    }
    return missing_arg(command, "target");
}

ShellCommandOutcome app_command(const ShellCommandContext& context, std::string_view command) {
    const auto& config = context.config;
    if (command == "app|version") return ShellAnswer{config.version};
    if (command == "app|name") return ShellAnswer{config.product_name};
    if (command == "app|identifier") return ShellAnswer{config.identifier};
    if (command == "app|shell_version") return ShellAnswer{std::string(context.shell_version)};
    // The program is installed by `cmake --install`, not from a package.
    if (command == "app|bundle_type") return ShellAnswer{nullptr};
    if (command == "app|supports_multiple_windows") return ShellAnswer{true};
    // The desktop sends the application no events that a page could listen
    // to, so a listener is accepted and never called.
    if (command == "app|register_listener" || command == "app|remove_listener") return ShellAnswer{nullptr};
    return ShellRefusal{fmt::format("shell command {} is not available", command)};
}

ShellCommandOutcome opener_command(const ShellCommandContext& context, std::string_view command, const Json& args) {
    if (command == "opener|open_url") {
        auto url = string_arg(args, "url");
        if (!url) return missing_arg(command, "url");
        if (!context.config.permissions.opener_url_allowed(*url)) {
            return ShellRefusal{fmt::format("not allowed to open the address {}", *url)};
        }
        return OpenAddress{std::move(*url)};
    }
    // "opener|reveal_item_in_dir": one path, or the first of a list.
    std::optional<std::string> path = string_arg(args, "path");
    if (!path) {
        auto paths = args.find("paths");
        if (paths != args.end() && paths->is_array() && !paths->empty() && paths->front().is_string()) {
            path = paths->front().get<std::string>();
        }
    }
    if (!path) return missing_arg(command, "path");
    if (!path->starts_with('/')) return ShellRefusal{fmt::format("the path {} is not absolute", *path)};
    // The folder is opened with the system, so it must be one: below a file
    // its "folder" is that file, which would open in its own application.
    std::filesystem::path item = std::filesystem::path(*path).lexically_normal();
    if (!item.has_filename()) item = item.parent_path();
    std::filesystem::path folder = item.parent_path();
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        return ShellRefusal{fmt::format("the path {} is not inside a folder", *path)};
    }
    return RevealPath{std::move(*path), folder.string()};
}

}  // namespace

ShellCommandOutcome decide_shell_command(const ShellCommandContext& context, std::string_view command,
                                         const Json& args) {
    if (!context.config.permissions.allows(command, context.window_label, ContentKind::AppLocal)) {
        return ShellRefusal{fmt::format("shell command {} not allowed", command)};
    }
    if (!args.is_object()) return ShellRefusal{fmt::format("invalid args for shell command {}", command)};
    if (command.starts_with("event|")) return event_command(command, args);
    if (command.starts_with("app|")) return app_command(context, command);
    if (command == "opener|open_url" || command == "opener|reveal_item_in_dir") {
        return opener_command(context, command, args);
    }
    return ShellRefusal{fmt::format("shell command {} is not available", command)};
}

}  // namespace quillet
