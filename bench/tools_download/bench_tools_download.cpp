// Downloads one large file from a loopback server twice per round: with
// `curl -o` and with the tools manager's download (every chunk's event goes
// to a counting sink, the digest is checked against a checksum list). The
// bytes_per_second of the two benchmarks give the throughput ratio.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <httplib.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "downloader/tools_manager.hpp"

namespace {

namespace fs = std::filesystem;

std::size_t file_size() {
    const char* mib = std::getenv("QUILLET_BENCH_MIB");
    return static_cast<std::size_t>(mib ? std::atoi(mib) : 500) * 1024 * 1024;
}

// The served file: a 4 MiB block of varied bytes, repeated.
class BigFileServer {
public:
    BigFileServer() : m_size(file_size()), m_block(4 * 1024 * 1024, '\0') {
        for (std::size_t i = 0; i < m_block.size(); ++i) m_block[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
        crypto_hash_sha256_state state;
        crypto_hash_sha256_init(&state);
        for (std::size_t done = 0; done < m_size; done += m_block.size()) {
            std::size_t n = std::min(m_block.size(), m_size - done);
            crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(m_block.data()), n);
        }
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&state, digest);
        char hex[crypto_hash_sha256_BYTES * 2 + 1];
        sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
        m_sums = fmt::format("{}  big.bin\n", hex);

        m_server.Get("/big.bin", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(m_size, "application/octet-stream",
                                     [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                         std::size_t at = offset % m_block.size();
                                         std::size_t n = std::min(length, m_block.size() - at);
                                         return sink.write(m_block.data() + at, n);
                                     });
        });
        m_server.Get("/SHA2-256SUMS", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(m_sums, "text/plain");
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
    std::string m_sums;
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
        fs::path d = fs::temp_directory_path() / fmt::format("quillet-bench-{}", ::getpid());
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

void BM_CurlCommand(benchmark::State& state) {
    auto& s = server();
    fs::path out = work_dir() / "curl.bin";
    std::string command = fmt::format("curl -s -o '{}' '{}'", out.string(), s.url("/big.bin"));
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
        state.PauseTiming();
        if (fs::file_size(out) != s.size()) state.SkipWithError("curl wrote a wrong size");
        fs::remove(out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void BM_ToolDownload(benchmark::State& state) {
    auto& s = server();
    std::string url = s.url("/big.bin");
    std::string sums = s.url("/SHA2-256SUMS");
    quillet::ToolSpec row{};
    row.file = "big";
    row.url = url;
    row.checksums_url = sums;
    row.asset_name = "big.bin";
    fs::path target = work_dir() / "big";
    std::size_t events = 0;
    quillet::ProgressSink sink = [&events](const quillet::Json&) { ++events; };
    for (auto _ : state) {
        auto done = quillet::download_tool_file(row, target, sink);
        if (!done) state.SkipWithError(done.error().c_str());
        state.PauseTiming();
        if (fs::file_size(target) != s.size()) state.SkipWithError("download wrote a wrong size");
        fs::remove(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
    state.counters["events"] =
        benchmark::Counter(static_cast<double>(events) / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_CurlCommand)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolDownload)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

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
