#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lib/core/posix.hpp"

namespace quillet {

// A downloaded package on its way to becoming the program: a temporary file
// in the program file's folder, so that the final rename stays on one file
// system and is atomic. Dropping it removes the file unless it was installed.
class PackageFile {
public:
    using Check = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>;

    // Creates an empty, private file beside `program_file`.
    static std::expected<PackageFile, std::string> create_beside(const std::filesystem::path& program_file);

    PackageFile(PackageFile&& other) noexcept;
    PackageFile& operator=(PackageFile&&) = delete;
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;
    ~PackageFile();

    std::expected<void, std::string> append(std::string_view piece);

    // Flushes the file and hands its bytes, as the disk holds them, to `check`.
    std::expected<void, std::string> check_stored(const Check& check);

    // Makes the file executable and renames it over `program_file`; fails,
    // leaving the program file as it was, unless the file is a program this
    // machine runs (an x86-64 ELF executable or a "#!" script).
    std::expected<void, std::string> install_update(const std::filesystem::path& program_file);

    const std::filesystem::path& path() const { return m_path; }

private:
    PackageFile(UniqueFd fd, std::filesystem::path path) : m_fd(std::move(fd)), m_path(std::move(path)) {}

    UniqueFd m_fd;
    std::filesystem::path m_path;  // empty once installed or moved from
    std::uint64_t m_size = 0;
};

// Removes the packages that earlier checks left beside `program_file` (a
// killed download, or one cut off by another check's restart): regular files
// of the temporary names above, never what a link points to. Only for a
// check that holds the program file's update turn, so that none of them is
// still being written.
void remove_left_packages(const std::filesystem::path& program_file);

}  // namespace quillet
