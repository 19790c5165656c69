#pragma once

// What the download benchmarks share: a loopback server of one large file
// in a process of its own, their work folder, the measured loop with the
// processor time it took, the `curl -o` benchmark they are measured against
// and a main that keeps every proxy out.

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace quillet::bench {

// QUILLET_BENCH_MIB, or `default_mib`, in bytes.
inline std::size_t bench_size(std::size_t default_mib) {
    const char* mib = std::getenv("QUILLET_BENCH_MIB");
    return static_cast<std::size_t>(mib ? std::atoi(mib) : static_cast<int>(default_mib)) * 1024 * 1024;
}

// Serves `size` bytes at one path: a 4 MiB block of varied bytes, repeated.
// `more` adds routes before the server starts. The server runs in a child
// process of its own, so that the time and memory this process spends are
// the client's alone. Make it before any other thread starts.
class BigFileServer {
public:
    using Routes = std::function<void(httplib::Server&, const BigFileServer&)>;

    BigFileServer(std::string path, std::size_t size, const Routes& more = {})
        : m_size(size), m_block(4 * 1024 * 1024, '\0'), m_path(std::move(path)) {
        for (std::size_t i = 0; i < m_block.size(); ++i) m_block[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
        int ports[2];
        if (::pipe(ports) != 0) throw std::runtime_error("pipe failed");
        m_child = ::fork();
        if (m_child < 0) throw std::runtime_error("fork failed");
        if (m_child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ports[0]);
            serve(ports[1], more);
        }
        ::close(ports[1]);
        const bool told = ::read(ports[0], &m_port, sizeof m_port) == static_cast<ssize_t>(sizeof m_port);
        ::close(ports[0]);
        if (!told || m_port <= 0) throw std::runtime_error("the file server did not start");
    }
    ~BigFileServer() {
        ::kill(m_child, SIGKILL);
        ::waitpid(m_child, nullptr, 0);
    }
    BigFileServer(const BigFileServer&) = delete;
    BigFileServer& operator=(const BigFileServer&) = delete;

    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", m_port, path); }
    std::string file_url() const { return url(m_path); }
    std::size_t size() const { return m_size; }
    const std::string& block() const { return m_block; }

private:
    [[noreturn]] void serve(int port_pipe, const Routes& more) const {
        httplib::Server server;
        server.Get(m_path, [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(m_size, "application/octet-stream",
                                     [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                         std::size_t at = offset % m_block.size();
                                         std::size_t n = std::min(length, m_block.size() - at);
                                         return sink.write(m_block.data() + at, n);
                                     });
        });
        if (more) more(server, *this);
        const int port = server.bind_to_any_port("127.0.0.1");
        (void)::write(port_pipe, &port, sizeof port);
        ::close(port_pipe);
        server.listen_after_bind();
        ::_exit(0);
    }

    std::size_t m_size;
    std::string m_block;
    std::string m_path;
    pid_t m_child = -1;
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

// Whose processor time a download is: this process's, or that of the
// children it waited for (a `curl` run).
enum class Spender { Self, Children };

inline std::pair<double, double> user_and_system_seconds(Spender who) {
    rusage usage{};
    ::getrusage(who == Spender::Self ? RUSAGE_SELF : RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// One download of the served file into `target` per iteration, by
// `download` (which yields success or a failure text); the file is checked
// for its size and removed outside the timing. The counters user_s_per_gib
// and sys_s_per_gib are the processor time of the download alone, per GiB.
template <class Download>
void measure_download(benchmark::State& state, const BigFileServer& server, const std::filesystem::path& target,
                      Spender who, Download&& download) {
    double user = 0, system = 0;
    for (auto _ : state) {
        const auto before = user_and_system_seconds(who);
        auto done = download();
        const auto after = user_and_system_seconds(who);
        user += after.first - before.first;
        system += after.second - before.second;
        if (!done) state.SkipWithError(done.error().c_str());
        state.PauseTiming();
        if (std::filesystem::file_size(target) != server.size()) state.SkipWithError("download wrote a wrong size");
        std::filesystem::remove(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * server.size()));
    const double gib = static_cast<double>(state.iterations() * server.size()) / (1024.0 * 1024.0 * 1024.0);
    state.counters["user_s_per_gib"] = user / gib;
    state.counters["sys_s_per_gib"] = system / gib;
}

// One `curl -o` of the served file per iteration.
inline void curl_download(benchmark::State& state, const BigFileServer& server) {
    const auto out = work_dir() / "curl.bin";
    const std::string command = fmt::format("curl -s -o '{}' '{}'", out.string(), server.file_url());
    measure_download(state, server, out, Spender::Children, [&]() -> std::expected<void, std::string> {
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
