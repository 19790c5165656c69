#pragma once

#include <string_view>

namespace quillet {

// Appends "[local time] [pid N] message" and a line feed to logs_dir()/app.log
// with a single append. Never fails and never reports anything.
void write_log(std::string_view message);

}  // namespace quillet
