#include "lib/core/app_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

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

}  // namespace

void write_log(std::string_view message) {
    const auto line = fmt::format("[{}] [pid {}] {}\n", local_time_text(), ::getpid(), message);
    const auto path = logs_dir() / "app.log";
    // O_APPEND makes every write land at the current end of the file, so lines
    // of concurrent writers, other processes included, never overwrite each other.
    auto fd = open_file(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (!fd) return;
    (void)write_all(fd->get(), line);
}

}  // namespace quillet
