#include "downloader/download_job.hpp"

namespace quillet {

// FIXME: the download job is not built yet.
void start_task(ShellHandle, std::string) {}

}  // namespace quillet
