// Feeds arbitrary bytes to the tools archive extraction as a ZIP or a tar.xz
// and checks after every input that nothing was written outside the tools
// folder, that only plain files were written inside it, and that no
// temporary file of the extraction was left behind.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "downloader/archive/tools_archive.hpp"
#include "downloader/archive/zip_reader.hpp"
#include "downloader/tool_specs.hpp"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

// Keeps a single input from decoding without end: a bomb is cut off here.
constexpr std::size_t kOutputCap = std::size_t{64} << 20;

struct Folders {
    fs::path root;
    fs::path tools;
};

const Folders& folders() {
    static const Folders made = [] {
        std::string pattern = (fs::temp_directory_path() / "quillet-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        Folders f{pattern, fs::path(pattern) / "tools"};
        fs::create_directories(f.tools);
        return f;
    }();
    return made;
}

void check_and_clear(const Folders& f) {
    for (const auto& entry : fs::directory_iterator(f.root)) {
        if (entry.path() != f.tools) {
            std::fprintf(stderr, "written outside the tools folder: %s\n", entry.path().c_str());
            std::abort();
        }
    }
    for (const auto& entry : fs::directory_iterator(f.tools)) {
        if (!entry.is_regular_file() || entry.is_symlink()) {
            std::fprintf(stderr, "not a plain file in the tools folder: %s\n", entry.path().c_str());
            std::abort();
        }
        if (entry.path().filename().string().starts_with(".unpack-")) {
            std::fprintf(stderr, "temporary file left behind: %s\n", entry.path().c_str());
            std::abort();
        }
        fs::remove(entry.path());
    }
}

void write_file(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Decodes every entry, so that every method's decoder sees the input, not
// only the entries that a row picks.
void read_every_entry(const fs::path& archive) {
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    auto zip = ZipArchive::from_fd(fd);
    if (!zip) return;
    for (const std::string& name : zip->names()) {
        auto entry = zip->open_entry(name);
        if (!entry) continue;
        std::size_t total = 0;
        (void)entry->copy_to([&total](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
            total += piece.size();
            if (total > kOutputCap) return std::unexpected("output cap");
            return {};
        });
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::array<std::string_view, 3> kMembers{"deno", "bin/ffmpeg", "x"};
    const Folders& f = folders();
    const auto ignore = [](const Json&) {};
    static constexpr std::array<std::uint8_t, 6> kXzMagic{0xFD, '7', 'z', 'X', 'Z', 0x00};
    const bool is_xz = size >= kXzMagic.size() && std::equal(kXzMagic.begin(), kXzMagic.end(), data);

    ToolSpec by_dir = TOOL_SPECS[1];
    ToolSpec by_members = TOOL_SPECS[2];
    by_members.zip_members = kMembers;
    by_dir.archive = by_members.archive = is_xz ? ArchiveKind::TarXz : ArchiveKind::Zip;

    for (const ToolSpec* row : {&by_dir, &by_members}) {
        const fs::path archive = f.tools / (is_xz ? "archive.tar.xz" : "archive.zip");
        write_file(archive, data, size);
        (void)extract_tools_archive_into(archive, *row, f.tools, ignore);
        check_and_clear(f);
    }
    if (!is_xz) {
        const fs::path archive = f.tools / "archive.zip";
        write_file(archive, data, size);
        read_every_entry(archive);
        check_and_clear(f);
    }
    return 0;
}
