/* The yardstick for the shell's start-up and memory: a bare WebKitGTK window
 * with default settings showing the same page from disk. A tiny injected
 * interface lets the page make its first call, whose time is printed. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <time.h>
#include <webkit/webkit.h>

/* Loads a local page in a plain web view and prints the wall-clock time, in nanoseconds, of the
   page's first message to native code. The injected script's invoke posts to the "bare" handler,
   whose signal runs on_call; later messages are ignored. The main loop runs until the window is
   destroyed. */
static gboolean first_seen = FALSE;

static void on_call(WebKitUserContentManager* manager, JSCValue* value, gpointer data) {
    (void)manager;
    (void)value;
    (void)data;
    if (first_seen) return;
    first_seen = TRUE;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    printf("FIRST_CALL %lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    /* Output to a pipe is block-buffered, so without the flush a reader would not see the line
       while the window stays open. */
    fflush(stdout);
}

static void on_destroy(GtkWidget* widget, gpointer loop) {
    (void)widget;
    g_main_loop_quit(loop);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: bare_window <page file>\n");
        return 2;
    }
    gtk_init();
    GMainLoop* loop = g_main_loop_new(NULL, FALSE);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "bare", NULL);
    g_signal_connect(content, "script-message-received::bare", G_CALLBACK(on_call), NULL);
    /* Injected at document start so that the interface exists before the page's own scripts run.
       The promise from invoke never settles, so code awaiting an answer goes no further, while
       listen resolves at once with an unsubscribe function that does nothing. */
    WebKitUserScript* script = webkit_user_script_new(
        "window.__QUILLET__ = { invoke: function (n) { window.webkit.messageHandlers.bare.postMessage(String(n));"
        " return new Promise(function () {}); }, listen: function () { return Promise.resolve(function () {}); } };",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    GtkWidget* window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window), "Bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 700);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, NULL));
    gtk_window_set_child(GTK_WINDOW(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), loop);
    char* uri = g_filename_to_uri(argv[1], NULL, NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    gtk_window_present(GTK_WINDOW(window));
    g_main_loop_run(loop);
    return 0;
}
