/*
 * Reads prepared archives through ZipArchive and checks names, contents, streaming and error
 * texts. Each test opens an archive by descriptor, picks an entry by name and lets copy_to push
 * the unpacked bytes into a sink. Failures travel back as text in std::expected at each of these
 * three steps, and the tests pin down which step reports what. One test repeats for each
 * compression method, and the others cover directory order, Zip64, delivery in pieces and a sink
 * that refuses data.
 */
#include "downloader/archive/zip_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace quillet {
namespace {

using quillet::testing::read_file;

namespace fs = std::filesystem;

// The archives are looked up in the build folder, not among the sources, so they have to be in
// place there before the tests run. "content" beside them holds the plain files that unpacked
// members are compared with.
const fs::path kFixtures = fs::path(QUILLET_BINARY_DIR) / "fixtures" / "archives";

// The descriptor is passed on to from_fd and not used here again. A file that cannot be opened
// gets its own text, which keeps a setup problem apart from an error of the reader.
std::expected<ZipArchive, std::string> open_fixture(const std::string& name) {
    const int fd = ::open((kFixtures / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("fixture missing: " + name);
    return ZipArchive::from_fd(fd);
}

// Reads a whole entry, counting the pieces it arrived in.
std::expected<std::string, std::string> read_entry(const ZipArchive& archive, const std::string& name,
                                                   std::size_t* pieces = nullptr) {
    auto entry = archive.open_entry(name);
    if (!entry) return std::unexpected(entry.error());
    std::string out;
    // The bytes are copied out during the call, so nothing here relies on a piece staying valid
    // afterwards. If the copy fails, what was gathered so far is dropped and only the error is
    // returned.
    auto copied = entry->copy_to([&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
        out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        if (pieces) ++*pieces;
        return {};
    });
    if (!copied) return std::unexpected(copied.error());
    return out;
}

// The parameter is the method's name and also the start of its file names: "xz" stands for xz.zip,
// xz-corrupt.zip and so on.
class ZipMethodTest : public ::testing::TestWithParam<std::string> {};

// Every method gives back exactly what was packed, in directory order, and a
// member whose data, CRC-32 or declared size was tampered with fails with a
// text; no more than the declared size ever reaches the sink.
TEST_P(ZipMethodTest, ReadsPackedMembersAndRefusesDamage) {
    const std::string method = GetParam();
    auto archive = open_fixture(method + ".zip");
    ASSERT_TRUE(archive) << archive.error();
    // Sorting a copy limits this check to which names exist; their order has a test of its own
    // below.
    std::vector<std::string> sorted = archive->names();
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"deno", "pkg/bin/ffmpeg", "pkg/bin/ffprobe"}));
    for (const std::string& name : archive->names()) {
        SCOPED_TRACE(name);
        auto contents = read_entry(*archive, name);
        ASSERT_TRUE(contents) << contents.error();
        EXPECT_EQ(*contents, read_file(kFixtures / "content" / name));
    }

    // All four damaged archives still open, and so does the entry; the failure appears only in
    // copy_to. A caller must therefore check the result of the copy, and must not keep what the
    // sink took in before it.
    for (const std::string variant : {"-corrupt.zip", "-badcrc.zip", "-short.zip", "-long.zip"}) {
        SCOPED_TRACE(variant);
        auto damaged = open_fixture(method + variant);
        ASSERT_TRUE(damaged) << damaged.error();
        auto entry = damaged->open_entry("pkg/bin/ffmpeg");
        ASSERT_TRUE(entry) << entry.error();
        std::size_t received = 0;
        auto copied = entry->copy_to([&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
            received += piece.size();
            return {};
        });
        ASSERT_FALSE(copied);
        EXPECT_FALSE(copied.error().empty());
        // Here the sink may get 1000 bytes at most, even though the copy ends in an error.
        if (variant == "-short.zip") {
            EXPECT_LE(received, 1000u);
        }
        // The other members are untouched and still read.
        EXPECT_TRUE(read_entry(*damaged, "deno"));
    }
}

// A new method needs five archives, the intact one and the four damaged variants.
INSTANTIATE_TEST_SUITE_P(Methods, ZipMethodTest,
                         ::testing::Values("stored", "deflate", "bzip2", "lzma", "deflate64", "xz", "zstd"));

// The folder entry "pkg/bin/" stands between files and "X.DLL" keeps its capitals, so names are
// neither sorted, filtered nor changed in case.
TEST(ZipReaderTest, KeepsCentralDirectoryOrderAndFolderEntries) {
    auto archive = open_fixture("ffmpeg-layout.zip");
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(archive->names(),
              (std::vector<std::string>{"pkg/bin/ffmpeg", "pkg/bin/ffprobe", "pkg/bin/ffplay", "pkg/bin/avcodec.dll",
                                        "pkg/bin/", "pkg/doc/readme.txt", "pkg/bin/X.DLL", "pkg/bin/.hidden.dll",
                                        "pkg/bin/sub/inner.dll"}));
}

TEST(ZipReaderTest, ReadsZip64Directory) {
    auto archive = open_fixture("zip64.zip");
    ASSERT_TRUE(archive) << archive.error();
    // A plain zip directory counts its entries in 16 bits, at most 65535. These 65541 fit only the
    // Zip64 record, and finding "deno" in last place shows that the whole directory was walked.
    EXPECT_EQ(archive->names().size(), 65541u);
    EXPECT_EQ(archive->names().back(), "deno");
    auto contents = read_entry(*archive, "deno");
    ASSERT_TRUE(contents) << contents.error();
    EXPECT_EQ(*contents, "deno\n");
}

TEST(ZipReaderTest, StreamsLargeMembersInPieces) {
    for (const std::string method : {"stored", "deflate", "xz", "zstd"}) {
        SCOPED_TRACE(method);
        auto archive = open_fixture(method + ".zip");
        ASSERT_TRUE(archive) << archive.error();
        std::size_t pieces = 0;
        auto contents = read_entry(*archive, "pkg/bin/ffmpeg", &pieces);
        ASSERT_TRUE(contents) << contents.error();
        // A reader that unpacked the member completely and delivered it in one call would return
        // the right bytes and still fail here.
        EXPECT_GT(pieces, 1u);
    }
}

// The texts are compared exactly. A file that is no archive fails on opening, while an unknown
// name fails only in open_entry, after the archive itself was accepted.
TEST(ZipReaderTest, FailuresCarryTheReadersText) {
    auto not_zip = open_fixture("not-a-zip.zip");
    ASSERT_FALSE(not_zip);
    EXPECT_EQ(not_zip.error(), "Not a zip archive");

    auto archive = open_fixture("deno-root.zip");
    ASSERT_TRUE(archive) << archive.error();
    auto missing = archive->open_entry("nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file");
}

// The sink refuses its first piece. Its own text must come back unchanged, and the count of one
// shows that no further piece, not even a final flush, is delivered after the refusal.
TEST(ZipReaderTest, SinkFailureStopsTheCopy) {
    for (const std::string method : {"deflate", "deflate64", "lzma", "xz", "zstd"}) {
        SCOPED_TRACE(method);
        auto archive = open_fixture(method + ".zip");
        ASSERT_TRUE(archive) << archive.error();
        auto entry = archive->open_entry("pkg/bin/ffmpeg");
        ASSERT_TRUE(entry) << entry.error();
        int calls = 0;
        auto copied = entry->copy_to([&](std::span<const std::uint8_t>) -> std::expected<void, std::string> {
            ++calls;
            return std::unexpected("disk full");
        });
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error(), "disk full");
        EXPECT_EQ(calls, 1);
    }
}

}  // namespace
}  // namespace quillet
