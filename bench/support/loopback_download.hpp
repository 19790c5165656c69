#pragma once

// What the download benchmarks share: a loopback server of one large file,
// their work folder, the `curl -o` benchmark they are measured against and
// a main that keeps every proxy out.

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace quillet::bench {

// QUILLET_BENCH_MIB, or `default_mib`, in bytes.
inline std::size_t bench_size(std::size_t default_mib) {
    const char* mib = std::getenv("QUILLET_BENCH_MIB");
    return static_cast<std::size_t>(mib ? std::atoi(mib) : static_cast<int>(default_mib)) * 1024 * 1024;
}

// Serves `size` bytes at one path: a 4 MiB block of varied bytes, repeated.
// `more` adds routes before the server starts.
class BigFileServer {
public:
    using Routes = std::function<void(httplib::Server&, const BigFileServer&)>;

    BigFileServer(std::string path, std::size_t size, const Routes& more = {})
        : m_size(size), m_block(4 * 1024 * 1024, '\0') {
        for (std::size_t i = 0; i < m_block.size(); ++i) m_block[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
        m_path = std::move(path);
        m_server.Get(m_path, [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(m_size, "application/octet-stream",
                                     [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                         std::size_t at = offset % m_block.size();
                                         std::size_t n = std::min(length, m_block.size() - at);
                                         return sink.write(m_block.data() + at, n);
                                     });
        });
        if (more) more(m_server, *this);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~BigFileServer() {
        m_server.stop();
        m_thread.join();
    }
    BigFileServer(const BigFileServer&) = delete;
    BigFileServer& operator=(const BigFileServer&) = delete;

    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", m_port, path); }
    std::string file_url() const { return url(m_path); }
    std::size_t size() const { return m_size; }
    const std::string& block() const { return m_block; }

private:
    std::size_t m_size;
    std::string m_block;
    std::string m_path;
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};

// A folder of this run under the temporary folder; removed by run_benchmarks.
inline std::filesystem::path work_dir() {
    static std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / fmt::format("quillet-bench-{}", ::getpid());
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// One download of the served file into `target` per iteration, by
// `download` (which yields success or a failure text); the file is checked
// for its size and removed outside the timing.
template <class Download>
void measure_download(benchmark::State& state, const BigFileServer& server, const std::filesystem::path& target,
                      Download&& download) {
    for (auto _ : state) {
        auto done = download();
        if (!done) state.SkipWithError(done.error().c_str());
        state.PauseTiming();
        if (std::filesystem::file_size(target) != server.size()) state.SkipWithError("download wrote a wrong size");
        std::filesystem::remove(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * server.size()));
}

// One `curl -o` of the served file per iteration.
inline void curl_download(benchmark::State& state, const BigFileServer& server) {
    const auto out = work_dir() / "curl.bin";
    const std::string command = fmt::format("curl -s -o '{}' '{}'", out.string(), server.file_url());
    measure_download(state, server, out, [&]() -> std::expected<void, std::string> {
        if (std::system(command.c_str()) != 0) return std::unexpected(std::string("curl failed"));
        return {};
    });
}

// Loopback only: neither the desktop's proxy nor the environment's applies.
inline int run_benchmarks(int argc, char** argv) {
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(work_dir(), ec);
    return 0;
}

}  // namespace quillet::bench
