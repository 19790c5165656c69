#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/app_folders.hpp"
#include "lib/core/json.hpp"

namespace quillet::testing {

// Installs tests/fakes/fake_ytdlp.py as tools_dir()/yt-dlp and writes the
// scenarios it plays. Create it after the TempEnv that privatises the folders.
class FakeYtdlp {
public:
    FakeYtdlp() : m_tools(tools_dir()) {
        std::filesystem::create_directories(m_tools);
        const auto program = m_tools / "yt-dlp";
        std::filesystem::copy_file(std::filesystem::path(QUILLET_SOURCE_DIR) / "tests/fakes/fake_ytdlp.py", program,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }

    const std::filesystem::path& tools() const { return m_tools; }

    // The scenario of every run, or (with `run`) of that run only.
    void scenario(const std::string& text, std::optional<int> run = std::nullopt) const {
        std::ofstream(m_tools / (run ? "scenario-" + std::to_string(*run) : std::string("scenario"))) << text;
    }

    int runs() const {
        std::ifstream in(m_tools / "runs");
        int count = 0;
        in >> count;
        return count;
    }

    Json args(int run = 0) const { return Json::parse(read(m_tools / ("args-" + std::to_string(run) + ".json"))); }
    Json environment(int run = 0) const {
        return Json::parse(read(m_tools / ("env-" + std::to_string(run) + ".json")));
    }
    // Whether the scenario has reached its "mark NAME" line.
    bool marked(const std::string& name) const { return std::filesystem::exists(m_tools / name); }

    std::optional<int> grandchild(int run = 0) const {
        std::ifstream in(m_tools / ("grandchild-" + std::to_string(run)));
        int pid = 0;
        if (in >> pid) return pid;
        return std::nullopt;
    }

    static std::filesystem::path fixture(const std::string& name) {
        return std::filesystem::path(QUILLET_SOURCE_DIR) / "tests/fixtures/ytdlp" / name;
    }

    // Whether the process has ended (or is a zombie, where nothing reaps
    // orphans) within `limit`.
    static bool ended_within(int pid, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos || stat[close + 2] == 'Z' || stat[close + 2] == 'X') return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::filesystem::path m_tools;
};

}  // namespace quillet::testing
