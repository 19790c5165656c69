// Runs yt-dlp (the fake the test put into the tools folder) once through
// the runner and prints the result, then the peak resident memory of this
// process in KiB: ytdlp_run_probe <save folder>.
#include <cstdio>
#include <fstream>
#include <string>

#include "downloader/ytdlp_runner.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const auto result = quillet::run_ytdlp(
        "https://example.com/v", argv[1], [](const quillet::Json&) {}, std::make_shared<std::atomic<bool>>(false));
    std::printf("%s %s\n", result ? "ok" : "failed", result ? result->c_str() : result.error().c_str());
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) std::printf("%ld\n", std::stol(line.substr(6)));
    }
    return 0;
}
