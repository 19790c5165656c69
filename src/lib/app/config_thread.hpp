#pragma once

#include <expected>
#include <string>

#include "config/app_config.hpp"

namespace quillet {

// Runs `app_context` on a thread of its own with an 8 MiB stack and waits for
// it. The error is the line for standard error: it names what failed,
// starting the thread or building the configuration.
std::expected<AppConfiguration, std::string> build_configuration_on_thread(PageFiles page_files);

}  // namespace quillet
