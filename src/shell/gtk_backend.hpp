/*
 * Declares the adapter that carries the core's requests for windows, cookies, clipboard text,
 * folders and links to the running GTK shell, with signatures free of GTK and WebKit types and
 * with failures handed back as text.
 */
#pragma once

#include "shell/shell_core.hpp"

namespace quillet {

// The core's way to the shell. Every operation may be called from any
// worker; GTK work is posted to the main thread and the worker waits.
class GtkShellBackend final : public ShellBackend {
public:
    explicit GtkShellBackend(ShellCorePtr core) : m_core(std::move(core)) {}

    std::expected<void, std::string> emit_event(std::string_view event, const Json& payload) override;
    // Needs no trip to the main thread, because the shell sets this pointer before its loop
    // starts.
    std::shared_ptr<Shared> shared_state() override { return m_core->shared; }
    bool get_window(std::string_view label) override;
    std::expected<void, std::string> create_window(const WindowRequest& request) override;
    std::expected<void, std::string> focus_window(std::string_view label) override;
    std::expected<void, std::string> close_window(std::string_view label) override;
    std::expected<std::vector<Cookie>, std::string> window_cookies(std::string_view label) override;
    std::expected<void, std::string> delete_window_cookie(std::string_view label, const Cookie& cookie) override;
    std::expected<std::string, std::string> read_clipboard_text() override;
    std::expected<void, std::string> write_clipboard_text(std::string_view text) override;
    std::optional<std::filesystem::path> choose_folder(const std::filesystem::path& start) override;
    std::expected<void, std::string> open_with_system(std::string_view path) override;
    std::optional<UpdaterService> updater_service() override;
    std::expected<void, std::string> restart_app() override;

private:
    // Shared ownership keeps the core alive as long as this backend exists, so an operation on a
    // worker can still reach it.
    ShellCorePtr m_core;
};

}  // namespace quillet
