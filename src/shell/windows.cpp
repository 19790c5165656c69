#include "shell/windows.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "lib/core/app_folders.hpp"
#include "shell/bridge_channel.hpp"
#include "shell/script_dialogs.hpp"

namespace quillet {

namespace {

constexpr const char* k_window_css_class = "quillet-window";

bool opens_with_system(std::string_view uri) {
    return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:") ||
           uri.starts_with("tel:");
}

// A click with the main button, Alt and Super not held: the only clicks that
// may hand a link to the desktop.
bool plain_main_click(WebKitNavigationAction* action) {
    auto modifiers = webkit_navigation_action_get_modifiers(action);
    return webkit_navigation_action_get_mouse_button(action) == 1 && (modifiers & (GDK_ALT_MASK | GDK_SUPER_MASK)) == 0;
}

// What a view's navigation policy needs, packed into the signal's user data.
constexpr int k_opener_bit = 2;

gpointer policy_data(PageKind kind, bool opener) {
    return GINT_TO_POINTER(static_cast<int>(kind) | (opener ? k_opener_bit : 0));
}

bool web_address(std::string_view uri) { return uri.starts_with("http://") || uri.starts_with("https://"); }

// An outside window loads web addresses only, whatever WebKit itself would
// allow; the empty documents of frames load nothing and stay allowed.
bool outside_may_load(std::string_view uri) {
    return web_address(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

// A response that an outside window shows: one the view can display and
// that does not ask to be saved. Anything else would become a download.
bool outside_shows(WebKitResponsePolicyDecision* decision) {
    if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return false;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    char* disposition = nullptr;
    if (!headers || !soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return true;
    GCharPtr owned(disposition);
    return g_ascii_strcasecmp(disposition, "attachment") != 0;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    const int packed = GPOINTER_TO_INT(data);
    auto kind = static_cast<PageKind>(packed & ~k_opener_bit);
    const bool opener = (packed & k_opener_bit) != 0;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        if (kind == PageKind::AppLocal || outside_shows(WEBKIT_RESPONSE_POLICY_DECISION(decision))) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view uri = raw_uri ? raw_uri : "";

    bool link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    bool elsewhere = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!elsewhere && link_click) {
        auto modifiers = webkit_navigation_action_get_modifiers(action);
        elsewhere = (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    }
    if (elsewhere && kind == PageKind::Outside && web_address(uri)) {
        // A sign-in may pass through a page that it opens as a new window;
        // that page is followed here, so that the session it makes lands in
        // this window's cookie store and not in the desktop's browser.
        std::string target(uri);
        webkit_policy_decision_ignore(decision);
        webkit_web_view_load_uri(view, target.c_str());
        return TRUE;
    }
    if (elsewhere) {
        // New windows are never opened inside the program; a user's click on
        // an ordinary link goes to the desktop's handler instead.
        bool by_user = link_click ? plain_main_click(action) : webkit_navigation_action_is_user_gesture(action);
        if (opener && by_user && opens_with_system(uri)) {
            std::string target(uri);
            (void)launch_default_for_uri(target.c_str());
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    const bool allowed =
        kind == PageKind::AppLocal ? bridge::is_app_local_uri(uri) || uri.starts_with("about:") : outside_may_load(uri);
    if (!allowed) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// A crashed web process would leave the program's window blank: the page is
// loaded again, a few times at most so that a page that always crashes
// does not loop.
constexpr int k_reloads_after_crash = 3;

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    int reloads = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), "quillet-reloads"));
    if (reloads >= k_reloads_after_crash) return;
    g_object_set_data(G_OBJECT(view), "quillet-reloads", GINT_TO_POINTER(reloads + 1));
    webkit_web_view_reload(view);
}

void on_window_destroy(GtkWidget* widget, gpointer data) {
    const ShellCorePtr& core = core_from(data);
    for (auto it = core->windows.begin(); it != core->windows.end(); ++it) {
        if (GTK_WIDGET(it->second.window) == widget) {
            core->windows.erase(it);
            break;
        }
    }
    if (core->windows.empty() && core->loop) g_main_loop_quit(core->loop);
}

// No window of the program saves files through the web view: every download
// that a page starts (an attachment, a link with "download") is cancelled at
// once, and should WebKit still ask where to put it, the answer is nowhere,
// so its own choice of a file (which can replace one) never runs.
gboolean refuse_destination(WebKitDownload* download, gchar*, gpointer) {
    webkit_download_cancel(download);
    return TRUE;
}

void on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(refuse_destination), nullptr);
    webkit_download_cancel(download);
}

std::filesystem::path session_folder(std::string_view label) { return app_data_dir() / "webview" / std::string(label); }

// The store of a window's label: cookies in SQLite, caches and site data,
// all private to the user, since the cookies are the sign-in's session.
WebKitNetworkSession* persistent_session(const ShellCorePtr& core, std::string_view label) {
    if (auto found = core->sessions.find(label); found != core->sessions.end()) return found->second.get();
    private_dir(app_data_dir() / "webview");
    std::filesystem::path folder = private_dir(session_folder(label));
    std::string data = private_dir(folder / "data").string();
    std::string cache = private_dir(folder / "cache").string();
    GObjectPtr<WebKitNetworkSession> session = adopt(webkit_network_session_new(data.c_str(), cache.c_str()));
    g_signal_connect(session.get(), "download-started", G_CALLBACK(on_download_started), nullptr);
    std::filesystem::path cookies = folder / "cookies.sqlite";
    private_file(cookies);
    webkit_cookie_manager_set_persistent_storage(webkit_network_session_get_cookie_manager(session.get()),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    WebKitNetworkSession* raw = session.get();
    core->sessions.emplace(std::string(label), std::move(session));
    return raw;
}

GtkWindow* make_window(const ShellCorePtr& core, WebKitWebView* view, const std::string& title, int width, int height) {
    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_title(window, title.c_str());
    gtk_window_set_default_size(window, width > 0 ? width : 800, height > 0 ? height : 600);
    gtk_widget_add_css_class(GTK_WIDGET(window), k_window_css_class);
    if (!core->config.default_window_icon.empty()) {
        gtk_window_set_icon_name(window, core->config.default_window_icon.c_str());
    }
    gtk_window_set_child(window, GTK_WIDGET(view));
    g_signal_connect_data(window, "destroy", G_CALLBACK(on_window_destroy), core_user_data(core), free_core_user_data,
                          GConnectFlags(0));
    return window;
}

gboolean release_inner_size(GtkWidget* view, GdkFrameClock*, gpointer) {
    if (gtk_widget_get_width(view) <= 0 || gtk_widget_get_height(view) <= 0) return G_SOURCE_CONTINUE;
    gtk_widget_set_size_request(view, -1, -1);
    return G_SOURCE_REMOVE;
}

// A window's default size covers a title bar that the window draws itself
// (and its resize border); the requested size is meant for the page alone.
// The view asks for that size until its first frame, so the window grows
// around it, and then lets the user make the window smaller.
void hold_inner_size(WebKitWebView* view, int width, int height) {
    if (width <= 0 || height <= 0) return;
    gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
    gtk_widget_add_tick_callback(GTK_WIDGET(view), release_inner_size, nullptr, nullptr);
}

WebKitWebView* make_view(const ShellCorePtr& core, WebKitWebContext* context, WebKitNetworkSession* session,
                         WebKitUserContentManager* content, PageKind kind) {
    WebKitSettings* settings = core->view_settings.get();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session", session,
                                              "user-content-manager", content, "settings", settings, nullptr));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), policy_data(kind, core->opener_links));
    if (core->native_dialogs) use_native_script_dialogs(view);
    return view;
}

}  // namespace

std::expected<void, std::string> open_main_window(const ShellCorePtr& core, const WindowDeclaration& declaration) {
    if (core->windows.contains(declaration.label)) {
        return std::unexpected(fmt::format("a window labelled {} already exists", declaration.label));
    }
    GObjectPtr<WebKitUserContentManager> content = make_app_content_manager(core);
    WebKitNetworkSession* session = persistent_session(core, declaration.label);
    WebKitWebView* view = make_view(core, core->app_context.get(), session, content.get(), PageKind::AppLocal);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
    const Rgba& bg = declaration.background;
    GdkRGBA colour{bg.r / 255.0f, bg.g / 255.0f, bg.b / 255.0f, bg.a / 255.0f};
    webkit_web_view_set_background_color(view, &colour);

    GtkWindow* window = make_window(core, view, declaration.title, declaration.width, declaration.height);
    if (declaration.min_width > 0 || declaration.min_height > 0) {
        gtk_widget_set_size_request(GTK_WIDGET(window), declaration.min_width, declaration.min_height);
    }
    gtk_window_set_resizable(window, declaration.resizable);
    gtk_window_set_deletable(window, declaration.closable);
    gtk_window_set_decorated(window, declaration.decorations);
    core->windows.emplace(declaration.label, WindowEntry{window, view, PageKind::AppLocal});

    std::string page = std::string(bridge::k_app_origin) + "/" + declaration.page;
    webkit_web_view_load_uri(view, page.c_str());
    if (declaration.visible) gtk_window_present(window);
    return {};
}

std::expected<void, std::string> open_outside_window(const ShellCorePtr& core, const WindowRequest& request) {
    if (core->windows.contains(request.label)) {
        return std::unexpected(fmt::format("a window labelled {} already exists", request.label));
    }
    // Only web addresses: a local file or the program's own scheme in an
    // outside window would read what that window must not see.
    if (!request.url.starts_with("https://") && !request.url.starts_with("http://")) {
        return std::unexpected(fmt::format("the address {} is not a web address", request.url));
    }
    GObjectPtr<WebKitUserContentManager> content = adopt(webkit_user_content_manager_new());
    WebKitNetworkSession* session = persistent_session(core, request.label);
    WebKitWebView* view = make_view(core, core->outside_context.get(), session, content.get(), PageKind::Outside);
    const int width = static_cast<int>(request.width), height = static_cast<int>(request.height);
    GtkWindow* window = make_window(core, view, request.title, width, height);
    hold_inner_size(view, width, height);
    core->windows.emplace(request.label, WindowEntry{window, view, PageKind::Outside});
    webkit_web_view_load_uri(view, request.url.c_str());
    gtk_window_present(window);
    return {};
}

WebKitNetworkSession* window_session(const ShellCorePtr& core, std::string_view label) {
    if (auto found = core->sessions.find(label); found != core->sessions.end()) return found->second.get();
    // A store that an earlier run left is opened without a window.
    std::error_code error;
    if (!std::filesystem::exists(session_folder(label) / "cookies.sqlite", error)) return nullptr;
    return persistent_session(core, label);
}

}  // namespace quillet
