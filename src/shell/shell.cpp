/*
 * Collects the caller's choices and turns them into a running desktop shell. The setters store
 * into ShellParts; run() then checks the input, starts GTK, takes the default main context, fills
 * the shared ShellCore, opens the first declared window and enters the main loop. The windows and
 * the backend share that core, so it is filled before the window opens. The loop ends once the
 * last window is destroyed, and run() returns 0.
 */
#include "shell/shell.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "shell/bridge_protocol.hpp"
#include "shell/gtk_backend.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_scheme.hpp"
#include "shell/shell_core.hpp"
#include "shell/windows.hpp"

namespace quillet {

// Defined here and only declared in the header, so users of the builder do not depend on its
// fields. An unset set-up step stays an empty function, which run_setup skips.
struct ShellParts {
    bool dialogs = false;
    bool opener = false;
    bool updater = false;
    std::shared_ptr<Shared> shared;
    std::function<bool(ShellHandle, const CommandCallPtr&)> command_handler;
    std::function<void(ShellHandle)> setup;
};

namespace {

// CSS takes the colour channels as 0 to 255 but alpha as 0 to 1: white with alpha 128 becomes
// rgba(255,255,255,0.502).
std::string css_colour(const Rgba& colour) {
    return fmt::format("rgba({},{},{},{:.3f})", colour.r, colour.g, colour.b, colour.a / 255.0);
}

// Needs an open display, so it runs after gtk_init_check. The selector must match the CSS class
// that make_window gives each window, or the declared background is not applied.
void install_window_style(const WindowDeclaration& declaration) {
    std::string css =
        fmt::format("window.quillet-window {{ background-color: {}; }}", css_colour(declaration.background));
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()));
    gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

// Settings chosen for a small, static page: no GPU compositing and the
// document-viewer cache model keep the web process small.
GObjectPtr<WebKitSettings> make_view_settings() {
    GObjectPtr<WebKitSettings> settings = adopt(webkit_settings_new());
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
    webkit_settings_set_enable_page_cache(settings.get(), FALSE);
    return settings;
}

GObjectPtr<WebKitWebContext> make_context() {
    GObjectPtr<WebKitWebContext> context = adopt(webkit_web_context_new());
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

// Follows the link to the program file itself; if the link cannot be read, its own path is the
// answer.
std::string resolve_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string("/proc/self/exe") : path.string();
}

// Runs as an idle source. Returning G_SOURCE_REMOVE makes it a single run, after which GLib calls
// free_setup for the pair.
gboolean run_setup(gpointer data) {
    auto* step = static_cast<std::pair<std::function<void(ShellHandle)>, ShellHandle>*>(data);
    if (step->first) step->first(step->second);
    return G_SOURCE_REMOVE;
}

void free_setup(gpointer data) { delete static_cast<std::pair<std::function<void(ShellHandle)>, ShellHandle>*>(data); }

}  // namespace

ShellBuilder::ShellBuilder() : m_parts(std::make_unique<ShellParts>()) {}
// The destructor and the moves are defined here because unique_ptr can destroy ShellParts only
// where the type is complete.
ShellBuilder::~ShellBuilder() = default;
ShellBuilder::ShellBuilder(ShellBuilder&&) noexcept = default;
ShellBuilder& ShellBuilder::operator=(ShellBuilder&&) noexcept = default;

ShellBuilder& ShellBuilder::dialog_service() {
    m_parts->dialogs = true;
    return *this;
}

ShellBuilder& ShellBuilder::opener_service() {
    m_parts->opener = true;
    return *this;
}

ShellBuilder& ShellBuilder::updater_service() {
    m_parts->updater = true;
    return *this;
}

ShellBuilder& ShellBuilder::manage(std::shared_ptr<Shared> shared) {
    // Only a non-null state counts as registered; run() refuses to start with a null one.
    if (m_parts->shared) {
        std::fputs("state of this type is already managed by the shell\n", stderr);
        std::abort();
    }
    m_parts->shared = std::move(shared);
    return *this;
}

// A second call replaces the first handler, where manage would abort.
ShellBuilder& ShellBuilder::command_handler(std::function<bool(ShellHandle, const CommandCallPtr&)> handler) {
    m_parts->command_handler = std::move(handler);
    return *this;
}

ShellBuilder& ShellBuilder::setup(std::function<void(ShellHandle)> step) {
    m_parts->setup = std::move(step);
    return *this;
}

std::expected<int, std::string> ShellBuilder::run(AppConfiguration config) {
    if (config.windows.empty()) return std::unexpected(std::string("the configuration declares no window"));
    if (!m_parts->shared) return std::unexpected(std::string("the shared state was not registered"));

    g_set_prgname("quillet");
    g_set_application_name(config.product_name.c_str());
    // The web views paint in software, so GTK's GL renderer would only cost
    // memory: the cairo renderer keeps the UI process far smaller. A renderer
    // the user chose stays. Nothing else runs yet, so the environment can
    // still be changed safely.
    ::setenv("GSK_RENDERER", "cairo", 0);
    if (!gtk_init_check()) return std::unexpected(std::string("cannot open the display"));
    // The main thread owns the default context from here on, so work that it
    // posts to itself runs at once and workers always queue theirs.
    if (!g_main_context_acquire(g_main_context_default())) {
        return std::unexpected(std::string("the main loop is owned by another thread"));
    }

    auto core = std::make_shared<ShellCore>();
    core->config = std::move(config);
    core->shared = m_parts->shared;
    core->command_handler = m_parts->command_handler;
    core->token = bridge::new_bridge_token();
    core->shell_version = fmt::format("{} (WebKitGTK {}.{}.{}, GTK {}.{}.{})", kAppVersion, webkit_get_major_version(),
                                      webkit_get_minor_version(), webkit_get_micro_version(), gtk_get_major_version(),
                                      gtk_get_minor_version(), gtk_get_micro_version());
    core->executable = resolve_executable();
    core->opener_links = m_parts->opener;
    core->native_dialogs = m_parts->dialogs;
    core->updater = m_parts->updater;
    // The set-up step below dereferences this handle, so it must be filled by then.
    core->handle.emplace(std::make_shared<GtkShellBackend>(core));
    core->view_settings = make_view_settings();
    core->app_context = make_context();
    core->outside_context = make_context();
    // Only the app context gets a handler for the "app" scheme; outside windows use the other
    // context, where none is registered.
    register_page_scheme(core->app_context.get(), core->config.page_files, core->config.windows.front().page);
    if (!core->config.default_window_icon.empty()) {
        gtk_window_set_default_icon_name(core->config.default_window_icon.c_str());
    }

    // Only the first declared window opens here. The style goes in before it, so the window has
    // its colour from the first frame.
    const WindowDeclaration declaration = core->config.windows.front();
    install_window_style(declaration);
    // The loop is created before the window, since the window's destroy handler quits the loop
    // only when this pointer is set.
    core->loop = g_main_loop_new(nullptr, FALSE);
    if (auto opened = open_main_window(core, declaration); !opened) {
        g_main_context_release(g_main_context_default());
        return std::unexpected(opened.error());
    }

    // The set-up step runs from the loop's first turn, after the window exists.
    g_idle_add_full(G_PRIORITY_HIGH, run_setup,
                    new std::pair<std::function<void(ShellHandle)>, ShellHandle>(m_parts->setup, *core->handle),
                    free_setup);
    g_main_loop_run(core->loop);
    g_main_loop_unref(core->loop);
    // Cleared because the destroy handler tests this pointer, and the loop it named has been
    // released.
    core->loop = nullptr;
    g_main_context_release(g_main_context_default());
    return 0;
}

}  // namespace quillet
