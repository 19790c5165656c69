#include "shell/main_thread.hpp"

#include <glib.h>

namespace quillet {

namespace {

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main(std::function<void()> work) {
    if (on_main_thread()) {
        work();
        return;
    }
    // Always a source on the default context, never a direct call: a worker
    // that could acquire the context would otherwise run GTK code itself.
    // The destroy notify frees the work whether it ran or not.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new std::function<void()>(std::move(work)), free_posted);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

void report_main_thread_wait() {
    g_printerr("a shell operation that waits for the desktop was called on the main thread\n");
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

}  // namespace quillet
