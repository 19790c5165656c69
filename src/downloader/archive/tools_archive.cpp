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

// The archive's identity on disk, so that no member takes its name.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

// Where a member is written until it takes its name. A name that begins
// with "." is never a member's, so a temporary never hides a tool, and the
// installed test, which looks at the tools' own names, never counts one.
constexpr std::string_view kTemporaryPrefix = ".unpack-";

// The members of one extraction. Each is written under a temporary name in
// the tools folder and flushed; they take their names only once everything
// the extraction reads has been read without error, so a full disk, damaged
// data or a crash never leaves a partial file under a tool's name. The
// temporaries of a failed extraction are removed, and those of a killed one
// at the start of the next.
class Unpacking {
public:
    Unpacking(std::filesystem::path folder, const FileIdentity& archive)
        : m_folder(std::move(folder)), m_archive(archive) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder, ec)) {
            if (entry.path().filename().string().starts_with(kTemporaryPrefix)) {
                std::filesystem::remove(entry.path(), ec);
            }
        }
    }
    Unpacking(const Unpacking&) = delete;
    Unpacking& operator=(const Unpacking&) = delete;
    ~Unpacking() {
        for (std::size_t i = m_renamed; i < m_bases.size(); ++i) ::unlink(temporary(i).c_str());
    }

    // Writes one member. A later member of the same base name replaces the
    // earlier one's content.
    template <typename CopyTo>
    Result write(const std::string& base, CopyTo&& copy_to) {
        struct stat info {};
        // The archive is removed at the end: a member under its name would go with it.
        if (::lstat((m_folder / base).c_str(), &info) == 0 && info.st_dev == m_archive.device &&
            info.st_ino == m_archive.inode) {
            return std::unexpected(std::string("组件包里的文件会盖掉组件包本身"));
        }
        const auto known = std::find(m_bases.begin(), m_bases.end(), base);
        const std::size_t slot = static_cast<std::size_t>(known - m_bases.begin());
        if (known == m_bases.end()) m_bases.push_back(base);
        const std::filesystem::path path = temporary(slot);
        // Whatever holds the name (an earlier member, a link) goes first;
        // O_EXCL and O_NOFOLLOW then make the file a new one of our own.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
        auto fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (!fd) return std::unexpected(fd.error());
        const int out = fd->get();
        const ByteSink sink = [out](std::span<const std::uint8_t> piece) { return write_all(out, piece); };
        if (auto copied = copy_to(sink); !copied) return copied;
        if (::fsync(out) != 0 || ::fchmod(out, 0755) != 0) return std::unexpected(os_error_text(errno));
        return fd->close();
    }

    // Gives every member its name, in the order they were written.
    Result finish() {
        for (; m_renamed < m_bases.size(); ++m_renamed) {
            if (::rename(temporary(m_renamed).c_str(), (m_folder / m_bases[m_renamed]).c_str()) != 0) {
                return std::unexpected(os_error_text(errno));
            }
        }
        if (auto folder = open_file(m_folder, O_RDONLY | O_DIRECTORY)) ::fsync(folder->get());
        return {};
    }

private:
    std::filesystem::path temporary(std::size_t slot) const {
        return m_folder / fmt::format("{}{}", kTemporaryPrefix, slot);
    }

    std::filesystem::path m_folder;
    FileIdentity m_archive;
    std::vector<std::string> m_bases;
    std::size_t m_renamed = 0;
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

Result extract_zip(int fd, const ToolSpec& row, Unpacking& unpacking) {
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
        auto written = unpacking.write(*base, [&entry](const ByteSink& sink) { return entry->copy_to(sink); });
        if (!written) return written;
    }
    return {};
}

// The folder rule keeps archive order, so one pass front to back suffices.
Result extract_tar_dir(int fd, const ToolSpec& row, Unpacking& unpacking) {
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
        auto written = unpacking.write(*base, [&reader](const ByteSink& sink) { return reader->copy_to(sink); });
        if (!written) return written;
    }
    if (!any_candidate) return std::unexpected(std::string(kEmptyPackage));
    return {};
}

// Named members come in list order, which need not be archive order: the
// names are listed first, and the archive is read again from its start
// whenever a candidate lies behind the reading position.
Result extract_tar_members(int fd, const ToolSpec& row, Unpacking& unpacking) {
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
        auto written = unpacking.write(*base, [&reader](const ByteSink& sink) { return reader->copy_to(sink); });
        current_unread = false;
        if (!written) return written;
    }
    // The rest is read too, so that damage anywhere in the stream fails the
    // extraction before any member takes its name.
    while (reader) {
        auto name = reader->next();
        if (!name) return std::unexpected(name.error());
        if (!*name) break;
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
    Unpacking unpacking(tools_folder, FileIdentity{info.st_dev, info.st_ino});

    Result extracted;
    if (row.archive == ArchiveKind::TarXz) {
        ThreadUtf8Locale utf8;
        extracted = row.zip_dir ? extract_tar_dir(fd, row, unpacking) : extract_tar_members(fd, row, unpacking);
        ::close(fd);
    } else {
        // The ZIP reader takes the descriptor over and closes it.
        extracted = extract_zip(fd, row, unpacking);
    }
    if (!extracted) return extracted;
    if (auto named = unpacking.finish(); !named) return named;
    std::error_code ignored;
    std::filesystem::remove(archive, ignored);
    return {};
}

std::expected<void, std::string> extract_tools_zip(const std::filesystem::path& archive, const ToolSpec& row,
                                                   const ProgressSink& progress) {
    return extract_tools_archive_into(archive, row, tools_dir(), progress);
}

}  // namespace quillet
