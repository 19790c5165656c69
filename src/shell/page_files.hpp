#pragma once

#include "config/app_config.hpp"

namespace quillet {

// The page's files (index.html, app.js, app.css, icon.png) with their MIME
// types, embedded into the program when it is built.
PageFiles embedded_page_files();

}  // namespace quillet
