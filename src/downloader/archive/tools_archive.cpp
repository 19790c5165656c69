#include "downloader/archive/tools_archive.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "downloader/archive/tar_reader.hpp"
#include "downloader/archive/zip_reader.hpp"
#include "downloader/tool_specs.hpp"
#include "lib/core/app_folders.hpp"
#include "lib/core/posix.hpp"
#include "lib/core/text.hpp"

namespace quillet {

namespace {

using Result = std::expected<void, std::string>;

constexpr std::string_view kEmptyPackage = "组件包是空的";

// The archive's identity on disk, so that no member is written over it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

// One output file in the tools folder: created or emptied, mode 0755.
class MemberFile {
public:
    static std::expected<MemberFile, std::string> create(const std::filesystem::path& path,
                                                         const FileIdentity& archive) {
        // O_NOFOLLOW: a symbolic link left under a tool's name must not
        // carry the write outside the tools folder.
        auto fd = open_file(path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0755);
        if (!fd) return std::unexpected(fd.error());
        MemberFile file(std::move(*fd));
        struct stat info {};
        if (::fstat(file.m_fd.get(), &info) != 0) return std::unexpected(os_error_text(errno));
        // Emptying the archive while it is being read would destroy it.
        if (info.st_dev == archive.device && info.st_ino == archive.inode) {
            return std::unexpected(std::string("组件包里的文件会盖掉组件包本身"));
        }
        if (::ftruncate(file.m_fd.get(), 0) != 0 || ::fchmod(file.m_fd.get(), 0755) != 0) {
            return std::unexpected(os_error_text(errno));
        }
        return file;
    }

    Result write(std::span<const std::uint8_t> data) { return write_all(m_fd.get(), data); }
    Result close() { return m_fd.close(); }

private:
    explicit MemberFile(UniqueFd fd) : m_fd(std::move(fd)) {}
    UniqueFd m_fd;
};

// Switches this thread alone to a UTF-8 character type while an archive is
// read, so that libarchive can convert UTF-8 names; the program's global
// locale stays as it is.
class ThreadUtf8Locale {
public:
    ThreadUtf8Locale() : m_locale(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
        if (m_locale) m_previous = ::uselocale(m_locale);
    }
    ThreadUtf8Locale(const ThreadUtf8Locale&) = delete;
    ThreadUtf8Locale& operator=(const ThreadUtf8Locale&) = delete;
    ~ThreadUtf8Locale() {
        if (!m_locale) return;
        ::uselocale(m_previous);
        ::freelocale(m_locale);
    }

private:
    locale_t m_locale;
    locale_t m_previous = nullptr;
};

bool ends_with_dll(std::string_view base) {
    return base.size() >= 4 && ascii_lower(base.substr(base.size() - 4)) == ".dll";
}

// The base name under which a candidate is written, or nothing when the
// candidate is passed over.
std::optional<std::string> kept_base(std::string_view candidate, const ToolSpec& row) {
    std::string base = zip_base_name(candidate);
    if (base.empty() || base.front() == '.') return std::nullopt;
    if (row.keep_names) {
        const auto& keep = *row.keep_names;
        const bool listed = std::find(keep.begin(), keep.end(), std::string_view(base)) != keep.end();
        if (!listed && !ends_with_dll(base)) return std::nullopt;
    }
    return base;
}

bool under_dir(std::string_view name, std::string_view dir) {
    return name.starts_with(dir) || name.find(fmt::format("/{}", dir)) != std::string_view::npos;
}

// Writes one member: creates tools/<base> and streams the contents into it.
template <typename CopyTo>
Result write_member(const std::filesystem::path& tools_folder, const std::string& base, const FileIdentity& archive,
                    CopyTo&& copy_to) {
    auto file = MemberFile::create(tools_folder / base, archive);
    if (!file) return std::unexpected(file.error());
    const ByteSink sink = [&file](std::span<const std::uint8_t> piece) { return file->write(piece); };
    if (auto copied = copy_to(sink); !copied) return copied;
    return file->close();
}

Result extract_zip(int fd, const ToolSpec& row, const std::filesystem::path& tools_folder,
                   const FileIdentity& identity) {
    auto zip = ZipArchive::from_fd(fd);
    if (!zip) return std::unexpected(zip.error());
    const std::vector<std::string> names = zip_file_names(zip->names());
    const std::vector<std::string> candidates =
        row.zip_dir ? zip_names_under_dir(names, *row.zip_dir) : collect_zip_members(names, row.zip_members);
    if (candidates.empty()) return std::unexpected(std::string(kEmptyPackage));
    for (const std::string& candidate : candidates) {
        const auto base = kept_base(candidate, row);
        if (!base) continue;
        auto entry = zip->open_entry(candidate);
        if (!entry) return std::unexpected(entry.error());
        auto written = write_member(tools_folder, *base, identity,
                                    [&entry](const ByteSink& sink) { return entry->copy_to(sink); });
        if (!written) return written;
    }
    return {};
}

// The folder rule keeps archive order, so one pass front to back suffices.
Result extract_tar_dir(int fd, const ToolSpec& row, const std::filesystem::path& tools_folder,
                       const FileIdentity& identity) {
    auto reader = TarXzReader::open(fd);
    if (!reader) return std::unexpected(reader.error());
    bool any_candidate = false;
    for (;;) {
        auto name = reader->next();
        if (!name) return std::unexpected(name.error());
        if (!*name) break;
        if ((*name)->ends_with('/') || !under_dir(**name, *row.zip_dir)) continue;
        any_candidate = true;
        const auto base = kept_base(**name, row);
        if (!base) continue;
        auto written = write_member(tools_folder, *base, identity,
                                    [&reader](const ByteSink& sink) { return reader->copy_to(sink); });
        if (!written) return written;
    }
    if (!any_candidate) return std::unexpected(std::string(kEmptyPackage));
    return {};
}

// Named members come in list order, which need not be archive order: the
// names are listed first, and the archive is read again from its start
// whenever a candidate lies behind the reading position.
Result extract_tar_members(int fd, const ToolSpec& row, const std::filesystem::path& tools_folder,
                           const FileIdentity& identity) {
    std::vector<std::string> names;
    {
        auto lister = TarXzReader::open(fd);
        if (!lister) return std::unexpected(lister.error());
        for (;;) {
            auto name = lister->next();
            if (!name) return std::unexpected(name.error());
            if (!*name) break;
            names.push_back(std::move(**name));
        }
    }
    const std::vector<std::string> candidates = collect_zip_members(zip_file_names(names), row.zip_members);
    if (candidates.empty()) return std::unexpected(std::string(kEmptyPackage));
    std::unordered_map<std::string, std::size_t> first_index;
    for (std::size_t i = 0; i < names.size(); ++i) first_index.try_emplace(names[i], i);

    std::optional<TarXzReader> reader;
    bool current_unread = false;
    for (const std::string& candidate : candidates) {
        const auto base = kept_base(candidate, row);
        if (!base) continue;
        const std::size_t wanted = first_index.at(candidate);
        if (!reader || reader->index() > wanted || (reader->index() == wanted && !current_unread)) {
            auto reopened = TarXzReader::open(fd);
            if (!reopened) return std::unexpected(reopened.error());
            reader.emplace(std::move(*reopened));
            current_unread = false;
        }
        while (!current_unread || reader->index() != wanted) {
            auto name = reader->next();
            if (!name) return std::unexpected(name.error());
            if (!*name) return std::unexpected(std::string("组件包在解压时被改动了"));
            current_unread = true;
        }
        auto written = write_member(tools_folder, *base, identity,
                                    [&reader](const ByteSink& sink) { return reader->copy_to(sink); });
        current_unread = false;
        if (!written) return written;
    }
    return {};
}

}  // namespace

std::string zip_base_name(std::string_view entry_name) {
    const std::size_t cut = entry_name.find_last_of("/\\");
    const std::string_view base = cut == std::string_view::npos ? entry_name : entry_name.substr(cut + 1);
    if (base == "..") return {};
    return std::string(base);
}

std::vector<std::string> zip_file_names(const std::vector<std::string>& entry_names) {
    std::vector<std::string> names;
    for (const std::string& name : entry_names) {
        if (!name.ends_with('/')) names.push_back(name);
    }
    return names;
}

std::vector<std::string> zip_names_under_dir(const std::vector<std::string>& names, std::string_view dir) {
    std::vector<std::string> under;
    for (const std::string& name : names) {
        if (under_dir(name, dir)) under.push_back(name);
    }
    return under;
}

const std::string* find_zip_member(const std::vector<std::string>& names, std::string_view member) {
    const std::string suffix = fmt::format("/{}", member);
    for (const std::string& name : names) {
        if (name == member || name.ends_with(suffix)) return &name;
    }
    return nullptr;
}

std::vector<std::string> collect_zip_members(const std::vector<std::string>& names,
                                             std::span<const std::string_view> members) {
    std::vector<std::string> found;
    for (std::string_view member : members) {
        if (const std::string* name = find_zip_member(names, member)) found.push_back(*name);
    }
    return found;
}

std::expected<void, std::string> extract_tools_archive_into(const std::filesystem::path& archive, const ToolSpec& row,
                                                            const std::filesystem::path& tools_folder,
                                                            const ProgressSink& progress) {
    progress(
        Json{{"phase", "tool"}, {"text", fmt::format("正在解压组件 {}", tool_display_name(row.file))}, {"percent", 0}});
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(os_error_text(error));
    }
    const FileIdentity identity{info.st_dev, info.st_ino};

    Result extracted;
    if (row.archive == ArchiveKind::TarXz) {
        ThreadUtf8Locale utf8;
        extracted = row.zip_dir ? extract_tar_dir(fd, row, tools_folder, identity)
                                : extract_tar_members(fd, row, tools_folder, identity);
        ::close(fd);
    } else {
        // The ZIP reader takes the descriptor over and closes it.
        extracted = extract_zip(fd, row, tools_folder, identity);
    }
    if (!extracted) return extracted;
    std::error_code ignored;
    std::filesystem::remove(archive, ignored);
    return {};
}

std::expected<void, std::string> extract_tools_zip(const std::filesystem::path& archive, const ToolSpec& row,
                                                   const ProgressSink& progress) {
    return extract_tools_archive_into(archive, row, tools_dir(), progress);
}

}  // namespace quillet
