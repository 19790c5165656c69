// The yt-dlp runner's own cost: a child that floods standard output with
// progress lines, read through the runner into a counting sink, against the
// same child writing to /dev/null.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "downloader/ytdlp_runner.hpp"
#include "lib/core/app_folders.hpp"
#include "lib/core/child_process.hpp"
#include "lib/core/line_reader.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillet;

// A private data folder whose tools folder holds the flood program as yt-dlp.
struct BenchFolders {
    // Creates the folder, points the environment at it and installs the flood program there. The
    // child finds the timing path through FLOOD_TIMING_FILE, so that variable has to be set before
    // the first spawn.
    BenchFolders() {
        root = fs::temp_directory_path() / ("quillet-bench-" + std::to_string(::getpid()));
        fs::create_directories(root);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        timing = root / "timing";
        ::setenv("FLOOD_TIMING_FILE", timing.c_str(), 1);
        fs::create_directories(tools_dir());
        fs::copy_file(QUILLET_FLOOD_PROGRAM, tools_dir() / "yt-dlp", fs::copy_options::overwrite_existing);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~BenchFolders() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Reads the seconds that the flood program measured for its own run. It writes them after its
    // last flush and just before it exits, overwriting the previous run's value, so call this once
    // the child has been waited for. If the file is missing the result is 0.
    double child_seconds() const {
        std::ifstream in(timing);
        double seconds = 0;
        in >> seconds;
        return seconds;
    }
    fs::path root;
    fs::path timing;
};

// Built on the first call and removed at program exit. Each benchmark calls this before its first
// spawn, since that call is what copies the program and sets the environment.
BenchFolders& folders() {
    static BenchFolders instance;
    return instance;
}

// One run prints a million progress lines by default, plus the closing __FILE__ line. Setting
// FLOOD_LINES would make this count wrong.
constexpr double LINES = 1000000 + 1;

void BM_FloodToDevNull(benchmark::State& state) {
    folders();
    double child = 0;
    for (auto _ : state) {
        auto process = ChildProcess::spawn(tools_dir() / "yt-dlp", {},
                                           SpawnOptions{ChildStdin::Null, ChildOutput::Null, ChildOutput::Null});
        if (!process || !process->wait()) state.SkipWithError("flood program failed");
        child += folders().child_seconds();
    }
    state.counters["child_s"] = child / static_cast<double>(state.iterations());
}

void BM_FloodThroughLineReader(benchmark::State& state) {
    folders();
    double child = 0;
    std::size_t lines = 0;
    for (auto _ : state) {
        auto process = ChildProcess::spawn(tools_dir() / "yt-dlp", {});
        if (!process) state.SkipWithError("flood program failed");
        LineReader reader(*process->take_stdout());
        // Output is drained before the wait: a child blocked on a full pipe would never exit.
        std::string line;
        while (reader.read_line(line) == LineRead::Line) ++lines;
        (void)process->wait();
        child += folders().child_seconds();
    }
    state.counters["child_s"] = child / static_cast<double>(state.iterations());
    state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}

void BM_FloodThroughRunner(benchmark::State& state) {
    double child = 0;
    std::size_t events = 0;
    const auto save = folders().root / "save";
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    const ProgressSink sink = [&events](const Json&) { ++events; };
    for (auto _ : state) {
        auto result = run_ytdlp("https://example.com/v", save, sink, cancel);
        if (!result) state.SkipWithError(result.error().c_str());
        child += folders().child_seconds();
    }
    state.counters["child_s"] = child / static_cast<double>(state.iterations());
    // The sink is taken to see one event per progress line but none for the closing line, so the
    // count is scaled up: 3,000,000 events over three runs become 3,000,003 lines.
    state.counters["lines_per_s"] =
        benchmark::Counter(static_cast<double>(events) * LINES / (LINES - 1), benchmark::Counter::kIsRate);
}

// Real time is used because much of the work happens in the child, which this process's CPU time
// leaves out.
BENCHMARK(BM_FloodToDevNull)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloodThroughLineReader)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloodThroughRunner)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
