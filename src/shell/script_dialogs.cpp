/*
 * Takes over a page's alert and confirm calls from WebKit. The signal handler shows a message box
 * and returns at once, without waiting for the user. When the box is answered, dialog_answered
 * passes the result back, closes the script dialog and destroys the box.
 */
#include "shell/script_dialogs.hpp"

#include <gtk/gtk.h>

namespace quillet {

namespace {

void dialog_answered(GtkDialog* box, int response, gpointer data) {
    auto* dialog = static_cast<WebKitScriptDialog*>(data);
    // Only a confirm carries an answer, and it must be set before the close that lets the page go
    // on. Dismissing the box without a button gives another response, which counts as not
    // confirmed.
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
        webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
    }
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
    gtk_window_destroy(GTK_WINDOW(box));
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
    auto type = webkit_script_dialog_get_dialog_type(dialog);
    // Prompts and the before-unload question keep WebKit's own dialog.
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    auto* parent = GTK_WINDOW(gtk_widget_get_root(GTK_WIDGET(view)));
    GtkButtonsType buttons = type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
    GtkMessageType kind = type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO;
    GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            kind, buttons, "%s", webkit_script_dialog_get_message(dialog));
    // The answer comes after this handler has returned, so the box holds a reference to the
    // dialog; dialog_answered drops it.
    g_signal_connect(box, "response", G_CALLBACK(dialog_answered), webkit_script_dialog_ref(dialog));
    gtk_window_present(GTK_WINDOW(box));
    return TRUE;
}

}  // namespace

void use_native_script_dialogs(WebKitWebView* view) {
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
}

}  // namespace quillet
