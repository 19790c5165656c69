#include "lib/core/app_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>

#include "lib/core/app_folders.hpp"
#include "lib/core/posix.hpp"

namespace quillet {
namespace {

std::string local_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) return {};
    char buffer[32];
    const auto n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buffer, n);
}

bool is_control(UChar32 c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// Appends the written form of one character: an escape for a control
// character, its UTF-8 bytes otherwise.
void append_unit(std::string& out, UChar32 c) {
    switch (c) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    if (c < 0x80 && is_control(c)) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else if (is_control(c)) {
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    } else {
        std::uint8_t bytes[U8_MAX_LENGTH];
        std::int32_t length = 0;
        U8_APPEND_UNSAFE(bytes, length, c);
        out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    }
}

// The message as the text of one entry: a single line of valid UTF-8 of at
// most LOG_TEXT_LIMIT bytes before the cut mark. Every character yields at
// least as many bytes as it takes, so the bytes past the limit, and a few
// more to finish the last character, are never looked at.
std::string entry_text(std::string_view message) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    const auto length = static_cast<std::int32_t>(std::min(message.size(), LOG_TEXT_LIMIT + U8_MAX_LENGTH));
    std::string out;
    out.reserve(static_cast<std::size_t>(length) + LOG_CUT_MARK.size());
    std::string unit;
    for (std::int32_t at = 0; at < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        unit.clear();
        append_unit(unit, c < 0 ? 0xFFFD : c);
        if (out.size() + unit.size() > LOG_TEXT_LIMIT) {
            out += LOG_CUT_MARK;
            return out;
        }
        out += unit;
    }
    if (static_cast<std::size_t>(length) < message.size()) out += LOG_CUT_MARK;
    return out;
}

}  // namespace

void write_log(std::string_view message) {
    const auto line = fmt::format("[{}] [pid {}] {}\n", local_time_text(), ::getpid(), entry_text(message));
    const auto path = logs_dir() / "app.log";
    // O_APPEND makes every write land at the current end of the file, so lines
    // of concurrent writers, other processes included, never overwrite each other.
    auto fd = open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (!fd) return;
    (void)write_all(fd->get(), line);
}

}  // namespace quillet
