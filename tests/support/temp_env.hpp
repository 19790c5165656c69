#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quillet::testing {

// A fresh temporary folder with HOME and the XDG folder variables pointed
// into it for the life of the object; the old values come back afterwards.
class TempEnv {
public:
    TempEnv();
    ~TempEnv();
    TempEnv(const TempEnv&) = delete;
    TempEnv& operator=(const TempEnv&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    // Sets or (with nullopt) unsets one variable until the object ends.
    void set(const std::string& name, const std::optional<std::string>& value);
    // Keeps requests to the tests' loopback servers off every proxy: the
    // proxy variables unset, the desktop's proxy setting read from an empty
    // store.
    void direct_connections();

private:
    std::filesystem::path m_root;
    std::map<std::string, std::optional<std::string>> m_saved;
};

}  // namespace quillet::testing
