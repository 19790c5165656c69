#include "run.hpp"

#include <cstdio>
#include <memory>

#include "lib/app/config_thread.hpp"
#include "lib/app/dispatch.hpp"
#include "lib/app/startup.hpp"
#include "lib/core/child_process.hpp"
#include "lib/core/settings.hpp"
#include "lib/core/shared.hpp"
#include "shell/page_files.hpp"
#include "shell/shell.hpp"

namespace quillet {
namespace {

constexpr int kStartFailure = 101;

}  // namespace

int run() {
    // Shared's constructor makes the cancel flag first, then the guarded fields.
    auto shared = std::make_shared<Shared>(load_settings());

    ShellBuilder builder;
    builder.dialog_service()
        .opener_service()
        .updater_service()
        .manage(shared)
        .command_handler([](ShellHandle app, const CommandCallPtr& call) { return dispatch_command(app, call); })
        .setup([](ShellHandle app) { setup(app); });

    auto config = build_configuration_on_thread(embedded_page_files());
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().c_str());
        return kStartFailure;
    }

    auto code = builder.run(std::move(*config));
    // The loop has ended with the last window: yt-dlp may still run unseen
    // (silent while ffmpeg merges), and nothing could cancel it any more.
    kill_all_child_groups();
    if (!code) {
        std::fprintf(stderr, "启动失败：%s\n", code.error().c_str());
        return kStartFailure;
    }
    return *code;
}

}  // namespace quillet
