#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

// The program's one toolkit for descriptors and system errors: an owner of a
// descriptor, complete writes, one wording of a system error, advisory locks
// and the atomic replacement of a file.
namespace quillet {

// Owns one file descriptor and closes it when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release();
    void reset();
    // Closes the descriptor and reports the error that only the close shows
    // (a delayed write failure); the object is empty afterwards.
    std::expected<void, std::string> close();

private:
    int m_fd = -1;
};

// The one wording of a system error: "No such file or directory (os error 2)".
std::string os_error_text(int error);
std::string os_error_text(const std::error_code& error);

// Opens `path` with O_CLOEXEC added to `flags`; the error is os_error_text.
std::expected<UniqueFd, std::string> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Opens `path` like open_file, but only when it is a regular file: the
// program's own files (settings, key, log) are opened so, and anything else
// in their place counts as a file that cannot be opened. O_NONBLOCK keeps
// the open from waiting for the other end of a FIFO and O_NOCTTY keeps a
// terminal from becoming the process's own; what fstat then does not show
// as a regular file (a FIFO, a device, a socket, a folder) is closed again
// and refused with "Not a regular file" (errno EINVAL). The descriptor that
// is returned blocks as usual unless `flags` asks for O_NONBLOCK.
std::expected<UniqueFd, std::string> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Reads `fd` to its end. More than `limit` bytes fail ("File too large"), so
// that an outside file never makes the caller hold more than it expects.
std::expected<std::string, std::string> read_all(int fd, std::size_t limit);

// Writes all of `data`, resuming after interrupted and partial writes.
std::expected<void, std::string> write_all(int fd, std::string_view data);
std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> data);

// An exclusive advisory lock (flock) on a lock file, which is created when
// missing. The lock is released when the object is dropped, and by the
// system when the process ends however it ends, so a killed holder never
// blocks the next one.
class FileLock {
public:
    // Waits as long as another holder keeps the lock.
    static FileLock wait(const std::filesystem::path& file);
    // Gives up after `patience`: the lock is then not held.
    static FileLock try_for(const std::filesystem::path& file, std::chrono::milliseconds patience);

    bool held() const { return m_fd.valid(); }

private:
    explicit FileLock(UniqueFd fd) : m_fd(std::move(fd)) {}
    UniqueFd m_fd;
};

// Renames `from` to `to` unless a file of that name exists; the failure is
// the errno value (EEXIST when the name is taken). Where the file system
// cannot rename that way, a hard link and the removal of `from` stand in.
std::expected<void, int> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The same for names relative to open folders (AT_FDCWD: the current one).
std::expected<void, int> rename_no_replace_at(int from_folder, const std::filesystem::path& from, int to_folder,
                                              const std::filesystem::path& to);

// Creates the file `name` in the open folder `folder` and opens it for
// writing. Fails (EEXIST) when anything holds the name, be it a file, a
// FIFO or a symbolic link, even one that leads nowhere: nothing that exists
// is ever opened, emptied or followed. The failure is the errno value.
std::expected<UniqueFd, int> create_new_file_at(int folder, const std::filesystem::path& name, mode_t mode);

// Writes `data` to `temp` (created with `mode`, never through a symbolic
// link, emptied when it exists, refused when it is not a regular file),
// flushes it to disk, renames it over
// `target` and flushes the folder, so that a reader sees the whole old file
// or the whole new one. `temp` stays behind only when the rename fails.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                                              std::string_view data, mode_t mode);

}  // namespace quillet
