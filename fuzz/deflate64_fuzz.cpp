// Decodes arbitrary bytes as a Deflate64 stream twice, once whole and once
// handed over in small pieces, and checks that both give the same outcome.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "downloader/archive/deflate64.hpp"

namespace {

// Bounds the output of one input; the decoder stops when the sink refuses.
constexpr std::size_t kOutputCap = std::size_t{32} << 20;

struct Outcome {
    bool ok = false;
    std::vector<std::uint8_t> out;
};

Outcome decode(const std::uint8_t* data, std::size_t size, std::size_t piece) {
    Outcome outcome;
    std::size_t pos = 0;
    auto result = quillet::inflate64(
        [&](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, std::string> {
            const std::size_t n = std::min({piece, buffer.size(), size - pos});
            std::copy_n(data + pos, n, buffer.data());
            pos += n;
            return n;
        },
        [&](std::span<const std::uint8_t> chunk) -> std::expected<void, std::string> {
            if (outcome.out.size() + chunk.size() > kOutputCap) return std::unexpected("output cap");
            outcome.out.insert(outcome.out.end(), chunk.begin(), chunk.end());
            return {};
        });
    outcome.ok = result.has_value();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Outcome whole = decode(data, size, size + 1);
    const Outcome pieces = decode(data, size, 3);
    if (whole.ok != pieces.ok || (whole.ok && whole.out != pieces.out)) {
        std::fprintf(stderr, "the outcome depends on how the input is split\n");
        std::abort();
    }
    return 0;
}
