#include "lib/core/app_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "lib/core/posix.hpp"
#include "lib/core/text.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

constexpr const char* APP_FOLDER = "PelkinHarbex";
// Far above any user-dirs.dirs; a larger file is not one.
constexpr std::size_t kUserDirsLimit = 64 * 1024;

// The variable's value when it is set, non-empty and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::string text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<fs::path> home() {
    auto text = env_text("HOME");
    if (!text) return std::nullopt;
    return fs::path(*text);
}

// An XDG base-directory variable counts only with an absolute path, as the
// base-directory rules require; otherwise the folder under HOME applies, and
// without HOME "." stands for the whole base folder.
fs::path xdg_base(const char* variable, const char* under_home) {
    if (auto text = env_text(variable); text && fs::path(*text).is_absolute()) return fs::path(*text);
    if (auto h = home()) return *h / under_home;
    return fs::path(".");
}

fs::path created(fs::path dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

// Narrows what the descriptor names to `mode` when it is of the given type,
// belongs to the user and lets anybody else in.
void narrow_to(const UniqueFd& fd, mode_t type, mode_t mode) {
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) return;
    if ((info.st_mode & S_IFMT) != type || info.st_uid != ::geteuid()) return;
    if ((info.st_mode & 07777 & ~mode) != 0) (void)::fchmod(fd.get(), mode);
}

// A value in the user-dirs form: "$HOME" or "$HOME/..." relative to the home
// folder, or an absolute path. Anything else is not a usable folder.
std::optional<fs::path> user_dir_value(std::string_view value) {
    constexpr std::string_view home_var = "$HOME";
    if (value.starts_with(home_var) && (value.size() == home_var.size() || value[home_var.size()] == '/')) {
        auto rest = value.substr(home_var.size());
        while (rest.starts_with('/')) rest.remove_prefix(1);
        fs::path base = home().value_or(fs::path("."));
        return rest.empty() ? base : base / std::string(rest);
    }
    if (value.starts_with('/')) return fs::path(std::string(value));
    return std::nullopt;
}

// Reads the XDG_DESKTOP_DIR line of a user-dirs.dirs file: the key, optional
// blanks, "=", optional blanks, then a double-quoted value in which a
// backslash takes the next character literally. The last such line counts.
// The file is the user's (it may be a link a dotfile manager made), but it
// is read only when it is a regular file of a sane size.
std::optional<fs::path> desktop_from_user_dirs(const fs::path& file) {
    auto fd = open_regular_file(file, O_RDONLY);
    if (!fd) return std::nullopt;
    auto text = read_all(fd->get(), kUserDirsLimit);
    if (!text) return std::nullopt;
    std::optional<fs::path> found;
    constexpr std::string_view key = "XDG_DESKTOP_DIR";
    for (std::string_view lines(*text); !lines.empty();) {
        const auto end = lines.find('\n');
        std::string_view rest = lines.substr(0, end);
        lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
        auto skip_blanks = [&rest] {
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        };
        skip_blanks();
        if (!rest.starts_with(key)) continue;
        rest.remove_prefix(key.size());
        skip_blanks();
        if (!rest.starts_with('=')) continue;
        rest.remove_prefix(1);
        skip_blanks();
        if (!rest.starts_with('"')) continue;
        rest.remove_prefix(1);
        std::string value;
        bool closed = false;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '\\' && i + 1 < rest.size()) {
                value += rest[++i];
            } else if (rest[i] == '"') {
                closed = true;
                break;
            } else {
                value += rest[i];
            }
        }
        if (!closed || !is_valid_utf8(value)) continue;
        while (value.size() > 1 && value.back() == '/') value.pop_back();
        if (auto dir = user_dir_value(value)) found = std::move(dir);
    }
    return found;
}

}  // namespace

fs::path app_data_dir() { return private_dir(xdg_base("XDG_DATA_HOME", ".local/share") / APP_FOLDER); }

fs::path logs_dir() { return created(app_data_dir() / "logs"); }

fs::path tools_dir() { return created(app_data_dir() / "tools"); }

fs::path settings_dir() { return created(xdg_base("XDG_CONFIG_HOME", ".config") / APP_FOLDER); }

fs::path default_save_dir() {
    if (auto text = env_text("XDG_DESKTOP_DIR"))
        if (auto dir = user_dir_value(*text)) return *dir;
    auto config = env_text("XDG_CONFIG_HOME");
    fs::path config_home;
    if (config && fs::path(*config).is_absolute())
        config_home = *config;
    else if (auto h = home())
        config_home = *h / ".config";
    if (!config_home.empty())
        if (auto dir = desktop_from_user_dirs(config_home / "user-dirs.dirs")) return *dir;
    return home().value_or(fs::path(".")) / "Desktop";
}

fs::path private_dir(fs::path dir) {
    std::error_code ec;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) == 0 || errno != EEXIST) return dir;
    // O_NOFOLLOW: a link in the folder's place is the user's choice of
    // where the data lives, and not ours to change.
    auto folder = open_file(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (folder) narrow_to(*folder, S_IFDIR, 0700);
    return dir;
}

void private_file(const fs::path& file) {
    auto opened = open_regular_file(file, O_RDONLY | O_CREAT | O_NOFOLLOW, 0600);
    if (opened) narrow_to(*opened, S_IFREG, 0600);
}

}  // namespace quillet
