/*
 * Carries out requests on the desktop shell: windows, cookies, clipboard, folder choice, opening
 * paths and restarting. Most methods pass a closure to wait_on_main, so that GTK, WebKit and the
 * shared window table are touched on the main thread, and turn the value sent back into their
 * result. Where the answer is known at once, the closure sends it itself. Where GTK or WebKit
 * answers later, the sender moves to the heap and travels as callback data to one of the free
 * functions, which takes it back, sends and frees it. Emitting events, reading the updater
 * settings and restarting skip that wait.
 */
#include "shell/gtk_backend.hpp"

#include <fmt/format.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "lib/core/posix.hpp"
#include "shell/bridge_channel.hpp"
#include "shell/main_thread.hpp"
#include "shell/windows.hpp"

namespace quillet {

namespace {

using VoidResult = std::expected<void, std::string>;
using CookieList = std::expected<std::vector<Cookie>, std::string>;

constexpr std::string_view k_shell_gone = "the shell is no longer running";

std::string window_missing(std::string_view label) { return fmt::format("window {} not found", label); }

// Flattens the two layers of a main-thread call: a result that arrived is passed on with its own
// success or error, and a missing one becomes the k_shell_gone error. T must be constructible from
// an unexpected string, which is why the methods returning a bool or an optional unwrap their
// result themselves.
template <class T>
T or_gone(std::optional<T> result) {
    if (result) return std::move(*result);
    return std::unexpected(std::string(k_shell_gone));
}

Cookie to_cookie(SoupCookie* soup) {
    Cookie cookie;
    cookie.name = soup_cookie_get_name(soup);
    cookie.value = soup_cookie_get_value(soup);
    cookie.domain = soup_cookie_get_domain(soup);
    cookie.path = soup_cookie_get_path(soup);
    // A session cookie has no expiry date, so the getter gives null and expires_unix keeps its
    // default.
    if (GDateTime* expires = soup_cookie_get_expires(soup)) cookie.expires_unix = g_date_time_to_unix(expires);
    cookie.http_only = soup_cookie_get_http_only(soup);
    cookie.secure = soup_cookie_get_secure(soup);
    return cookie;
}

using CookieSender = OneShotSender<CookieList>;
using VoidSender = OneShotSender<VoidResult>;

// State of one deletion, which takes two asynchronous steps: list the cookies, then delete the
// match. It lives on the heap and has one owner at a time, passed from callback to callback as a
// raw pointer.
struct DeleteRequest {
    Cookie cookie;
    VoidSender sender;
};

// Completion callback for window_cookies. It owns the sender from its first line, so each return
// path frees it.
void cookies_listed(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CookieSender> sender(static_cast<CookieSender*>(data));
    GError* raw_error = nullptr;
    GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &raw_error);
    GErrorPtr error(raw_error);
    // The error decides, not the list: an empty GList is a null pointer, so a store without
    // cookies looks the same as a failure when judged by the list.
    if (error) {
        sender->send(std::unexpected(error_text(error.get(), "the cookies could not be read")));
        return;
    }
    std::vector<Cookie> cookies;
    for (GList* item = list; item; item = item->next)
        cookies.push_back(to_cookie(static_cast<SoupCookie*>(item->data)));
    // Frees the list cells and the cookies in them, both handed over by the finish call. No
    // SoupCookie pointer from the list may be used below.
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    sender->send(std::move(cookies));
}

// Second and last step of a deletion; it takes over the request that cookies_for_delete released.
void cookie_deleted(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<DeleteRequest> request(static_cast<DeleteRequest*>(data));
    GError* raw_error = nullptr;
    webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &raw_error);
    GErrorPtr error(raw_error);
    if (error) {
        request->sender.send(std::unexpected(error_text(error.get(), "the cookie could not be deleted")));
    } else {
        request->sender.send({});
    }
}

// Deletes the stored cookie that has the same name, domain and path.
void cookies_for_delete(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<DeleteRequest> request(static_cast<DeleteRequest*>(data));
    auto* manager = WEBKIT_COOKIE_MANAGER(source);
    GError* raw_error = nullptr;
    GList* list = webkit_cookie_manager_get_all_cookies_finish(manager, result, &raw_error);
    GErrorPtr error(raw_error);
    if (error) {
        request->sender.send(std::unexpected(error_text(error.get(), "the cookies could not be read")));
        return;
    }
    SoupCookie* match = nullptr;
    // Stops at the first match. All three fields must agree: a cookie "sid" with path "/" does not
    // match a request for "sid" with path "/app" on the same domain.
    for (GList* item = list; item && !match; item = item->next) {
        auto* soup = static_cast<SoupCookie*>(item->data);
        if (request->cookie.name == soup_cookie_get_name(soup) &&
            request->cookie.domain == soup_cookie_get_domain(soup) &&
            request->cookie.path == soup_cookie_get_path(soup)) {
            match = soup;
        }
    }
    if (match) {
        // release() hands the request to cookie_deleted, which sends the answer. Without it the
        // request would be destroyed here while the deletion still points to it.
        webkit_cookie_manager_delete_cookie(manager, match, nullptr, cookie_deleted, request.release());
    } else {
        request->sender.send({});  // already gone: nothing left to delete
    }
    // match points into this list, so the list may be freed only after the delete call has been
    // given the cookie.
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
}

using TextSender = OneShotSender<std::expected<std::string, std::string>>;

void clipboard_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<TextSender> sender(static_cast<TextSender*>(data));
    GError* raw_error = nullptr;
    GCharPtr text(gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, &raw_error));
    GErrorPtr error(raw_error);
    // Tests the text, not the error, so a null text is reported even when no error was set; the
    // fallback wording serves that case.
    if (!text) {
        sender->send(std::unexpected(error_text(error.get(), "the clipboard holds no text")));
        return;
    }
    sender->send(std::string(text.get()));
}

using FolderSender = OneShotSender<std::optional<std::filesystem::path>>;

// Answers choose_folder with nothing when the dialog is cancelled or the chosen folder has no
// local path.
void folder_chosen(GtkNativeDialog* dialog, int response, gpointer data) {
    std::unique_ptr<FolderSender> sender(static_cast<FolderSender*>(data));
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        GObjectPtr<GFile> file = adopt(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
        GCharPtr path(file ? g_file_get_path(file.get()) : nullptr);
        if (path) chosen = std::filesystem::path(path.get());
    }
    sender->send(std::move(chosen));
    // Drops the reference that gtk_file_chooser_native_new returned. It has to wait until here,
    // because the dialog must outlive the closure that showed it.
    g_object_unref(dialog);
}

// Reads the window table, so it belongs on the main thread. Returns null while no main window is
// registered; the folder dialog then opens without a parent.
GtkWindow* main_window(const ShellCorePtr& core) {
    auto found = core->windows.find("main");
    return found != core->windows.end() ? found->second.window : nullptr;
}

}  // namespace

std::expected<void, std::string> GtkShellBackend::emit_event(std::string_view event, const Json& payload) {
    // Does not wait for the page: success means that the event was queued, not that a listener has
    // seen it.
    queue_page_event(m_core, event, payload);
    return {};
}

bool GtkShellBackend::get_window(std::string_view label) {
    auto found = wait_on_main<bool>([core = m_core, label = std::string(label)](OneShotSender<bool> sender) {
        sender.send(core->windows.contains(label));
    });
    // No answer from the main thread counts as no such window.
    return found.value_or(false);
}

std::expected<void, std::string> GtkShellBackend::create_window(const WindowRequest& request) {
    return or_gone(wait_on_main<VoidResult>(
        [core = m_core, request](VoidSender sender) { sender.send(open_outside_window(core, request)); }));
}

std::expected<void, std::string> GtkShellBackend::focus_window(std::string_view label) {
    return or_gone(wait_on_main<VoidResult>([core = m_core, label = std::string(label)](VoidSender sender) {
        auto found = core->windows.find(label);
        if (found == core->windows.end()) return sender.send(std::unexpected(window_missing(label)));
        gtk_window_present(found->second.window);
        sender.send({});
    }));
}

std::expected<void, std::string> GtkShellBackend::close_window(std::string_view label) {
    return or_gone(wait_on_main<VoidResult>([core = m_core, label = std::string(label)](VoidSender sender) {
        auto found = core->windows.find(label);
        if (found == core->windows.end()) return sender.send(std::unexpected(window_missing(label)));
        // Asks the window to close, as its close button would. Success means the request was made,
        // not that the window is gone.
        gtk_window_close(found->second.window);
        sender.send({});
    }));
}

std::expected<std::vector<Cookie>, std::string> GtkShellBackend::window_cookies(std::string_view label) {
    return or_gone(wait_on_main<CookieList>([core = m_core, label = std::string(label)](CookieSender sender) {
        WebKitNetworkSession* session = window_session(core, label);
        // A label that never had a store has no cookies.
        if (!session) return sender.send(std::vector<Cookie>{});
        // The closure returns before the cookies are there. The caller's answer comes from
        // cookies_listed, which owns the moved sender.
        webkit_cookie_manager_get_all_cookies(webkit_network_session_get_cookie_manager(session), nullptr,
                                              cookies_listed, new CookieSender(std::move(sender)));
    }));
}

std::expected<void, std::string> GtkShellBackend::delete_window_cookie(std::string_view label, const Cookie& cookie) {
    return or_gone(wait_on_main<VoidResult>([core = m_core, label = std::string(label), cookie](VoidSender sender) {
        WebKitNetworkSession* session = window_session(core, label);
        // A label without a store has nothing to delete, so this succeeds, like a cookie that is
        // already gone.
        if (!session) return sender.send({});
        webkit_cookie_manager_get_all_cookies(webkit_network_session_get_cookie_manager(session), nullptr,
                                              cookies_for_delete, new DeleteRequest{cookie, std::move(sender)});
    }));
}

std::expected<std::string, std::string> GtkShellBackend::read_clipboard_text() {
    using Result = std::expected<std::string, std::string>;
    return or_gone(wait_on_main<Result>([](TextSender sender) {
        GdkClipboard* clipboard = gdk_display_get_clipboard(gdk_display_get_default());
        gdk_clipboard_read_text_async(clipboard, nullptr, clipboard_read, new TextSender(std::move(sender)));
    }));
}

std::expected<void, std::string> GtkShellBackend::write_clipboard_text(std::string_view text) {
    return or_gone(wait_on_main<VoidResult>([text = std::string(text)](VoidSender sender) {
        GdkClipboard* clipboard = gdk_display_get_clipboard(gdk_display_get_default());
        gdk_clipboard_set_text(clipboard, text.c_str());
        sender.send({});
    }));
}

std::optional<std::filesystem::path> GtkShellBackend::choose_folder(const std::filesystem::path& start) {
    auto chosen = wait_on_main<std::optional<std::filesystem::path>>(
        [core = m_core, start = start.string()](FolderSender sender) {
            GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
                nullptr, main_window(core), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
            gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
            // A start path that is empty or no longer a directory is passed over, and the dialog
            // picks its own first folder.
            if (!start.empty() && g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
                GObjectPtr<GFile> folder = adopt(g_file_new_for_path(start.c_str()));
                gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.get(), nullptr);
            }
            g_signal_connect(chooser, "response", G_CALLBACK(folder_chosen), new FolderSender(std::move(sender)));
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        });
    // The outer optional is empty when no answer came, the inner one when no folder was chosen;
    // callers see both as no choice.
    return chosen ? std::move(*chosen) : std::nullopt;
}

std::expected<void, std::string> GtkShellBackend::open_with_system(std::string_view path) {
    return or_gone(wait_on_main<VoidResult>([path = std::string(path)](VoidSender sender) {
        // Going through GFile builds a proper file URI with special characters escaped, such as a
        // space as %20. The launch must happen on the main thread.
        GObjectPtr<GFile> file = adopt(g_file_new_for_path(path.c_str()));
        GCharPtr uri(g_file_get_uri(file.get()));
        sender.send(launch_default_for_uri(uri.get()));
    }));
}

std::optional<UpdaterService> GtkShellBackend::updater_service() {
    if (!m_core->updater) return std::nullopt;
    const Json& services = m_core->config.services;
    // The key is checked first because indexing a const JSON object with a missing key is not
    // allowed. Without an "updater" entry the settings are JSON null.
    Json settings = services.is_object() && services.contains("updater") ? services["updater"] : Json();
    return UpdaterService{std::move(settings), m_core->executable};
}

std::expected<void, std::string> GtkShellBackend::restart_app() {
    // The arguments of this start, read back as the kernel keeps them.
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    // Each argument ends in a null byte, so "app\0\0-v\0" gives "app", "" and "-v": empty
    // arguments keep their place. A last piece without its null byte runs to the end of the text.
    for (std::size_t at = 0; at < raw.size();) {
        auto end = raw.find('\0', at);
        if (end == std::string::npos) end = raw.size();
        args.emplace_back(raw.substr(at, end - at));
        at = end + 1;
    }
    // Nothing could be read, so the program's path stands in as argv[0].
    if (args.empty()) args.push_back(m_core->executable);
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change or go away before
    // execv. The null pointer added last marks the end of the array.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The new program must not inherit the display connection and the
    // web processes' sockets.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    // The path, not /proc/self/exe: after an update the file at the path is
    // the new program, while /proc/self/exe still names the old one.
    ::execv(m_core->executable.c_str(), argv.data());
    // Reached only when execv failed, since on success it does not return. The process then goes
    // on running, with its descriptors from 3 upwards still marked close-on-exec if that call
    // succeeded.
    return std::unexpected(fmt::format("程序无法重新启动：{}", os_error_text(errno)));
}

}  // namespace quillet
