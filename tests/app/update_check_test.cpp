/*
 * Runs `commands::check_update` from the request to the restart, with a loopback server for the
 * release description and the package, real signatures, and a fake shell that records events and
 * restarts. A test signs a package, starts the server, describes the release with the server's own
 * address, and hands the shell an `UpdaterService` made of settings and a program path. The
 * command then asks for the description, downloads, verifies, replaces the program file and
 * restarts. No answer means that it got through all of this; otherwise the JSON answer holds `ok`
 * and a message. The tests also look at the program's folder and the log.
 */
#include "lib/app/update_check.hpp"

#include <elf.h>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/call_helper.hpp"
#include "fakes/log_lines.hpp"
#include "lib/core/app_folders.hpp"
#include "lib/core/version.hpp"
#include "support/fake_shell.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/minisign_keys.hpp"
#include "support/temp_env.hpp"

namespace quillet::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Joined by plain concatenation and not passed to `fmt`, so the double braces reach the updater as
// they stand. The server answers under `/api/update/linux/x86_64/` plus the running version, so a
// placeholder filled wrongly finds no handler.
const std::string kTemplate = "/api/update/{{target}}/{{arch}}/{{current_version}}";
const std::string kOldProgram = "#!/bin/sh\necho old\n";

enum class Endpoint { Template, PercentEncoded, Unreachable };
enum class Layout { Top, Platform, PlatformWithKindFirst, OtherPlatformOnly };
// `OtherKey` can be told by its key id alone. `OtherKeyUnderThisId` carries the expected id, so
// only checking the signature itself can refuse it. The two tampered forms start from a good
// signature and change the package or the trusted comment afterwards.
enum class Signing { Prehashed, Legacy, Sodium, OtherKey, OtherKeyUnderThisId, TamperedPackage, TamperedComment };
enum class Delivery { WithLength, NoLength, CutShort, NotFound, TooLarge };
enum class Size { Small, Large };
// Apart from `Installed`, the outcomes differ in how far the check came: `NotConfigured` ends
// before any request, `CheckFailed` before a new version is known, `UpdateFailed` after it was
// found and logged.
enum class Outcome { UpToDate, NotConfigured, CheckFailed, UpdateFailed, Installed };
enum class Pieces { Any, One, Several };

// The defaults describe a successful installation, so a row names just what differs. Designated
// initializers have to follow the order of declaration, which makes the order of these fields part
// of every table row.
struct Case {
    const char* name;
    std::string version = "1.0.12";  // announced; empty: the server answers 204
    Outcome outcome = Outcome::Installed;
    Endpoint endpoint = Endpoint::Template;
    Layout layout = Layout::Platform;
    Signing signing = Signing::Prehashed;
    Delivery delivery = Delivery::WithLength;
    Size size = Size::Small;
    Pieces pieces = Pieces::Any;
    std::string pubkey = "";  // instead of the signer's key when set
    bool downloads = true;    // false: the package is never asked for
};

// The package: a program that says who it is, made large by a comment the
// shell never reads.
std::string package_of(Size size) {
    std::string package = "#!/bin/sh\necho new\nexit 0\n";
    // 3.5 MiB of filler make the package 3670045 bytes long: 26 for the script, 2 for "# ",
    // 3670016 for the filler and 1 for the line end. Sent in steps of 64 KiB that is 57 pieces,
    // the last one of 29 bytes.
    if (size == Size::Large) package += "# " + std::string(3 * 1024 * 1024 + 512 * 1024, 'x') + "\n";
    return package;
}

// With the error code a missing folder gives an empty list instead of an exception, which the test
// with the vanished folder relies on. The order is whatever the file system returns, so longer
// lists have to be sorted before comparing.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    return names;
}

class UpdateCheck : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env.set(name, std::nullopt);
        env.set("no_proxy", "127.0.0.1");
        // The desktop's own proxy setting must not reach the loopback server.
        env.set("GSETTINGS_BACKEND", "memory");
        // A fatal failure in `SetUp` keeps the test body from running, so no test goes on with
        // unusable keys.
        ASSERT_TRUE(keys.ok() && other.ok()) << "minisign could not make key pairs";
    }

    // A fresh copy of a program file in a folder of its own.
    fs::path program_copy(const std::string& name) {
        // The separate folder lets a test compare its whole listing and so notice a leftover
        // download or lock file.
        const fs::path program = env.root() / name / "quillet";
        write_file(program, kOldProgram);
        fs::permissions(program, fs::perms(0755));
        return program;
    }

    Json settings(const std::string& endpoint, const std::string& pubkey) {
        return Json{{"endpoints", {endpoint}}, {"pubkey", pubkey}};
    }

    // Comes before the keys because their folders lie under its root and members are constructed
    // in this order.
    TempEnv env;
    MinisignKeys keys{env.root() / "keys"};
    // A second signer whose public key is not handed to the updater; its signatures have to be
    // refused.
    MinisignKeys other{env.root() / "other-keys"};
    SodiumMinisignKeys sodium;
};

// The update server of one case: the check endpoint and the package.
class UpdateServer {
public:
    // The handlers keep a reference to `c`, so the case must outlive the server. `m_package` is
    // not changed after construction, which is why `serve` reads it without the lock.
    UpdateServer(const Case& c, std::string package) : m_package(std::move(package)) {
        m_server.http().Get("/api/update/linux/x86_64/" + std::string(kAppVersion),
                            [this, &c](const httplib::Request&, httplib::Response& res) {
                                if (c.version.empty()) {
                                    res.status = 204;
                                    return;
                                }
                                std::lock_guard lock(m_mutex);
                                res.set_content(m_description, "application/json");
                            });
        m_server.http().Get("/package", [this, &c](const httplib::Request&, httplib::Response& res) { serve(c, res); });
        m_server.start();
    }
    // The release description, which names the server's own address.
    void describe(std::string description) {
        // Called when the server is already running, because the description contains its address;
        // a handler may be reading the text at the same time.
        std::lock_guard lock(m_mutex);
        m_description = std::move(description);
    }
    std::string url(std::string_view path) const { return m_server.url(path); }
    std::size_t requests() const { return m_server.requests().size(); }
    std::size_t package_requests() const { return m_server.count("/package"); }

private:
    void serve(const Case& c, httplib::Response& res) {
        const std::string type = "application/octet-stream";
        switch (c.delivery) {
            case Delivery::WithLength:
                res.set_content(m_package, type);
                break;
            case Delivery::NoLength:
                // Chunked transfer sends no length, so the client cannot know the total. The
                // provider is called again with a growing offset until `done()` ends the body.
                res.set_chunked_content_provider(type, [this](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= m_package.size()) {
                        sink.done();
                        return true;
                    }
                    const std::size_t length = std::min<std::size_t>(64 * 1024, m_package.size() - offset);
                    return sink.write(m_package.data() + offset, length);
                });
                break;
            case Delivery::CutShort:
                // Announces the full length, sends half and then breaks off by returning false, so
                // the client can notice the missing bytes.
                res.set_content_provider(m_package.size(), type,
                                         [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                             sink.write(m_package.data(), m_package.size() / 2);
                                             return false;
                                         });
                break;
            case Delivery::NotFound:
                res.status = 404;
                res.set_content("gone", "text/plain");
                break;
            case Delivery::TooLarge:
                // The announced 600 MiB are never produced: the provider gives up at once, and the
                // length in the header is all the client gets to see.
                res.set_content_provider(600ull * 1024 * 1024, type,
                                         [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
                break;
        }
    }

    std::string m_package;
    std::mutex m_mutex;
    std::string m_description;
    // Declared last and so destroyed first, while the package, the mutex and the description its
    // handlers use still exist.
    LoopbackServer m_server;
};

TEST_F(UpdateCheck, EveryOutcomeOfOneCheck) {
    // The fixed versions are laid out around a running version of 1.0.11. As in semantic
    // versioning, 1.0.11-rc.1 comes before the release, build metadata does not count, and
    // 1.0.12-rc.1 is already newer. When `kAppVersion` moves on, these rows and the default in
    // `Case` have to move with it.
    const Case cases[] = {
        {.name = "204", .version = "", .outcome = Outcome::UpToDate},
        {.name = "the running version", .version = std::string(kAppVersion), .outcome = Outcome::UpToDate},
        {.name = "an older version", .version = "1.0.10", .outcome = Outcome::UpToDate},
        {.name = "the running version's pre-release", .version = "1.0.11-rc.1", .outcome = Outcome::UpToDate},
        {.name = "the running version with build metadata", .version = "1.0.11+build.7", .outcome = Outcome::UpToDate},
        {.name = "a newer pre-release", .version = "1.0.12-rc.1"},
        {.name = "prehashed, package at the top", .layout = Layout::Top},
        {.name = "legacy signature", .signing = Signing::Legacy},
        {.name = "signature made with libsodium", .signing = Signing::Sodium},
        {.name = "the kind of package first", .layout = Layout::PlatformWithKindFirst},
        {.name = "percent-encoded placeholders", .endpoint = Endpoint::PercentEncoded},
        {.name = "one piece", .pieces = Pieces::One},
        {.name = "no Content-Length", .delivery = Delivery::NoLength, .size = Size::Large, .pieces = Pieces::Several},
        {.name = "no package for linux-x86_64", .outcome = Outcome::CheckFailed, .layout = Layout::OtherPlatformOnly},
        {.name = "unreachable server", .outcome = Outcome::CheckFailed, .endpoint = Endpoint::Unreachable},
        {.name = "package not found", .outcome = Outcome::UpdateFailed, .delivery = Delivery::NotFound},
        {.name = "package over the limit", .outcome = Outcome::UpdateFailed, .delivery = Delivery::TooLarge},
        {.name = "wrong key id", .outcome = Outcome::UpdateFailed, .signing = Signing::OtherKey, .downloads = false},
        {.name = "wrong key", .outcome = Outcome::UpdateFailed, .signing = Signing::OtherKeyUnderThisId},
        {.name = "tampered package", .outcome = Outcome::UpdateFailed, .signing = Signing::TamperedPackage},
        {.name = "tampered trusted comment", .outcome = Outcome::UpdateFailed, .signing = Signing::TamperedComment},
        {.name = "truncated download", .outcome = Outcome::UpdateFailed, .delivery = Delivery::CutShort},
        {.name = "a key that does not decode", .outcome = Outcome::NotConfigured, .pubkey = "bm90IGEga2V5"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // The log is compared as a whole below, so lines of the previous row must not be left in
        // it.
        fs::remove(logs_dir() / "app.log", ignored);
        // The difference of the addresses is the row's index: the first row uses `program-0`, the
        // next `program-1`.
        const fs::path program = program_copy(std::string("program-") + std::to_string(&c - cases));
        const std::string package = package_of(c.size);

        std::string signature;
        switch (c.signing) {
            // A tampered package is signed like a good one, since the change is made after
            // signing.
            case Signing::Prehashed:
            case Signing::TamperedPackage:
                signature = keys.sign(package);
                break;
            case Signing::Legacy:
                signature = keys.sign(package, SignatureForm::Legacy);
                break;
            case Signing::Sodium:
                signature = sodium.sign(package);
                break;
            case Signing::OtherKey:
                signature = other.sign(package);
                break;
            case Signing::OtherKeyUnderThisId:
                signature = with_key_id_of(other.sign(package), keys.sign(package));
                break;
            case Signing::TamperedComment:
                signature = with_trusted_comment(keys.sign(package), "timestamp:1\tfile:other");
                break;
        }
        ASSERT_FALSE(signature.empty());
        std::string served = package;
        // Flips one bit in the middle, so the length still fits and the signature is what gives
        // the change away.
        if (c.signing == Signing::TamperedPackage) served[served.size() / 2] ^= 1;

        // A new server for each row, so the request counts below start at zero.
        UpdateServer server(c, served);
        const Json entry = {{"url", server.url("/package")}, {"signature", signature}};
        Json description = {{"version", c.version}, {"notes", "修复了一些问题"}, {"pub_date", "2026-12-20T08:00:00Z"}};
        switch (c.layout) {
            case Layout::Top:
                // Puts the address and signature directly beside the version, without a
                // `platforms` object.
                description.update(entry);
                break;
            case Layout::Platform:
                description["platforms"] = {{"linux-x86_64", entry}};
                break;
            case Layout::PlatformWithKindFirst:
                // Both keys fit this machine, and the longer one has to win: the plain entry leads
                // to a path without a handler, so choosing it could not end in an installation.
                description["platforms"] = {
                    {"linux-x86_64-bin", entry},
                    {"linux-x86_64", {{"url", server.url("/elsewhere")}, {"signature", "bm8="}}}};
                break;
            case Layout::OtherPlatformOnly:
                // Each key matches in one half, the system or the processor, and neither may be
                // taken for this machine.
                description["platforms"] = {{"windows-x86_64", entry}, {"linux-aarch64", entry}};
                break;
        }
        server.describe(description.dump());

        std::string endpoint = server.url(kTemplate);
        if (c.endpoint == Endpoint::PercentEncoded)
            endpoint = server.url("/api/update/%7B%7Btarget%7D%7D/{{arch}}/%7b%7bcurrent_version%7d%7d");
        // Nothing is expected to listen on port 9, so the connection itself fails.
        if (c.endpoint == Endpoint::Unreachable) endpoint = "http://127.0.0.1:9" + kTemplate;
        // Both foreign-key rows still get the public key of `keys`, which is what makes their
        // signatures wrong. The libsodium row needs the key that belongs to its own signer.
        const std::string pubkey = !c.pubkey.empty()              ? c.pubkey
                                   : c.signing == Signing::Sodium ? sodium.public_key_base64()
                                                                  : keys.public_key_base64();
        auto [shell, app] = FakeShell::make();
        shell->set_updater_service(UpdaterService{settings(endpoint, pubkey), program});

        const std::optional<Json> answer = commands::check_update(app);

        const std::string found = fmt::format("发现新版本 {}，开始下载", c.version);
        const auto events = shell->events_named("update");
        // Checked for every outcome: neither a partial package nor a lock file may stay beside the
        // program.
        EXPECT_EQ(folder_names(program.parent_path()), std::vector<std::string>{"quillet"});
        if (c.outcome == Outcome::Installed) {
            EXPECT_FALSE(answer.has_value()) << answer->dump();
            EXPECT_EQ(shell->restarts(), 1);
            EXPECT_EQ(read_file(program), package);
            EXPECT_EQ(fs::status(program).permissions(), fs::perms(0755));
            EXPECT_EQ(log_messages(), (std::vector<std::string>{found, commands::new_version_message(c.version)}));
            EXPECT_EQ(shell->events().size(), events.size()) << "only \"update\" events";
            ASSERT_FALSE(events.empty());
            // Starting from 0 with a strict comparison rules out an event without progress as well
            // as a repeated one. The last count must equal the package size, so the final piece is
            // reported too.
            std::uint64_t last = 0;
            for (const auto& event : events) {
                EXPECT_EQ(event.payload.size(), 2u) << event.payload.dump();
                const std::uint64_t downloaded = event.payload.at("downloaded");
                EXPECT_GT(downloaded, last) << event.payload.dump();
                last = downloaded;
                if (c.delivery == Delivery::NoLength)
                    EXPECT_TRUE(event.payload.at("total").is_null()) << event.payload.dump();
                else
                    EXPECT_EQ(event.payload.at("total"), package.size()) << event.payload.dump();
            }
            EXPECT_EQ(last, package.size());
            if (c.pieces == Pieces::One) {
                EXPECT_EQ(events.size(), 1u);
            }
            if (c.pieces == Pieces::Several) {
                EXPECT_GT(events.size(), 1u);
            }
            continue;
        }

        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->size(), 2u) << answer->dump();
        EXPECT_EQ(shell->restarts(), 0);
        EXPECT_EQ(read_file(program), kOldProgram);
        const std::string message = answer->value("message", "");
        EXPECT_EQ(answer->value("ok", false), c.outcome == Outcome::UpToDate) << answer->dump();
        switch (c.outcome) {
            case Outcome::UpToDate:
                EXPECT_EQ(message, "已经是最新版");
                break;
            case Outcome::NotConfigured:
                EXPECT_TRUE(message.starts_with("更新功能没配好：")) << message;
                // The key is examined before the network is used, so a useless one costs no
                // request.
                EXPECT_EQ(server.requests(), 0u);
                break;
            case Outcome::CheckFailed:
                EXPECT_TRUE(message.starts_with("检查更新失败：")) << message;
                break;
            case Outcome::UpdateFailed:
            // Listed to keep the switch complete; installed rows have already left through
            // `continue`.
            case Outcome::Installed:
                EXPECT_TRUE(message.starts_with("更新失败：")) << message;
                break;
        }
        if (c.outcome == Outcome::UpdateFailed) {
            // The line about the new version is written before the download and stays the only one
            // when a later step fails.
            EXPECT_EQ(log_messages(), std::vector<std::string>{found});
        } else {
            EXPECT_TRUE(log_messages().empty());
            EXPECT_EQ(server.package_requests(), 0u);
        }
        // In these rows the updater gets no package bytes, so there is no progress to report. A
        // truncated or tampered package may well have sent events before it was refused, so
        // nothing is claimed about those.
        if (c.outcome != Outcome::UpdateFailed || c.delivery == Delivery::NotFound ||
            c.delivery == Delivery::TooLarge || !c.downloads) {
            EXPECT_TRUE(events.empty());
        }
        if (!c.downloads) {
            // The key id is part of the signature in the description, so a foreign id can be
            // refused without fetching the package.
            EXPECT_EQ(server.package_requests(), 0u);
        }
    }
}

// The first 64 bytes of an ELF file, with the fields the kernel looks at.
std::string elf_header(unsigned char elf_class, unsigned char data, std::uint16_t type, std::uint16_t machine) {
    std::string header(sizeof(Elf64_Ehdr), '\0');
    header.replace(0, SELFMAG, ELFMAG);
    header[EI_CLASS] = static_cast<char>(elf_class);
    header[EI_DATA] = static_cast<char>(data);
    header[EI_VERSION] = EV_CURRENT;
    // Writes a 16-bit field in the byte order that the header declares. EM_X86_64 is 62, or 0x3e:
    // little-endian gives 3e 00, big-endian 00 3e.
    auto put = [&](std::size_t at, std::uint16_t value) {
        const bool big = data == ELFDATA2MSB;
        header[at + (big ? 1 : 0)] = static_cast<char>(value & 0xff);
        header[at + (big ? 0 : 1)] = static_cast<char>(value >> 8);
    };
    // Type and machine follow the 16 identification bytes in 32-bit and 64-bit headers alike, at
    // offsets 16 and 18, so the 64-bit structure serves for both classes.
    put(offsetof(Elf64_Ehdr, e_type), type);
    put(offsetof(Elf64_Ehdr, e_machine), machine);
    // The filler makes the file longer than its header, so a refusal is not due to a cut-off
    // header.
    return header + std::string(4096, '\x90');
}

TEST_F(UpdateCheck, OnlyAProgramForThisMachineReplacesTheProgramFile) {
    const std::string this_machine = read_file("/bin/true");
    ASSERT_FALSE(this_machine.empty());
    // The ELF rows differ from the accepted executable in one respect or a few: class, byte order,
    // type or machine. The cut-off header keeps 20 bytes, which just include the machine field at
    // 18 and 19; those fields match, and what gives it away is the missing rest of the 64 bytes.
    struct Row {
        const char* name;
        std::string package;
        bool installed;
    } rows[] = {
        {"a script", package_of(Size::Small), true},
        {"a program of this machine", this_machine, true},
        {"an x86-64 executable", elf_header(ELFCLASS64, ELFDATA2LSB, ET_EXEC, EM_X86_64), true},
        {"signed text", "更新说明：这一版修复了一些问题。\n", false},
        {"an empty file", "", false},
        {"a Windows program", "MZ\x90\0\x03\0\0\0" + std::string(4096, '\0'), false},
        {"a comment, not a script", "# echo new\n", false},
        {"a program for arm64", elf_header(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_AARCH64), false},
        {"a 32-bit program", elf_header(ELFCLASS32, ELFDATA2LSB, ET_EXEC, EM_386), false},
        {"a big-endian ELF file", elf_header(ELFCLASS64, ELFDATA2MSB, ET_EXEC, EM_X86_64), false},
        {"an object file", elf_header(ELFCLASS64, ELFDATA2LSB, ET_REL, EM_X86_64), false},
        {"a core dump", elf_header(ELFCLASS64, ELFDATA2LSB, ET_CORE, EM_X86_64), false},
        {"a cut-off ELF header", this_machine.substr(0, 20), false},
    };
    const Case c{.name = "install"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path program = program_copy(std::string("kind-") + std::to_string(&row - rows));
        const std::string before = sha256_hex(read_file(program));
        UpdateServer server(c, row.package);
        // Every package is signed properly, so a refusal can come only from the kind of file and
        // not from the signature.
        server.describe(
            Json{{"version", c.version}, {"url", server.url("/package")}, {"signature", keys.sign(row.package)}}
                .dump());
        auto [shell, app] = FakeShell::make();
        shell->set_updater_service(UpdaterService{settings(server.url(kTemplate), keys.public_key_base64()), program});

        const std::optional<Json> answer = commands::check_update(app);

        EXPECT_EQ(folder_names(program.parent_path()), std::vector<std::string>{"quillet"});
        // Refused rows are downloaded as well, since the kind of file shows in its content.
        EXPECT_EQ(server.package_requests(), 1u);
        if (row.installed) {
            EXPECT_FALSE(answer.has_value()) << answer->dump();
            // Comparing hashes keeps the output of a failed check short when the package is a
            // binary.
            EXPECT_EQ(sha256_hex(read_file(program)), sha256_hex(row.package));
            EXPECT_EQ(shell->restarts(), 1);
            continue;
        }
        EXPECT_EQ(answer, std::optional<Json>(
                              Json{{"message", "更新失败：更新包不是能在这台电脑上运行的程序"}, {"ok", false}}));
        EXPECT_EQ(sha256_hex(read_file(program)), before);
        EXPECT_EQ(fs::status(program).permissions(), fs::perms(0755));
        EXPECT_EQ(shell->restarts(), 0);
    }
}

TEST_F(UpdateCheck, AProgramFileThatCannotBeReplaced) {
    const Case c{.name = "install"};
    const std::string package = package_of(Size::Small);
    // The message has to carry the system's own reason: 21 is EISDIR, 2 is ENOENT.
    struct Row {
        const char* name;
        fs::path program;
        std::string error;
    } rows[] = {
        {"a folder at the program's path", env.root() / "blocked" / "quillet", "Is a directory (os error 21)"},
        {"the program's folder is gone", env.root() / "gone" / "quillet", "No such file or directory (os error 2)"},
    };
    // Writing a file below it turns the program path into a folder that is not empty. The folder
    // of the second row is never created.
    write_file(rows[0].program / "inside", "taken");

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ignored;
        fs::remove(logs_dir() / "app.log", ignored);
        // For the missing folder this list is empty, and it must be so afterwards: the updater may
        // not create the folder.
        const auto before = folder_names(row.program.parent_path());
        UpdateServer server(c, package);
        server.describe(
            Json{{"version", c.version}, {"url", server.url("/package")}, {"signature", keys.sign(package)}}.dump());
        auto [shell, app] = FakeShell::make();
        shell->set_updater_service(
            UpdaterService{settings(server.url(kTemplate), keys.public_key_base64()), row.program});

        const std::optional<Json> answer = commands::check_update(app);
        ASSERT_TRUE(answer.has_value());
        const std::string message = answer->value("message", "");
        EXPECT_TRUE(message.starts_with("更新失败：")) << message;
        EXPECT_NE(message.find(row.error), std::string::npos) << message;
        EXPECT_EQ(folder_names(row.program.parent_path()), before);
        EXPECT_EQ(shell->restarts(), 0);
        // The second log line of a successful update is absent, because the file was not replaced.
        EXPECT_EQ(log_messages(), std::vector<std::string>{fmt::format("发现新版本 {}，开始下载", c.version)});
    }
}

TEST_F(UpdateCheck, ThePackagesThatEarlierChecksLeftAreRemoved) {
    // The server answers 204, so the cleaning must happen even when there is nothing to install.
    const Case c{.name = "204", .version = ""};
    const fs::path program = program_copy("stale");
    const fs::path folder = program.parent_path();
    // A download that was killed, and the lock file of its check.
    write_file(folder / ".quillet.update-a1B2c3", std::string(1024 * 1024, 'x'));
    write_file(folder / ".quillet.update.lock", "");
    // Names that only look like it, and what is no regular file.
    const fs::path outside = env.root() / "outside";
    write_file(outside, "the user's");
    // This name and that of the folder below fit the pattern exactly, so it is their file type
    // that keeps them. Neither the link nor the file it points to may be removed.
    fs::create_symlink(outside, folder / ".quillet.update-Link01");
    fs::create_directory(folder / ".quillet.update-Dir001");
    // Each name breaks the pattern in one way: another program, five characters instead of six, an
    // extra ending, a hyphen among the six, no leading dot.
    const std::vector<std::string> kept = {".other.update-a1B2c3", ".quillet.update-a1B2c", ".quillet.update-a1B2c3.x",
                                           ".quillet.update-a1B2-3", "quillet.update-a1B2c3"};
    for (const auto& name : kept) write_file(folder / name, "keep");

    UpdateServer server(c, "");
    auto [shell, app] = FakeShell::make();
    shell->set_updater_service(UpdaterService{settings(server.url(kTemplate), keys.public_key_base64()), program});
    EXPECT_EQ(commands::check_update(app), std::optional<Json>(Json{{"message", "已经是最新版"}, {"ok", true}}));

    std::vector<std::string> expected = kept;
    // The killed download and the lock file are missing from this list on purpose: they are what
    // the check has to remove.
    expected.insert(expected.end(), {".quillet.update-Dir001", ".quillet.update-Link01", "quillet"});
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> names = folder_names(folder);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(read_file(outside), "the user's");
    EXPECT_EQ(read_file(program), kOldProgram);
}

TEST_F(UpdateCheck, OneCheckAtATime) {
    const Case c{.name = "install"};
    const fs::path program = program_copy("twice");
    const std::string package = package_of(Size::Small);
    // The first download stops halfway until it is let go on; any other is
    // served whole.
    std::atomic<bool> go_on = false;
    std::atomic<int> downloads = 0;
    LoopbackServer server;
    const std::string check = "/api/update/linux/x86_64/" + std::string(kAppVersion);
    server.http().Get(check, [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            Json{{"version", c.version}, {"url", server.url("/package")}, {"signature", keys.sign(package)}}.dump(),
            "application/json");
    });
    server.http().Get("/package", [&](const httplib::Request&, httplib::Response& res) {
        // Counted when the request arrives and captured by value below, because the provider runs
        // after this handler has returned.
        const bool first = downloads++ == 0;
        res.set_content_provider(package.size(), "application/octet-stream",
                                 [&, first](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // The 26 bytes are split into 13 and 13. The first download
                                     // sends 13 and waits at offset 13 until `go_on` is set or the
                                     // server stops; a later one would send everything from offset
                                     // 0.
                                     const std::size_t half = package.size() / 2;
                                     if (offset == 0 && first) return sink.write(package.data(), half);
                                     while (first && !go_on && !server.stopping()) server.idle_for(10ms);
                                     return sink.write(package.data() + offset, package.size() - offset);
                                 });
    });
    server.start();
    auto [shell, app] = FakeShell::make();
    shell->set_updater_service(UpdaterService{settings(server.url(kTemplate), keys.public_key_base64()), program});

    // Starts with a value, so an empty optional at the end proves that the check really returned
    // without an answer.
    std::optional<Json> first_answer = Json("not yet");
    std::thread first([&, app = app] { first_answer = commands::check_update(app); });
    // Covers an early return from a failed `ASSERT_TRUE`: destroying a thread that is still
    // joinable would end the whole process. Setting `go_on` before joining matters, as the thread
    // is waiting for the rest of the download. After the normal `join()` below there is nothing
    // left to join.
    struct LetGo {
        std::atomic<bool>& go_on;
        std::thread& first;
        ~LetGo() {
            go_on = true;
            if (first.joinable()) first.join();
        }
    } let_go{go_on, first};
    // The first progress event proves that the first check is in the middle of its download, so
    // the second call is sure to overlap with it.
    ASSERT_TRUE(shell->wait_for_event("update")) << "the first download did not begin";

    EXPECT_EQ(commands::check_update(app),
              std::optional<Json>(Json{{"message", "正在检查更新，请稍候"}, {"ok", false}}));
    // The second call was turned away before it asked the server for anything.
    EXPECT_EQ(server.count(check), 1u);
    EXPECT_EQ(downloads, 1);

    // The first check, its package left alone, goes on to install it.
    go_on = true;
    // Has to come before `first_answer` is read, since the other thread writes it.
    first.join();
    EXPECT_FALSE(first_answer.has_value()) << first_answer->dump();
    EXPECT_EQ(shell->restarts(), 1);
    EXPECT_EQ(read_file(program), package);
    EXPECT_EQ(folder_names(program.parent_path()), std::vector<std::string>{"quillet"});
}

TEST_F(UpdateCheck, AProgramThatCannotStartAgainIsAnswered) {
    const Case c{.name = "install"};
    const fs::path program = program_copy("restart");
    const std::string package = package_of(Size::Small);
    UpdateServer server(c, package);
    server.describe(
        Json{{"version", c.version}, {"url", server.url("/package")}, {"signature", keys.sign(package)}}.dump());
    auto [shell, app] = FakeShell::make();
    shell->set_updater_service(UpdaterService{settings(server.url(kTemplate), keys.public_key_base64()), program});
    // The restart is the last step, so its failure finds the new program already in place. The
    // file is not rolled back, both log lines are written, and the user gets the reason as an
    // ordinary failed answer.
    shell->set_restart_result(std::unexpected(std::string("程序无法重新启动：Exec format error (os error 8)")));

    const std::optional<Json> answer = commands::check_update(app);

    EXPECT_EQ(answer, std::optional<Json>(Json{
                          {"message", "更新失败：程序无法重新启动：Exec format error (os error 8)"}, {"ok", false}}));
    EXPECT_EQ(shell->restarts(), 1);
    EXPECT_EQ(read_file(program), package);
    EXPECT_EQ(log_messages(), (std::vector<std::string>{fmt::format("发现新版本 {}，开始下载", c.version),
                                                        commands::new_version_message(c.version)}));
}

TEST_F(UpdateCheck, AnsweredThroughTheCommandTable) {
    const Case c{.name = "204", .version = ""};
    UpdateServer server(c, "");
    auto [shell, app] = FakeShell::make();
    // No updater service has been set on this shell, which gives an answer like any other and not
    // an error of the call.
    CallOutcome outcome = call_command(app, "check_update");
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    EXPECT_EQ(*outcome.result, (Json{{"message", "更新功能没配好：程序没有启用更新服务"}, {"ok", false}}));

    // The program path need not exist, because a 204 ends the check before anything is installed.
    shell->set_updater_service(UpdaterService{settings(server.url(kTemplate), keys.public_key_base64()), "/opt/q/q"});
    outcome = call_command(app, "check_update");
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    EXPECT_EQ(*outcome.result, (Json{{"message", "已经是最新版"}, {"ok", true}}));
    // The one request belongs to the second call; the first had no service to ask.
    EXPECT_EQ(server.requests(), 1u);
    EXPECT_TRUE(log_messages().empty());
}

}  // namespace
}  // namespace quillet::testing
