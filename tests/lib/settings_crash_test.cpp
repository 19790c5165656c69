#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>
#include <sstream>
#include <thread>

#include "lib/core/app_folders.hpp"
#include "lib/core/secret_box.hpp"
#include "lib/core/settings.hpp"
#include "support/temp_env.hpp"

extern char** environ;

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::TempEnv;

pid_t start_saver(const std::string& writer, const std::string& pause_ms = "0") {
    std::string program = SETTINGS_SAVER_PATH;
    char* argv[] = {program.data(), const_cast<char*>(writer.c_str()), const_cast<char*>(pause_ms.c_str()), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    return pid;
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Empty when the file is absent or holds one complete save of a saver child;
// otherwise what is wrong with it.
std::string check_settings_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::stringstream s;
    s << in.rdbuf();
    const auto bytes = s.str();
    const auto doc = Json::parse(bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return "not a JSON object: " + bytes.substr(0, 80);
    if (settings_file_text(doc) != bytes) return "layout differs from a complete save";
    if (!doc.contains("gen") || !doc["gen"].is_number_integer()) return "no counter";
    const auto gen = doc["gen"].get<long>();
    if (doc["payload"] != std::string(64 * 1024, static_cast<char>('a' + gen % 26))) return "payload damaged";
    const auto opened = open_sealed(doc["yuanbaoCookie"].get<std::string>());
    const auto expected = doc["writer"].get<std::string>() + "=" + std::to_string(gen);
    if (!opened || *opened != expected) return "cookie does not belong to this save";
    return {};
}

TEST(SettingsCrashTest, KilledSaverNeverLeavesAHalfWrittenFile) {
    TempEnv env;
    const auto file = settings_dir() / "settings.json";
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 40000);
    // The first child runs until it has saved once, so that every later kill
    // meets a save that replaces an existing file.
    {
        const pid_t pid = start_saver("crash");
        ASSERT_GT(pid, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        kill_and_reap(pid);
        ASSERT_TRUE(fs::exists(file));
    }
    for (int round = 0; round < 40; ++round) {
        const pid_t pid = start_saver("crash");
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        kill_and_reap(pid);
        // Once written, the file is never absent: each save replaces it whole.
        ASSERT_TRUE(fs::exists(file)) << "round " << round;
        ASSERT_EQ(check_settings_file(file), "") << "round " << round;
    }
}

TEST(SettingsCrashTest, TwoSavingProcessesNeverMixTheirWrites) {
    TempEnv env;
    const auto file = settings_dir() / "settings.json";
    // One writer saves without a pause, the other with one, as a busy copy of
    // the program and an idle one would; both must get their saves through.
    const pid_t first = start_saver("first");
    const pid_t second = start_saver("second", "1");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    std::set<std::string> writers;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    std::string problem;
    while (problem.empty() && std::chrono::steady_clock::now() < until) {
        problem = check_settings_file(file);
        if (problem.empty() && fs::exists(file)) {
            std::ifstream in(file, std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            const auto doc = Json::parse(s.str(), nullptr, false);
            if (doc.is_object()) writers.insert(doc.value("writer", ""));
        }
    }
    kill_and_reap(first);
    kill_and_reap(second);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(check_settings_file(file), "");
    EXPECT_TRUE(fs::exists(file));
    // Both really saved during the run.
    EXPECT_EQ(writers.size(), 2u);
}

// The saves hold their lock on a file of the folder, so a folder that its
// user may write but not read (mode 0300) still gets its settings. Root reads
// every folder, so under root the saver runs as "nobody", the folder's owner.
TEST(SettingsCrashTest, SavesIntoAFolderThatCannotBeRead) {
    TempEnv env;
    const fs::path dir = settings_dir();
    std::vector<std::string> args;
    if (::geteuid() == 0) {
        constexpr uid_t nobody = 65534;
        for (fs::path up = dir.parent_path(); up != env.root().parent_path(); up = up.parent_path())
            fs::permissions(up, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        ASSERT_EQ(::chown(dir.c_str(), nobody, nobody), 0);
        args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    fs::permissions(dir, fs::perms::owner_write | fs::perms::owner_exec);
    args.insert(args.end(), {SETTINGS_SAVER_PATH, "--once", "/videos"});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    fs::permissions(dir, fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::ifstream in(dir / "settings.json");
    std::stringstream saved;
    saved << in.rdbuf();
    EXPECT_NE(saved.str().find("\"saveDir\": \"/videos\""), std::string::npos) << saved.str();
}

}  // namespace
}  // namespace quillet
