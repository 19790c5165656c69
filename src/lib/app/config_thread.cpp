/*
 * Moves the configuration build onto a temporary pthread while the caller waits in a join. Both
 * sides share one job record on the caller's stack: the input is filled in before the thread
 * starts, and the outcome is read only after the join. Errors and exceptions from the build come
 * back as text in that record.
 */
#include "lib/app/config_thread.hpp"

#include <fmt/core.h>
#include <pthread.h>

#include <exception>
#include <optional>

#include "lib/core/posix.hpp"

namespace quillet {
namespace {

// In bytes, 8 * 1024 * 1024 = 8388608; the failure text spells out the same size, so change both
// together.
constexpr std::size_t kConfigStackSize = 8388608;

struct ConfigJob {
    PageFiles page_files;
    std::optional<std::expected<AppConfiguration, std::string>> result;
};

void* config_thread_body(void* raw) {
    auto* job = static_cast<ConfigJob*>(raw);
    // Nothing may be thrown out of a pthread start routine, so exceptions become error text here.
    try {
        job->result = app_context(job->page_files);
    } catch (const std::exception& e) {
        job->result = std::unexpected(std::string(e.what()));
    } catch (...) {
        job->result = std::unexpected(std::string("unknown failure"));
    }
    return nullptr;
}

std::string thread_start_failure(int code) {
    return fmt::format("unable to create thread with 8MiB stack: {}", os_error_text(code));
}

}  // namespace

std::expected<AppConfiguration, std::string> build_configuration_on_thread(PageFiles page_files) {
    ConfigJob job{page_files, std::nullopt};
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(thread_start_failure(rc));
    int rc = pthread_attr_setstacksize(&attr, kConfigStackSize);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, config_thread_body, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(thread_start_failure(rc));
    // The thread is the only one touching `job` until it has been joined.
    pthread_join(thread, nullptr);

    if (!job.result) return std::unexpected(std::string("creating the generated configuration failed"));
    if (!*job.result)
        return std::unexpected(fmt::format("creating the generated configuration failed: {}", job.result->error()));
    return std::move(**job.result);
}

}  // namespace quillet
