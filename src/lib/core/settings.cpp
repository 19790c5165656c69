#include "lib/core/settings.hpp"

#include <fcntl.h>

#include <chrono>
#include <system_error>

#include "lib/core/app_folders.hpp"
#include "lib/core/posix.hpp"
#include "lib/core/secret_box.hpp"
#include "lib/core/text.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

constexpr const char* FILE_NAME = "settings.json";
constexpr const char* TEMP_NAME = "settings.tmp";
constexpr const char* LOCK_NAME = "settings.lock";
constexpr const char* COOKIE_KEY = "yuanbaoCookie";
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// How long a save waits for another process's save to finish before it gives
// up; a process stopped in the middle of a save must not hang this one.
constexpr auto LOCK_PATIENCE = std::chrono::seconds(2);

// Far above any real settings file; a larger file counts as unreadable.
constexpr std::size_t MAX_FILE_SIZE = 4 * 1024 * 1024;

// Any failure (no file, a folder or a FIFO in its place, a read error
// midway) means the defaults.
std::optional<std::string> read_whole_file(const fs::path& path) {
    auto fd = open_regular_file(path, O_RDONLY);
    if (!fd) return std::nullopt;
    auto bytes = read_all(fd->get(), MAX_FILE_SIZE);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// Two copies of the program saving at once would write the one temporary
// file together; a lock file beside it keeps their saves apart.
void write_through_temp(const fs::path& dir, std::string_view text) {
    const FileLock lock = FileLock::try_for(dir / LOCK_NAME, LOCK_PATIENCE);
    if (!lock.held()) return;
    (void)replace_file(dir / FILE_NAME, dir / TEMP_NAME, text, 0600);
}

}  // namespace

Settings default_settings() {
    Settings settings = Json::object();
    settings["saveDir"] = "";
    settings[COOKIE_KEY] = "";
    settings["yuanbaoUntil"] = "";
    settings["yuanbaoEverLoggedIn"] = false;
    return settings;
}

Settings load_settings() {
    auto settings = default_settings();
    const auto bytes = read_whole_file(settings_dir() / FILE_NAME);
    // The reader would skip a byte-order mark silently; the file format has none.
    if (!bytes || bytes->starts_with(UTF8_BOM) || !is_valid_utf8(*bytes)) return settings;
    // Strict parsing: trailing text fails, a repeated key keeps its last
    // value, and a file nested beyond the limit is unreadable, so that what
    // the next save writes back stays small.
    auto document = parse_json(*bytes);
    if (!document || !document->is_object()) return settings;
    for (auto it = document->begin(); it != document->end(); ++it) settings[it.key()] = std::move(it.value());

    auto& cookie = settings[COOKIE_KEY];
    if (cookie.is_string() && is_sealed(cookie.get_ref<const std::string&>())) {
        auto opened = open_sealed(cookie.get_ref<const std::string&>());
        cookie = opened ? std::move(*opened) : std::string();
    }
    return settings;
}

std::string settings_file_text(const Settings& settings) {
    // Non-ASCII stays plain UTF-8; anything ill-formed becomes U+FFFD rather
    // than an exception.
    return settings.dump(2, ' ', false, Json::error_handler_t::replace);
}

void save_settings(const Settings& settings) {
    const auto dir = settings_dir();
    const Settings* to_write = &settings;
    Settings protected_copy;
    if (auto it = settings.find(COOKIE_KEY);
        it != settings.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        auto sealed = seal_text(it->get_ref<const std::string&>());
        // The cookie is never written in the clear: without a key the whole
        // save is dropped and the file keeps its previous state.
        if (!sealed) return;
        protected_copy = settings;
        protected_copy[COOKIE_KEY] = std::move(*sealed);
        to_write = &protected_copy;
    }
    write_through_temp(dir, settings_file_text(*to_write));
}

std::string setting_str(const Settings& settings, std::string_view key) {
    if (!settings.is_object()) return {};
    const auto it = settings.find(key);
    if (it == settings.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

fs::path save_folder(const Settings& settings) {
    const auto chosen = setting_str(settings, "saveDir");
    std::error_code ec;
    if (!chosen.empty() && fs::is_directory(fs::path(chosen), ec)) return fs::path(chosen);
    return default_save_dir();
}

}  // namespace quillet
