#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "config/app_config.hpp"
#include "lib/core/command_call.hpp"
#include "lib/core/shared.hpp"
#include "lib/core/shell_handle.hpp"

namespace quillet {

struct ShellParts;

// Configures and starts the desktop shell. The builder is filled on the main
// thread before `run`; nothing here names a GTK or WebKit type.
class ShellBuilder {
public:
    ShellBuilder();
    ~ShellBuilder();
    ShellBuilder(ShellBuilder&&) noexcept;
    ShellBuilder& operator=(ShellBuilder&&) noexcept;
    ShellBuilder(const ShellBuilder&) = delete;
    ShellBuilder& operator=(const ShellBuilder&) = delete;

    // The native dialog service: the folder chooser and the page's alerts.
    ShellBuilder& dialog_service();
    // The open-with-the-system service: opening paths and outside links.
    ShellBuilder& opener_service();
    // The updater service: the core's updater gets the configuration's
    // "updater" entry and the program file, resolved at start, from the shell.
    ShellBuilder& updater_service();

    // Registers the one shared state. A second call aborts the program with a
    // message, since the registry holds one value of the type.
    ShellBuilder& manage(std::shared_ptr<Shared> shared);

    // Handles every command call from the program's page that is not one of
    // the shell's own; returns false when it does not know the name, and the
    // shell then refuses the call with "Command {} not found".
    ShellBuilder& command_handler(std::function<bool(ShellHandle, const CommandCallPtr&)> handler);

    // Runs once on the main thread, after the main window exists.
    ShellBuilder& setup(std::function<void(ShellHandle)> step);

    // Builds the shell and runs its event loop on the calling (main) thread.
    // Returns the exit code (0) when the last window closed, or the reason the
    // shell could not start.
    std::expected<int, std::string> run(AppConfiguration config);

private:
    std::unique_ptr<ShellParts> m_parts;
};

}  // namespace quillet
