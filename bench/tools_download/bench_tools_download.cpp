// Downloads one large file from a loopback server twice per round: with
// `curl -o` and with the tools manager's download (every chunk's event goes
// to a counting sink, the digest is checked against a checksum list). The
// bytes_per_second of the two benchmarks give the throughput ratio.
#include <sodium.h>

#include "downloader/tools_manager.hpp"
#include "support/loopback_download.hpp"

namespace {

namespace fs = std::filesystem;
using quillet::bench::BigFileServer;

// The checksum list of the served file, as its release would publish it.
void serve_checksums(httplib::Server& http, const BigFileServer& file) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    const std::string& block = file.block();
    for (std::size_t done = 0; done < file.size(); done += block.size()) {
        std::size_t n = std::min(block.size(), file.size() - done);
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(block.data()), n);
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    http.Get("/SHA2-256SUMS",
             [sums = fmt::format("{}  big.bin\n", hex)](const httplib::Request&, httplib::Response& res) {
                 res.set_content(sums, "text/plain");
             });
}

BigFileServer& server() {
    static BigFileServer instance("/big.bin", quillet::bench::bench_size(500), serve_checksums);
    return instance;
}

void BM_CurlCommand(benchmark::State& state) { quillet::bench::curl_download(state, server()); }

void BM_ToolDownload(benchmark::State& state) {
    auto& s = server();
    std::string url = s.file_url();
    std::string sums = s.url("/SHA2-256SUMS");
    quillet::ToolSpec row{};
    row.file = "big";
    row.url = url;
    row.checksums_url = sums;
    row.asset_name = "big.bin";
    fs::path target = quillet::bench::work_dir() / "big";
    std::size_t events = 0;
    quillet::ProgressSink sink = [&events](const quillet::Json&) { ++events; };
    quillet::bench::measure_download(state, s, target, quillet::bench::Spender::Self,
                                     [&] { return quillet::download_tool_file(row, target, sink); });
    state.counters["events"] =
        benchmark::Counter(static_cast<double>(events) / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_CurlCommand)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolDownload)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    server();  // its process starts before any thread of this one
    return quillet::bench::run_benchmarks(argc, argv);
}
