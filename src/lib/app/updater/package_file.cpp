#include "lib/app/updater/package_file.hpp"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "lib/core/text.hpp"

namespace quillet {
namespace {

// Unmaps the view of a checked file however the check ends.
struct Mapping {
    void* address = MAP_FAILED;
    std::size_t length = 0;
    ~Mapping() {
        if (address != MAP_FAILED) ::munmap(address, length);
    }
};

// The names of the packages beside `program_file` begin so; mkostemp adds six
// letters or digits.
std::string package_prefix(const std::filesystem::path& program_file) {
    return fmt::format(".{}.update-", program_file.filename().string());
}
constexpr std::size_t kPackageNameRandom = 6;

bool is_package_name(std::string_view name, std::string_view prefix) {
    return name.size() == prefix.size() + kPackageNameRandom && name.starts_with(prefix) &&
           std::ranges::all_of(name.substr(prefix.size()), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

// Whether the file starting with `head` is something this machine runs: an
// x86-64 ELF executable or shared object (a position-independent program),
// or a script for the interpreter its "#!" line names.
bool runs_here(std::span<const unsigned char> head) {
    if (head.size() >= 2 && head[0] == '#' && head[1] == '!') return true;
    if (head.size() < sizeof(Elf64_Ehdr) || std::memcmp(head.data(), ELFMAG, SELFMAG) != 0 ||
        head[EI_CLASS] != ELFCLASS64 || head[EI_DATA] != ELFDATA2LSB)
        return false;
    auto half = [&](std::size_t at) { return static_cast<unsigned>(head[at] | head[at + 1] << 8); };
    const unsigned type = half(offsetof(Elf64_Ehdr, e_type));
    return (type == ET_EXEC || type == ET_DYN) && half(offsetof(Elf64_Ehdr, e_machine)) == EM_X86_64;
}

}  // namespace

std::expected<PackageFile, std::string> PackageFile::create_beside(const std::filesystem::path& program_file) {
    const std::filesystem::path folder = program_file.parent_path();
    std::string name = (folder / (package_prefix(program_file) + std::string(kPackageNameRandom, 'X'))).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(fmt::format("无法在 {} 里存放更新包：{}", path_to_text(folder), os_error_text(errno)));
    return PackageFile(UniqueFd(fd), std::filesystem::path(name));
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : m_fd(std::move(other.m_fd)), m_path(std::move(other.m_path)), m_size(other.m_size) {
    other.m_path.clear();
}

PackageFile::~PackageFile() {
    m_fd.reset();
    if (!m_path.empty()) ::unlink(m_path.c_str());
}

std::expected<void, std::string> PackageFile::append(std::string_view piece) {
    if (auto written = write_all(m_fd.get(), piece); !written)
        return std::unexpected(fmt::format("写更新包失败：{}", written.error()));
    m_size += piece.size();
    return {};
}

std::expected<void, std::string> PackageFile::check_stored(const Check& check) {
    if (::fsync(m_fd.get()) != 0) return std::unexpected(fmt::format("写更新包失败：{}", os_error_text(errno)));
    // A mapping instead of a copy: the package is never held in memory whole,
    // and the check sees exactly the bytes that will be installed.
    if (m_size == 0) return check({});
    Mapping mapping;
    mapping.length = static_cast<std::size_t>(m_size);
    mapping.address = ::mmap(nullptr, mapping.length, PROT_READ, MAP_PRIVATE, m_fd.get(), 0);
    if (mapping.address == MAP_FAILED) return std::unexpected(fmt::format("读更新包失败：{}", os_error_text(errno)));
    return check({static_cast<const std::uint8_t*>(mapping.address), mapping.length});
}

std::expected<void, std::string> PackageFile::install_update(const std::filesystem::path& program_file) {
    std::array<unsigned char, sizeof(Elf64_Ehdr)> head{};
    ssize_t got;
    do {
        got = ::pread(m_fd.get(), head.data(), head.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(fmt::format("读更新包失败：{}", os_error_text(errno)));
    if (!runs_here(std::span(head).first(static_cast<std::size_t>(got))))
        return std::unexpected(std::string("更新包不是能在这台电脑上运行的程序"));
    if (::fchmod(m_fd.get(), 0755) != 0)
        return std::unexpected(fmt::format("无法替换程序文件：{}", os_error_text(errno)));
    if (auto closed = m_fd.close(); !closed) return std::unexpected(fmt::format("写更新包失败：{}", closed.error()));
    if (::rename(m_path.c_str(), program_file.c_str()) != 0)
        return std::unexpected(
            fmt::format("无法替换程序文件 {}：{}", path_to_text(program_file), os_error_text(errno)));
    m_path.clear();
    // The rename is what makes the new program last; flush it to disk too.
    const std::filesystem::path folder = program_file.parent_path();
    if (auto dir = open_file(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY)) ::fsync(dir->get());
    return {};
}

void remove_left_packages(const std::filesystem::path& program_file) {
    const std::filesystem::path folder = program_file.parent_path();
    auto dir = open_file(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY);
    if (!dir) return;
    DIR* listing = ::fdopendir(dir->get());
    if (listing == nullptr) return;
    dir->release();  // the listing owns it now
    const std::string prefix = package_prefix(program_file);
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_package_name(entry->d_name, prefix)) continue;
        // Regular files only, never what a link points to; unlinkat without
        // AT_REMOVEDIR never removes a folder.
        struct stat status {};
        if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
            ::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
    ::closedir(listing);
}

}  // namespace quillet
