#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/shared.hpp"
#include "lib/core/shell_handle.hpp"

namespace quillet::testing {

struct RecordedEvent {
    std::string name;
    Json payload;
};

// A headless shell for unit tests: records events, answers the clipboard and
// the folder chooser from a script, keeps windows and cookies in memory.
class FakeShell : public ShellBackend, public std::enable_shared_from_this<FakeShell> {
public:
    explicit FakeShell(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    static std::pair<std::shared_ptr<FakeShell>, ShellHandle> make(Settings settings = Json::object());

    std::expected<void, std::string> emit_event(std::string_view event, const Json& payload) override;
    std::shared_ptr<Shared> shared_state() override { return m_shared; }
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
    // Counts the restart and answers as set (success stands for a restart).
    std::expected<void, std::string> restart_app() override;
    // Runs the task on the task runtime and counts it until it has ended.
    void spawn_task(std::function<void()> task) override;

    // Script and inspection; all thread-safe.
    void set_clipboard(std::expected<std::string, std::string> content);
    std::optional<std::string> clipboard_written();
    void set_folder_choice(std::optional<std::filesystem::path> choice);
    std::optional<std::filesystem::path> folder_chooser_start();
    void set_open_result(std::expected<void, std::string> result);
    std::vector<std::string> opened();
    // The cookie store of the label's windows, which outlives them as the
    // shell's does; its first `hidden_looks` reads find it empty, as before
    // a user has signed in.
    void set_cookies(const std::string& label, std::vector<Cookie> cookies, std::size_t hidden_looks = 0);
    std::vector<Cookie> cookies(const std::string& label);
    // Reads of the window's cookies fail with `error` while it is set.
    void set_cookie_error(const std::string& label, std::optional<std::string> error);
    // What the next window creations answer.
    void set_create_result(std::expected<void, std::string> result);
    // The windows open now.
    std::vector<WindowRequest> created_windows();
    // Without a call the shell has no updater service.
    void set_updater_service(std::optional<UpdaterService> service);
    // Every window ever created, and the labels focused and closed, in order.
    std::vector<WindowRequest> window_history();
    std::vector<std::string> focused();
    std::vector<std::string> closed();
    // Waits until looking the label up has found no window `count` times
    // since the window was last closed: a watcher that finds its window gone
    // ends at that look.
    bool wait_for_window_misses(std::string_view label, std::size_t count = 1,
                                std::chrono::milliseconds limit = std::chrono::seconds(30));
    int restarts();
    void set_restart_result(std::expected<void, std::string> result);

    std::vector<RecordedEvent> events();
    std::vector<RecordedEvent> events_named(std::string_view name);
    // Waits until an event of that name has been emitted `count` times in all.
    bool wait_for_event(std::string_view name, std::size_t count = 1,
                        std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Waits until every task started through this shell has ended, so that a
    // test can tell what did not happen.
    bool wait_for_tasks(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    std::shared_ptr<Shared> m_shared;
    std::mutex m_mutex;
    std::condition_variable m_event_cv;
    std::vector<RecordedEvent> m_events;
    std::expected<std::string, std::string> m_clipboard =
        std::unexpected(std::string("Format text/plain not supported"));
    std::optional<std::string> m_clipboard_written;
    std::optional<std::filesystem::path> m_folder_choice;
    std::optional<std::filesystem::path> m_chooser_start;
    std::expected<void, std::string> m_open_result;
    std::vector<std::string> m_opened;
    std::map<std::string, std::vector<Cookie>, std::less<>> m_cookies;
    std::map<std::string, std::size_t, std::less<>> m_hidden_looks;
    std::map<std::string, std::string, std::less<>> m_cookie_errors;
    std::expected<void, std::string> m_create_result;
    std::vector<WindowRequest> m_windows;
    std::optional<UpdaterService> m_updater;
    std::vector<WindowRequest> m_window_history;
    std::vector<std::string> m_focused;
    std::vector<std::string> m_closed;
    std::map<std::string, std::size_t, std::less<>> m_window_misses;
    std::condition_variable m_window_cv;
    int m_restarts = 0;
    std::expected<void, std::string> m_restart_result;
    std::size_t m_running_tasks = 0;
    std::condition_variable m_tasks_cv;
};

}  // namespace quillet::testing
