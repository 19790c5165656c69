#pragma once

#include <webkit/webkit.h>

#include "config/app_config.hpp"

namespace quillet {

// Serves the page's files from memory as "app://localhost/<name>"; an empty
// path is the start page.
void register_page_scheme(WebKitWebContext* context, PageFiles files, std::string_view start_page);

}  // namespace quillet
