/*
 * Implements a shell in memory for tests. The code under test calls the backend methods through a
 * ShellHandle, while the test holds the same object to set answers beforehand and to read the
 * records afterwards. One mutex guards all the changing state, and the getters return copies, so a
 * test can look while tasks still run. Three condition variables let tests wait for events, for
 * failed window lookups and for the end of tasks.
 */
#include "support/fake_shell.hpp"

#include <algorithm>

namespace quillet::testing {

// Returns two owners of one object: the shell for the test to script and the handle for the code
// under test. Shared ownership is required, since spawn_task calls shared_from_this.
std::pair<std::shared_ptr<FakeShell>, ShellHandle> FakeShell::make(Settings settings) {
    auto shell = std::make_shared<FakeShell>(std::make_shared<Shared>(std::move(settings)));
    return {shell, ShellHandle(shell)};
}

std::expected<void, std::string> FakeShell::emit_event(std::string_view event, const Json& payload) {
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back({std::string(event), payload});
    }
    // Notifies after the lock is released, so a woken waiter can take the mutex at once.
    m_event_cv.notify_all();
    return {};
}

bool FakeShell::get_window(std::string_view label) {
    bool found = false;
    {
        std::lock_guard lock(m_mutex);
        found = std::ranges::any_of(m_windows, [&](const WindowRequest& w) { return w.label == label; });
        // Only failed lookups count. The first miss for a label creates its entry at zero and then
        // raises it to one.
        if (!found) ++m_window_misses[std::string(label)];
    }
    if (!found) m_window_cv.notify_all();
    return found;
}

std::expected<void, std::string> FakeShell::create_window(const WindowRequest& request) {
    std::lock_guard lock(m_mutex);
    // A scripted error stays in force for later calls too, and a refused window enters neither the
    // open list nor the history.
    if (!m_create_result) return m_create_result;
    m_windows.push_back(request);
    m_window_history.push_back(request);
    return {};
}

std::expected<void, std::string> FakeShell::focus_window(std::string_view label) {
    std::lock_guard lock(m_mutex);
    // Recorded before the lookup, so focused() also lists attempts on windows that do not exist.
    m_focused.emplace_back(label);
    if (std::ranges::none_of(m_windows, [&](const WindowRequest& w) { return w.label == label; }))
        return std::unexpected(std::string("window not found"));
    return {};
}

std::expected<void, std::string> FakeShell::close_window(std::string_view label) {
    std::lock_guard lock(m_mutex);
    m_closed.emplace_back(label);
    auto it = std::ranges::find_if(m_windows, [&](const WindowRequest& w) { return w.label == label; });
    if (it == m_windows.end()) return std::unexpected(std::string("window not found"));
    m_windows.erase(it);
    // Starts the count afresh, so that wait_for_window_misses sees only lookups made after this
    // close. A close that finds no window leaves the count alone.
    m_window_misses[std::string(label)] = 0;
    return {};
}

std::expected<std::vector<Cookie>, std::string> FakeShell::window_cookies(std::string_view label) {
    std::lock_guard lock(m_mutex);
    // A scripted error comes first and uses up no hidden look. With hidden_looks at 2, the first
    // two reads that get past this line return an empty list and the third returns the cookies.
    if (auto error = m_cookie_errors.find(label); error != m_cookie_errors.end()) return std::unexpected(error->second);
    if (auto hidden = m_hidden_looks.find(label); hidden != m_hidden_looks.end() && hidden->second > 0) {
        --hidden->second;
        return std::vector<Cookie>{};
    }
    auto it = m_cookies.find(label);
    if (it == m_cookies.end()) return std::vector<Cookie>{};
    return it->second;
}

std::expected<void, std::string> FakeShell::delete_window_cookie(std::string_view label, const Cookie& cookie) {
    std::lock_guard lock(m_mutex);
    auto it = m_cookies.find(label);
    if (it == m_cookies.end()) return {};
    // Name and domain together identify the cookie; nothing else is compared. Deleting one that is
    // not there still succeeds.
    std::erase_if(it->second, [&](const Cookie& c) { return c.name == cookie.name && c.domain == cookie.domain; });
    return {};
}

std::expected<std::string, std::string> FakeShell::read_clipboard_text() {
    std::lock_guard lock(m_mutex);
    return m_clipboard;
}

std::expected<void, std::string> FakeShell::write_clipboard_text(std::string_view text) {
    std::lock_guard lock(m_mutex);
    // Kept apart from m_clipboard, so that a test can tell text written by the code from text
    // placed by set_clipboard. The write also replaces a scripted read error.
    m_clipboard_written = std::string(text);
    m_clipboard = std::string(text);
    return {};
}

std::optional<std::filesystem::path> FakeShell::choose_folder(const std::filesystem::path& start) {
    std::lock_guard lock(m_mutex);
    m_chooser_start = start;
    return m_folder_choice;
}

std::expected<void, std::string> FakeShell::open_with_system(std::string_view path) {
    std::lock_guard lock(m_mutex);
    // The path is recorded even when the scripted answer is an error.
    m_opened.emplace_back(path);
    return m_open_result;
}

std::optional<UpdaterService> FakeShell::updater_service() {
    std::lock_guard lock(m_mutex);
    return m_updater;
}

std::expected<void, std::string> FakeShell::restart_app() {
    std::lock_guard lock(m_mutex);
    ++m_restarts;
    return m_restart_result;
}

void FakeShell::set_restart_result(std::expected<void, std::string> result) {
    std::lock_guard lock(m_mutex);
    m_restart_result = std::move(result);
}

void FakeShell::set_clipboard(std::expected<std::string, std::string> content) {
    std::lock_guard lock(m_mutex);
    m_clipboard = std::move(content);
}

std::optional<std::string> FakeShell::clipboard_written() {
    std::lock_guard lock(m_mutex);
    return m_clipboard_written;
}

void FakeShell::set_folder_choice(std::optional<std::filesystem::path> choice) {
    std::lock_guard lock(m_mutex);
    m_folder_choice = std::move(choice);
}

std::optional<std::filesystem::path> FakeShell::folder_chooser_start() {
    std::lock_guard lock(m_mutex);
    return m_chooser_start;
}

void FakeShell::set_open_result(std::expected<void, std::string> result) {
    std::lock_guard lock(m_mutex);
    m_open_result = std::move(result);
}

std::vector<std::string> FakeShell::opened() {
    std::lock_guard lock(m_mutex);
    return m_opened;
}

// Replaces both the cookies and the remaining hidden looks, so a call with the default count makes
// the cookies visible at once.
void FakeShell::set_cookies(const std::string& label, std::vector<Cookie> cookies, std::size_t hidden_looks) {
    std::lock_guard lock(m_mutex);
    m_cookies[label] = std::move(cookies);
    m_hidden_looks[label] = hidden_looks;
}

// Looks straight into the store: scripted errors and hidden looks do not apply here, and none is
// used up.
std::vector<Cookie> FakeShell::cookies(const std::string& label) {
    std::lock_guard lock(m_mutex);
    auto it = m_cookies.find(label);
    return it == m_cookies.end() ? std::vector<Cookie>{} : it->second;
}

void FakeShell::set_cookie_error(const std::string& label, std::optional<std::string> error) {
    std::lock_guard lock(m_mutex);
    if (error)
        m_cookie_errors[label] = std::move(*error);
    else
        m_cookie_errors.erase(label);
}

void FakeShell::set_create_result(std::expected<void, std::string> result) {
    std::lock_guard lock(m_mutex);
    m_create_result = std::move(result);
}

std::vector<WindowRequest> FakeShell::created_windows() {
    std::lock_guard lock(m_mutex);
    return m_windows;
}

void FakeShell::set_updater_service(std::optional<UpdaterService> service) {
    std::lock_guard lock(m_mutex);
    m_updater = std::move(service);
}

std::vector<WindowRequest> FakeShell::window_history() {
    std::lock_guard lock(m_mutex);
    return m_window_history;
}

std::vector<std::string> FakeShell::focused() {
    std::lock_guard lock(m_mutex);
    return m_focused;
}

std::vector<std::string> FakeShell::closed() {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

bool FakeShell::wait_for_window_misses(std::string_view label, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    // The condition is tested before the first wait, so misses counted earlier satisfy it at once.
    // The result is false when the limit passes first.
    return m_window_cv.wait_for(lock, limit, [&] {
        auto it = m_window_misses.find(label);
        return it != m_window_misses.end() && it->second >= count;
    });
}

int FakeShell::restarts() {
    std::lock_guard lock(m_mutex);
    return m_restarts;
}

std::vector<RecordedEvent> FakeShell::events() {
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<RecordedEvent> FakeShell::events_named(std::string_view name) {
    std::lock_guard lock(m_mutex);
    std::vector<RecordedEvent> out;
    for (const auto& e : m_events)
        if (e.name == name) out.push_back(e);
    return out;
}

bool FakeShell::wait_for_event(std::string_view name, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    // Counts from the first event recorded, not from this call. To wait for a second event of a
    // name, pass 2 and not 1.
    return m_event_cv.wait_for(lock, limit, [&] {
        return static_cast<std::size_t>(
                   std::ranges::count_if(m_events, [&](const RecordedEvent& e) { return e.name == name; })) >= count;
    });
}

void FakeShell::spawn_task(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        // Counted before the task is handed over; otherwise wait_for_tasks could see zero while
        // the task is still waiting to start.
        ++m_running_tasks;
    }
    // The task keeps the shell alive until it has counted itself out.
    auto self = shared_from_this();
    // The qualified name runs the base version; a plain call would come back to this override
    // without end.
    ShellBackend::spawn_task([self, task = std::move(task)] {
        // Counts the task out in a destructor, so that it happens on a normal return and also when
        // the task throws.
        struct Done {
            FakeShell& shell;
            ~Done() {
                {
                    std::lock_guard lock(shell.m_mutex);
                    --shell.m_running_tasks;
                }
                shell.m_tasks_cv.notify_all();
            }
        } done{*self};
        task();
    });
}

bool FakeShell::wait_for_tasks(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    // Returns at once when nothing runs. A task that spawns another through this shell raises the
    // count from 1 to 2 before its own end lowers it to 1, so zero is not reached in between.
    return m_tasks_cv.wait_for(lock, limit, [&] { return m_running_tasks == 0; });
}

}  // namespace quillet::testing
