// Streams one ZIP member to standard output through the program's own ZIP
// reader; bench/extract/run.sh times it against unzip and 7-Zip.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "downloader/archive/zip_reader.hpp"

// Opens the archive by descriptor, looks up the named member and passes its bytes piece by piece
// to descriptor 1, each step running only if the one before succeeded. A wrong argument count
// exits with 2, other failures with 1, and messages go to stderr so that stdout carries member
// bytes alone.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE MEMBER > OUTPUT\n", argv[0]);
        return 2;
    }
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    auto archive = quillet::ZipArchive::from_fd(fd);
    if (!archive) {
        std::fprintf(stderr, "%s\n", archive.error().c_str());
        return 1;
    }
    auto entry = archive->open_entry(argv[2]);
    if (!entry) {
        std::fprintf(stderr, "%s\n", entry.error().c_str());
        return 1;
    }
    auto copied = entry->copy_to([](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
        while (!piece.empty()) {
            const ssize_t n = ::write(STDOUT_FILENO, piece.data(), piece.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(std::string("write failed"));
            }
            // A write may take less than it was given: if 4,096 bytes of a 65,536-byte piece go
            // out, the loop comes round with the remaining 61,440.
            piece = piece.subspan(static_cast<std::size_t>(n));
        }
        return {};
    });
    if (!copied) {
        std::fprintf(stderr, "%s\n", copied.error().c_str());
        return 1;
    }
    return 0;
}
