#pragma once

#include <cstddef>
#include <string_view>

namespace quillet {

// The most bytes of a message that one entry holds; a longer one is cut on a
// character boundary and ends with LOG_CUT_MARK.
inline constexpr std::size_t LOG_TEXT_LIMIT = 4096;
inline constexpr std::string_view LOG_CUT_MARK = "…（已截断）";

// Appends "[local time] [pid N] message" and a line feed to logs_dir()/app.log
// with a single append. Every entry is one line: control characters of the
// message are written as visible escapes ("\n", "\x1b", "\u009b"), and
// bytes that are not UTF-8 as U+FFFD. Never fails and never reports
// anything; a log that is not a regular file is not written.
void write_log(std::string_view message);

}  // namespace quillet
