// Downloads one large file from a loopback server twice per round: with
// `curl -o` and with the Channels video download (every chunk's event goes
// to a counting sink). The bytes_per_second of the two benchmarks give the
// throughput ratio; peak_rss_mib is the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <httplib.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "channels/direct_download.hpp"

namespace {

namespace fs = std::filesystem;

std::size_t file_size() {
    const char* mib = std::getenv("QUILLET_BENCH_MIB");
    return static_cast<std::size_t>(mib ? std::atoi(mib) : 1024) * 1024 * 1024;
}

// The served video: a 4 MiB block of varied bytes, repeated.
class BigFileServer {
public:
    BigFileServer() : m_size(file_size()), m_block(4 * 1024 * 1024, '\0') {
        for (std::size_t i = 0; i < m_block.size(); ++i) m_block[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
        m_server.Get("/v.mp4", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(m_size, "video/mp4",
                                     [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                         std::size_t at = offset % m_block.size();
                                         std::size_t n = std::min(length, m_block.size() - at);
                                         return sink.write(m_block.data() + at, n);
                                     });
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~BigFileServer() {
        m_server.stop();
        m_thread.join();
    }

    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", m_port, path); }
    std::size_t size() const { return m_size; }

private:
    std::size_t m_size;
    std::string m_block;
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};

BigFileServer& server() {
    static BigFileServer instance;
    return instance;
}

fs::path work_dir() {
    static fs::path dir = [] {
        const char* base = std::getenv("QUILLET_BENCH_DIR");
        fs::path d =
            fs::path(base ? base : fs::temp_directory_path().string()) / fmt::format("quillet-bench-{}", ::getpid());
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

double peak_rss_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_CurlCommand(benchmark::State& state) {
    auto& s = server();
    fs::path out = work_dir() / "curl.mp4";
    std::string command = fmt::format("curl -s -o '{}' '{}'", out.string(), s.url("/v.mp4"));
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
        state.PauseTiming();
        if (fs::file_size(out) != s.size()) state.SkipWithError("curl wrote a wrong size");
        fs::remove(out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void BM_DirectDownload(benchmark::State& state) {
    auto& s = server();
    const std::string url = s.url("/v.mp4");
    const fs::path target = work_dir() / "video.mp4";
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::size_t events = 0;
    quillet::ProgressSink sink = [&events](const quillet::Json&) { ++events; };
    for (auto _ : state) {
        auto done = quillet::download_direct(url, target, {{"referer", "https://channels.example/"}}, sink, cancel);
        if (!done) state.SkipWithError(done.error().c_str());
        state.PauseTiming();
        if (fs::file_size(target) != s.size()) state.SkipWithError("download wrote a wrong size");
        fs::remove(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
    state.counters["events"] =
        benchmark::Counter(static_cast<double>(events) / static_cast<double>(state.iterations()));
    state.counters["peak_rss_mib"] = peak_rss_mib();
}

BENCHMARK(BM_CurlCommand)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectDownload)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Loopback only: neither the desktop's proxy nor the environment's applies.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
    return 0;
}
