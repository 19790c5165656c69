#include "lib/settings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "lib/app_folders.hpp"
#include "lib/secret_box.hpp"
#include "lib/text.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

constexpr const char* FILE_NAME = "settings.json";
constexpr const char* TEMP_NAME = "settings.tmp";
constexpr const char* COOKIE_KEY = "yuanbaoCookie";
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// How long a save waits for another process's save to finish before it gives
// up; a process stopped in the middle of a save must not hang this one.
constexpr auto LOCK_PATIENCE = std::chrono::seconds(2);

std::optional<std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const auto n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// An exclusive advisory lock on the settings folder, so that two processes
// never write the one "settings.tmp" at the same time. The kernel drops the
// lock when its holder dies, so a killed process never blocks later saves.
class FolderLock {
public:
    explicit FolderLock(const fs::path& dir) : m_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (m_fd < 0) return;
        const auto deadline = std::chrono::steady_clock::now() + LOCK_PATIENCE;
        // Short, growing pauses: a save holds the lock for milliseconds, and a
        // long fixed pause would let a busy writer keep it most of the time.
        auto pause = std::chrono::microseconds(50);
        while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
                ::close(m_fd);
                m_fd = -1;
                return;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(2000));
        }
    }
    ~FolderLock() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    bool held() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Writes the complete text to the temporary file and only then moves it over
// the settings file; the flush to disk comes before the move so that a crash
// can never leave a renamed but empty file behind.
void write_through_temp(const fs::path& dir, std::string_view text) {
    FolderLock lock(dir);
    if (!lock.held()) return;
    const auto temp = dir / TEMP_NAME;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // A temporary file left behind by an older program may carry a wider mode.
    bool ok = ::fchmod(fd, 0600) == 0;
    ok = ok && write_all(fd, text) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok) return;
    if (::rename(temp.c_str(), (dir / FILE_NAME).c_str()) != 0) return;
    ::fsync(lock.fd());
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
    // Strict parsing: trailing text fails, and a repeated key keeps its last value.
    auto document = Json::parse(*bytes, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return settings;
    for (auto it = document.begin(); it != document.end(); ++it) settings[it.key()] = std::move(it.value());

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
