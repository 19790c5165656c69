/*
 * Wires the application together and runs it to its exit code. The settings are loaded into the
 * shared state first, and the builder then receives that state, the command dispatcher and the
 * setup hook. The configuration is built on a separate thread that is joined before the shell
 * starts, so the main thread never sees a half-finished result. A failure in either the
 * configuration or the shell goes to standard error and gives the same exit code.
 */
#include "lib/app/run.hpp"

#include <fmt/core.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "lib/app/dispatch.hpp"
#include "lib/app/startup.hpp"
#include "lib/settings.hpp"
#include "lib/shared.hpp"
#include "shell/page_files.hpp"
#include "shell/shell.hpp"

namespace quillet {
namespace {

constexpr std::size_t kConfigStackSize = 8388608;
constexpr int kStartFailure = 101;

struct ConfigJob {
    PageFiles page_files;
    // Empty until the thread body stores an outcome; after that it holds either the configuration
    // or an error text.
    std::optional<std::expected<AppConfiguration, std::string>> result;
};

void* config_thread_body(void* raw) {
    auto* job = static_cast<ConfigJob*>(raw);
    try {
        job->result = app_context(job->page_files);
    } catch (const std::exception& e) {
        job->result = std::unexpected(std::string(e.what()));
    } catch (...) {
        job->result = std::unexpected(std::string("unknown failure"));
    }
    return nullptr;
}

}  // namespace

std::expected<AppConfiguration, std::string> build_configuration_on_thread(PageFiles page_files) {
    ConfigJob job{page_files, std::nullopt};
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0)
        return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    int rc = pthread_attr_setstacksize(&attr, kConfigStackSize);
    pthread_t thread{};
    // `rc` keeps the first failure: no thread is created if the stack size was rejected, and the
    // attributes are destroyed on both paths before the check.
    if (rc == 0) rc = pthread_create(&thread, &attr, config_thread_body, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    pthread_join(thread, nullptr);

    if (!job.result) return std::unexpected(std::string("failed to create the generated configuration"));
    if (!*job.result)
        return std::unexpected(fmt::format("failed to create the generated configuration: {}", job.result->error()));
    // The first dereference opens the optional and the second the expected; the two checks above
    // make both valid.
    return std::move(**job.result);
}

int run() {
    auto shared = std::make_shared<Shared>(load_settings());

    ShellBuilder builder;
    builder.dialog_service()
        .opener_service()
        .updater_service()
        .manage(shared)
        .command_handler([](ShellHandle app, const CommandCallPtr& call) { return dispatch_command(app, call); })
        .setup([](ShellHandle app) { setup(app); });

    // Built before builder.run, so a failed configuration returns without the shell having been
    // started.
    auto config = build_configuration_on_thread(embedded_page_files());
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().c_str());
        return kStartFailure;
    }

    auto code = builder.run(std::move(*config));
    if (!code) {
        std::fprintf(stderr, "启动失败：%s\n", code.error().c_str());
        return kStartFailure;
    }
    return *code;
}

}  // namespace quillet
