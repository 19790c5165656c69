#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_env.hpp"

namespace quillet::testing {
namespace {

namespace fs = std::filesystem;

// The real program without any display: the shell cannot start, so the
// process reports it on standard error alone and ends with code 101.
TEST(Run, ShellThatCannotStartEndsWith101AndLogsNothing) {
    TempEnv env;
    env.set("XDG_RUNTIME_DIR", (env.root() / "run").string());
    fs::path errors = env.root() / "stderr.txt";
    std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY '" QUILLET_BINARY_DIR "/quillet' 2>'" + errors.string() +
                          "' </dev/null >/dev/null";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);

    std::ifstream in(errors);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(("\n" + text.str()).find("\n启动失败"), std::string::npos) << text.str();

    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(env.root(), ec))
        EXPECT_NE(entry.path().filename(), "app.log") << entry.path();
}

}  // namespace
}  // namespace quillet::testing
