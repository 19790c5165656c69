/*
 * Points the process at a throwaway folder through its environment and undoes that at the end.
 * Each change goes through set(), which notes the old value that the destructor puts back. The
 * environment belongs to the whole process, so no other thread should read it during a change.
 */
#include "support/temp_env.hpp"

#include <cstdlib>
#include <random>

namespace quillet::testing {

TempEnv::TempEnv() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    do {
        m_root = base / ("quillet-test-" + std::to_string(rd()));
    } while (std::filesystem::exists(m_root));
    // Only the home folder is created; the data, config and cache folders are just named.
    std::filesystem::create_directories(m_root / "home");
    set("HOME", (m_root / "home").string());
    set("XDG_DATA_HOME", (m_root / "data").string());
    set("XDG_CONFIG_HOME", (m_root / "config").string());
    set("XDG_CACHE_HOME", (m_root / "cache").string());
    set("XDG_DESKTOP_DIR", std::nullopt);
}

TempEnv::~TempEnv() {
    for (const auto& [name, value] : m_saved) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
}

void TempEnv::set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change saves: if HOME was /a and is set to /b, then /c, /a comes back.
    if (!m_saved.contains(name)) {
        const char* old = std::getenv(name.c_str());
        // Copied, since a later setenv may invalidate the pointer from getenv.
        m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

void TempEnv::direct_connections() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        set(name, std::nullopt);
    set("GSETTINGS_BACKEND", "memory");
}

}  // namespace quillet::testing
