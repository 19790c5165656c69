/*
 * Wraps Linux file calls so that descriptors have one owner and failures come back as values. The
 * open functions hand out a UniqueFd, read_all and write_all repeat short or interrupted calls
 * until the work is done, and FileLock ties an flock lock to an open descriptor. replace_file
 * combines these pieces into a write to a temporary file followed by a rename. Errors are either
 * text with the errno number in it or, for the rename and create functions, the bare number.
 */
#include "lib/core/posix.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

namespace quillet {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this check a self-move would close the descriptor and leave the object empty.
    if (this != &other) {
        reset();
        m_fd = other.release();
    }
    return *this;
}

int UniqueFd::release() { return std::exchange(m_fd, -1); }

void UniqueFd::reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

std::expected<void, std::string> UniqueFd::close() {
    if (m_fd < 0) return {};
    // release empties the object before the result is known, so a failed close is not tried again.
    // Linux frees the number even then, and a second close could hit a file another thread has
    // just opened.
    if (::close(release()) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

std::string os_error_text(const std::error_code& error) {
    // Values in these two categories are errno numbers, which strerror can name; in another
    // category the same number means something else.
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return os_error_text(error.value());
    return fmt::format("{} (os error {})", error.message(), error.value());
}

std::expected<UniqueFd, std::string> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Callers may still look at errno to tell "missing" from other failures.
        const int error = errno;
        std::string text = os_error_text(error);
        // Building the text may itself change errno, so the saved value is put back last.
        errno = error;
        return std::unexpected(std::move(text));
    }
    return UniqueFd(fd);
}

std::expected<UniqueFd, std::string> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no partner, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The type can only be checked after the open.
    auto fd = open_file(path, flags | O_NONBLOCK | O_NOCTTY, mode);
    if (!fd) return fd;
    const auto refuse = [&fd](int error, std::string text) -> std::expected<UniqueFd, std::string> {
        fd->reset();
        errno = error;
        return std::unexpected(std::move(text));
    };
    struct stat info {};
    // Asks about the open descriptor, not the path, so a file swapped in under that name meanwhile
    // cannot change the answer.
    if (::fstat(fd->get(), &info) != 0) return refuse(errno, os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return refuse(EINVAL, "Not a regular file");
    if ((flags & O_NONBLOCK) == 0) {
        const int status = ::fcntl(fd->get(), F_GETFL);
        if (status < 0 || ::fcntl(fd->get(), F_SETFL, status & ~O_NONBLOCK) != 0)
            return refuse(errno, os_error_text(errno));
    }
    return fd;
}

std::expected<std::string, std::string> read_all(int fd, std::size_t limit) {
    std::string bytes;
    char piece[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, piece, sizeof piece);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (got == 0) return bytes;
        // bytes never grows past limit, so the subtraction cannot wrap. With a limit of 10 and 8
        // bytes held, 2 more are accepted and 3 give EFBIG.
        if (static_cast<std::size_t>(got) > limit - bytes.size()) return std::unexpected(os_error_text(EFBIG));
        bytes.append(piece, static_cast<std::size_t>(got));
    }
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t wrote = ::write(fd, data.data(), data.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        // A write of nothing to a regular file means the device is full.
        if (wrote == 0) return std::unexpected(os_error_text(ENOSPC));
        data.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> data) {
    return write_all(fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

namespace {

UniqueFd open_lock_file(const std::filesystem::path& file) {
    // Creates the file if needed but never truncates it; a symbolic link as the last component
    // makes the open fail.
    auto fd = open_file(file, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    return fd ? std::move(*fd) : UniqueFd();
}

}  // namespace

FileLock FileLock::wait(const std::filesystem::path& file) {
    UniqueFd fd = open_lock_file(file);
    if (!fd.valid()) return FileLock(UniqueFd());
    // Blocks without a time limit; a signal only restarts the wait. The lock lasts as long as the
    // open file behind the descriptor, so the returned object has to be kept.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return FileLock(UniqueFd());
    }
    return FileLock(std::move(fd));
}

FileLock FileLock::try_for(const std::filesystem::path& file, std::chrono::milliseconds patience) {
    UniqueFd fd = open_lock_file(file);
    if (!fd.valid()) return FileLock(UniqueFd());
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // Short, growing pauses: a holder keeps such a lock for milliseconds, and
    // a long fixed pause would let a busy writer keep it most of the time.
    auto pause = std::chrono::microseconds(50);
    // The lock is tried before the clock is looked at, so a patience of 0 still gets one attempt.
    // The pauses run 50, 100, 200 and so on to 1600, then stay at 2000 microseconds, and the last
    // one may overrun the deadline slightly.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline)
            return FileLock(UniqueFd());
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
    return FileLock(std::move(fd));
}

std::expected<void, int> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return rename_no_replace_at(AT_FDCWD, from, AT_FDCWD, to);
}

std::expected<void, int> rename_no_replace_at(int from_folder, const std::filesystem::path& from, int to_folder,
                                              const std::filesystem::path& to) {
    if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // These codes can mean that the kernel or file system does not support the flag; others, such
    // as EEXIST for a taken name, go to the caller. In the fallback both names exist for a moment,
    // and directories cannot be moved that way.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return std::unexpected(errno);
    // A hard link never replaces an existing name either.
    if (::linkat(from_folder, from.c_str(), to_folder, to.c_str(), 0) != 0) return std::unexpected(errno);
    ::unlinkat(from_folder, from.c_str(), 0);
    return {};
}

std::expected<UniqueFd, int> create_new_file_at(int folder, const std::filesystem::path& name, mode_t mode) {
    int fd;
    do {
        // O_EXCL makes an existing name fail with EEXIST, so success means that this call created
        // the file.
        fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
}

std::expected<void, std::string> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                                              std::string_view data, mode_t mode) {
    // The temporary file must be on the target's file system, or the rename fails. Until that
    // rename the target keeps its old content, and an early return leaves the temporary file
    // behind for the next call to truncate.
    auto fd = open_regular_file(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
    if (!fd) return std::unexpected(fd.error());
    // A temporary file left behind by an older program may carry a wider mode.
    if (::fchmod(fd->get(), mode) != 0) return std::unexpected(os_error_text(errno));
    if (auto written = write_all(fd->get(), data); !written) return written;
    // The flush comes before the rename, so that a crash never leaves a
    // renamed but empty file behind.
    if (::fsync(fd->get()) != 0) return std::unexpected(os_error_text(errno));
    // Some file systems report a failed write only at close, so the result is checked before the
    // old content is replaced.
    if (auto closed = fd->close(); !closed) return closed;
    if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(os_error_text(errno));
    // Flushing the folder makes the rename itself durable. A bare file name has an empty parent
    // path, hence ".". A failure here is not reported, as the new content is already in place.
    if (auto folder = open_file(target.parent_path().empty() ? "." : target.parent_path(), O_RDONLY | O_DIRECTORY))
        ::fsync(folder->get());
    return {};
}

}  // namespace quillet
