#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/json.hpp"
#include "lib/core/progress_sink.hpp"

namespace quillet {

struct Shared;

// One cookie of a window's web view.
struct Cookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    std::optional<std::int64_t> expires_unix;  // absent for a session cookie
    bool http_only = false;
    bool secure = false;
};

// A second window on an outside address.
struct WindowRequest {
    std::string label;
    std::string url;
    std::string title;
    double width = 0;
    double height = 0;
};

// What the shell's updater service was registered with: the configuration's
// "updater" entry and the program file, resolved when the shell started
// (later, after an update has replaced it, the running image names a
// deleted file).
struct UpdaterService {
    Json settings;
    std::filesystem::path program_file;
};

// What the core needs of the desktop shell. Every operation may be called from
// any worker thread; an implementation that must run on its UI thread posts
// the work there and waits for the answer. No operation runs a task of the
// program on the UI thread.
class ShellBackend {
public:
    virtual ~ShellBackend() = default;

    // Sends an event to the program's page. Events arrive in the order emitted.
    virtual std::expected<void, std::string> emit_event(std::string_view event, const Json& payload) = 0;
    virtual std::shared_ptr<Shared> shared_state() = 0;

    virtual bool get_window(std::string_view label) = 0;
    virtual std::expected<void, std::string> create_window(const WindowRequest& request) = 0;
    virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;
    virtual std::expected<void, std::string> close_window(std::string_view label) = 0;
    // The cookie store of the windows with this label. It outlives them, so
    // both work whether or not such a window is open (the store of an earlier
    // run included); a label that never had a store has no cookies.
    virtual std::expected<std::vector<Cookie>, std::string> window_cookies(std::string_view label) = 0;
    virtual std::expected<void, std::string> delete_window_cookie(std::string_view label, const Cookie& cookie) = 0;

    virtual std::expected<std::string, std::string> read_clipboard_text() = 0;
    virtual std::expected<void, std::string> write_clipboard_text(std::string_view text) = 0;
    // Blocks until the user closes the chooser; nullopt when nothing was chosen.
    virtual std::optional<std::filesystem::path> choose_folder(const std::filesystem::path& start) = 0;
    virtual std::expected<void, std::string> open_with_system(std::string_view path) = 0;
    // nullopt when the shell was built without the updater service.
    virtual std::optional<UpdaterService> updater_service() = 0;
    // Replaces the running program with a fresh start of it; does not return
    // when it succeeds. The error tells why the program could not start again.
    virtual std::expected<void, std::string> restart_app() = 0;

    // Starts a detached task on the process's task runtime.
    virtual void spawn_task(std::function<void()> task);
};

// The handle that commands receive as `app` and that every task holds a copy
// of. Copies share one backend.
class ShellHandle {
public:
    explicit ShellHandle(std::shared_ptr<ShellBackend> backend) : m_backend(std::move(backend)) {}

    ShellHandle clone_shell_handle() const { return *this; }

    // Starts a detached task on the process's task runtime.
    void spawn_task(std::function<void()> task) const { m_backend->spawn_task(std::move(task)); }

    std::expected<void, std::string> emit_event(std::string_view event, const Json& payload) const {
        return m_backend->emit_event(event, payload);
    }
    std::shared_ptr<Shared> shared_state() const { return m_backend->shared_state(); }
    bool get_window(std::string_view label) const { return m_backend->get_window(label); }
    std::expected<void, std::string> create_window(const WindowRequest& request) const {
        return m_backend->create_window(request);
    }
    std::expected<void, std::string> focus_window(std::string_view label) const {
        return m_backend->focus_window(label);
    }
    std::expected<void, std::string> close_window(std::string_view label) const {
        return m_backend->close_window(label);
    }
    std::expected<std::vector<Cookie>, std::string> window_cookies(std::string_view label) const {
        return m_backend->window_cookies(label);
    }
    std::expected<void, std::string> delete_window_cookie(std::string_view label, const Cookie& cookie) const {
        return m_backend->delete_window_cookie(label, cookie);
    }
    std::expected<std::string, std::string> read_clipboard_text() const { return m_backend->read_clipboard_text(); }
    std::expected<void, std::string> write_clipboard_text(std::string_view text) const {
        return m_backend->write_clipboard_text(text);
    }
    std::optional<std::filesystem::path> choose_folder(const std::filesystem::path& start) const {
        return m_backend->choose_folder(start);
    }
    std::expected<void, std::string> open_with_system(std::string_view path) const {
        return m_backend->open_with_system(path);
    }
    std::optional<UpdaterService> updater_service() const { return m_backend->updater_service(); }
    std::expected<void, std::string> restart_app() const { return m_backend->restart_app(); }

    ShellBackend& backend() const { return *m_backend; }

private:
    std::shared_ptr<ShellBackend> m_backend;
};

// The progress sinks of the page: each sends every value as the event
// "progress" or "tools" through its own copy of `app`, ignoring the outcome.
ProgressSink emit_progress(ShellHandle app);
ProgressSink emit_tools(ShellHandle app);

}  // namespace quillet
