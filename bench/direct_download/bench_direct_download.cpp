// Downloads one large file from a loopback server twice per round: with
// `curl -o` and with the Channels video download (every chunk's event goes
// to a counting sink). The bytes_per_second of the two benchmarks give the
// throughput ratio; peak_rss_mib is the process's peak resident memory.
#include <sys/resource.h>

#include "channels/direct_download.hpp"
#include "support/loopback_download.hpp"

namespace {

namespace fs = std::filesystem;
using quillet::bench::BigFileServer;

BigFileServer& server() {
    static BigFileServer instance("/v.mp4", quillet::bench::bench_size(1024));
    return instance;
}

double peak_rss_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_CurlCommand(benchmark::State& state) { quillet::bench::curl_download(state, server()); }

void BM_DirectDownload(benchmark::State& state) {
    auto& s = server();
    const fs::path target = quillet::bench::work_dir() / "video.mp4";
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::size_t events = 0;
    quillet::ProgressSink sink = [&events](const quillet::Json&) { ++events; };
    quillet::bench::measure_download(state, s, target, quillet::bench::Spender::Self, [&] {
        return quillet::download_direct(s.file_url(), target, {{"referer", "https://channels.example/"}}, sink, cancel);
    });
    state.counters["events"] =
        benchmark::Counter(static_cast<double>(events) / static_cast<double>(state.iterations()));
    state.counters["peak_rss_mib"] = peak_rss_mib();
}

BENCHMARK(BM_CurlCommand)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectDownload)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    server();  // its process starts before any thread of this one
    return quillet::bench::run_benchmarks(argc, argv);
}
