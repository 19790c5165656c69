#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/app_config.hpp"
#include "lib/core/json.hpp"

namespace quillet {

// The prefix that marks a call of one of the shell's own commands.
inline constexpr std::string_view k_shell_command_prefix = "plugin:";

struct ShellCommandContext {
    const AppConfiguration& config;
    std::string_view window_label;
    std::string_view shell_version;
};

// What the shell does with one of its own commands. Answers and refusals are
// final; the other outcomes name work that needs the display and then answer
// null (or the work's failure text).
struct ShellAnswer {
    Json value;
};
struct ShellRefusal {
    std::string text;
};
struct OpenAddress {
    std::string url;
};
struct RevealPath {
    std::string path;
    std::string folder;  // the folder that holds it, which is a folder now
};
struct EmitToPage {
    std::string event;
    Json payload;
    std::optional<std::string> target;  // a window label; none means every page
};
using ShellCommandOutcome = std::variant<ShellAnswer, ShellRefusal, OpenAddress, RevealPath, EmitToPage>;

// Decides a call named "plugin:<area>|<command>" (given without the prefix)
// from a page of the given window. Every command is checked against the
// permission set first.
ShellCommandOutcome decide_shell_command(const ShellCommandContext& context, std::string_view command,
                                         const Json& args);

}  // namespace quillet
