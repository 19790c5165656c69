// The shell as the program builds it (same configuration, same embedded
// page), with a command handler that prints the time of the page's first
// call and answers `state` with a fixed snapshot.
#include <time.h>

#include <atomic>
#include <cstdio>

#include "config/app_config.hpp"
#include "shell/page_files.hpp"
#include "shell/shell.hpp"

int main() {
    using namespace quillet;
    auto config = app_context(embedded_page_files());
    if (!config) return 101;
    auto first = std::make_shared<std::atomic<bool>>(false);
    ShellBuilder builder;
    builder.dialog_service().opener_service().updater_service().manage(std::make_shared<Shared>(Json::object()));
    builder.command_handler([first](ShellHandle, const CommandCallPtr& call) {
        if (!first->exchange(true)) {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            std::printf("FIRST_CALL %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
            std::fflush(stdout);
        }
        if (call->name() != "state") return false;
        call->answer(Json{{"version", "1.0.11"},
                          {"saveDir", ""},
                          {"saveDirName", ""},
                          {"toolsReady", true},
                          {"tools", {{"ytdlp", ""}}},
                          {"yuanbao", {{"loggedIn", false}, {"until", ""}}}});
        return true;
    });
    auto code = builder.run(std::move(*config));
    return code ? *code : 101;
}
