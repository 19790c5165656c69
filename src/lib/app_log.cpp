#include "lib/app_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "lib/app_folders.hpp"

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
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < line.size()) {
        const auto n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace quillet
