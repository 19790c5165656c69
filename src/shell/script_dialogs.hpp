#pragma once

#include <webkit/webkit.h>

namespace quillet {

// Shows a page's alert and confirm calls as the desktop's own message boxes
// over the page's window instead of inside the page.
void use_native_script_dialogs(WebKitWebView* view);

}  // namespace quillet
