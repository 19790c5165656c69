#include "lib/app/updater/updater.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "downloader/http/http_client.hpp"
#include "lib/app/updater/package_file.hpp"
#include "lib/core/text.hpp"
#include "lib/core/version.hpp"

namespace quillet {
namespace {

constexpr std::string_view kTarget = "linux";
constexpr std::string_view kArch = "x86_64";

// Far above any release description; it is read whole.
constexpr std::uint64_t kDescriptionLimit = 1024 * 1024;
// Far above the program; a package without a declared length is cut off here.
constexpr std::uint64_t kPackageLimit = 512ull * 1024 * 1024;
// A package download has no deadline (slow links take long), but a server
// that sends next to nothing for this long is given up on.
constexpr std::uint32_t kStallBytesPerSecond = 1024;
constexpr std::chrono::seconds kStallPeriod{30};

bool is_loopback_host(std::string_view authority) {
    std::string_view host = authority;
    if (host.starts_with('[')) {
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// An https address with a host, or http to this machine only, as the build
// allows for a test build's server.
bool usable_endpoint(std::string_view address) {
    auto authority_of = [](std::string_view rest) { return rest.substr(0, rest.find_first_of("/?#")); };
    if (address.starts_with("https://")) {
        std::string_view authority = authority_of(address.substr(8));
        return !authority.empty() && !authority.starts_with(':');
    }
    if (address.starts_with("http://")) return is_loopback_host(authority_of(address.substr(7)));
    return false;
}

// The endpoint's rule, as libcurl reads an address, for every address the
// updater fetches: the description's, the package's and every redirect's.
std::expected<void, std::string> update_address_rule(const HttpAddress& address) {
    if ((address.scheme == "https" && !address.host.empty()) ||
        (address.scheme == "http" && is_loopback_host(address.host)))
        return {};
    return std::unexpected(fmt::format("不安全的更新地址：{}（只接受 https，或本机的 http）", address.url));
}

// The length of the placeholder `name` at the start of `text`, plain
// ("{{name}}") or percent-encoded ("%7B%7Bname%7D%7D", hex digits in either
// case); 0 when it is not there.
std::size_t placeholder_at(std::string_view text, std::string_view name) {
    for (auto [open, close] :
         std::array<std::pair<std::string_view, std::string_view>, 2>{{{"{{", "}}"}, {"%7B%7B", "%7D%7D"}}}) {
        const std::size_t length = open.size() + name.size() + close.size();
        if (text.size() < length) continue;
        if (ascii_iequals(text.substr(0, open.size()), open) && text.substr(open.size(), name.size()) == name &&
            ascii_iequals(text.substr(open.size() + name.size(), close.size()), close))
            return length;
    }
    return 0;
}

}  // namespace

std::string fill_endpoint(std::string_view endpoint, std::string_view current_version) {
    const std::array<std::pair<std::string_view, std::string_view>, 3> values{
        {{"target", kTarget}, {"arch", kArch}, {"current_version", current_version}}};
    std::string filled;
    for (std::size_t at = 0; at < endpoint.size();) {
        std::size_t taken = 0;
        for (auto [name, value] : values) {
            if ((taken = placeholder_at(endpoint.substr(at), name)) != 0) {
                filled += value;
                break;
            }
        }
        if (taken == 0) {
            filled += endpoint[at];
            taken = 1;
        }
        at += taken;
    }
    return filled;
}

std::expected<Updater, std::string> updater_for_app(const ShellHandle& app) {
    std::optional<UpdaterService> service = app.updater_service();
    if (!service) return std::unexpected(std::string("程序没有启用更新服务"));
    return updater_for_app(service->settings, std::move(service->program_file));
}

std::expected<Updater, std::string> updater_for_app(const Json& settings, std::filesystem::path program_file) {
    if (!settings.is_object()) return std::unexpected(std::string("没有可用的更新地址"));
    // The configuration names one address; no other is ever tried.
    auto endpoints = settings.find("endpoints");
    if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty() ||
        !endpoints->front().is_string() || !usable_endpoint(endpoints->front().get_ref<const std::string&>()))
        return std::unexpected(std::string("没有可用的更新地址"));
    auto pubkey = settings.find("pubkey");
    if (pubkey == settings.end() || !pubkey->is_string()) return std::unexpected(std::string("没有更新公钥"));
    auto key = decode_public_key(pubkey->get_ref<const std::string&>());
    if (!key) return std::unexpected(key.error());
    auto current = parse_semver(kAppVersion);
    if (!current) return std::unexpected(current.error());
    if (program_file.empty()) return std::unexpected(std::string("不知道程序文件在哪里"));

    Updater updater;
    updater.m_endpoint = fill_endpoint(endpoints->front().get_ref<const std::string&>(), kAppVersion);
    updater.m_key = *key;
    updater.m_current = std::move(*current);
    updater.m_program_file = std::move(program_file);
    return updater;
}

UpdateTurn::~UpdateTurn() {
    // Removed while still locked: whoever opened it meanwhile finds, once it
    // has the lock, that the name no longer leads to its file.
    if (m_lock.valid() && !m_lock_file.empty()) ::unlink(m_lock_file.c_str());
}

std::expected<UpdateTurn, std::string> Updater::take_turn() const {
    const std::filesystem::path lock_file =
        m_program_file.parent_path() / fmt::format(".{}.update.lock", m_program_file.filename().string());
    // A few tries, for a lock file removed by its last holder between our
    // open and our lock.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto lock = open_file(lock_file, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
        if (!lock) return UpdateTurn();
        int locked;
        do {
            locked = ::flock(lock->get(), LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0 && errno == EWOULDBLOCK) break;
        if (locked != 0) return UpdateTurn();
        struct stat held {};
        struct stat named {};
        if (::fstat(lock->get(), &held) == 0 && ::lstat(lock_file.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            remove_left_packages(m_program_file);
            return UpdateTurn(std::move(*lock), lock_file);
        }
    }
    return std::unexpected(std::string("正在检查更新，请稍候"));
}

std::expected<std::optional<Release>, std::string> Updater::check_for_update() const {
    auto client = http_client_builder()
                      .timeout(kHttpCallerTimeout)
                      .body_limit(kDescriptionLimit)
                      .address_rule(update_address_rule)
                      .build();
    if (!client) return std::unexpected(client.error());
    auto response = client->get(m_endpoint, {{"accept", "application/json"}});
    if (!response) return std::unexpected(response.error());
    if (response->status() == 204) return std::nullopt;
    if (!response->success()) return std::unexpected(fmt::format("更新服务器返回 {}", response->status_text()));
    auto text = response->text(kDescriptionLimit);
    if (!text) return std::unexpected(text.error());
    auto release = parse_release(*text);
    if (!release) return std::unexpected(release.error());
    if (!is_newer(*release, m_current)) return std::nullopt;
    return release;
}

std::expected<void, std::string> Updater::download_and_install(const Release& update,
                                                               const ChunkCallback& on_chunk) const {
    // A signature that cannot speak for this key fails before the download.
    auto signature = decode_signature(update.signature);
    if (!signature) return std::unexpected(signature.error());
    if (auto signer = check_signer(m_key, *signature); !signer) return signer;

    auto client = http_client_builder()
                      .connect_timeout(kHttpCallerTimeout)
                      .stall_limit(kStallBytesPerSecond, kStallPeriod)
                      .body_limit(kPackageLimit)
                      .address_rule(update_address_rule)
                      .build();
    if (!client) return std::unexpected(client.error());
    auto response = client->get(update.url);
    if (!response) return std::unexpected(response.error());
    if (!response->success()) return std::unexpected(fmt::format("下载更新包时对方返回 {}", response->status_text()));
    const std::optional<std::uint64_t> total = response->content_length();
    if (total && *total > kPackageLimit) return std::unexpected(std::string("更新包超过了 512 MiB 的上限"));

    auto package = PackageFile::create_beside(m_program_file);
    if (!package) return std::unexpected(package.error());
    for (;;) {
        auto chunk = response->next_chunk();
        if (!chunk) return std::unexpected(fmt::format("下载中断：{}", chunk.error()));
        if (!*chunk) break;
        if (on_chunk) on_chunk((*chunk)->size(), total);
        if (auto stored = package->append(**chunk); !stored) return stored;
    }
    if (auto checked = package->check_stored(
            [&](std::span<const std::uint8_t> data) { return verify_signature(m_key, *signature, data); });
        !checked)
        return checked;
    return package->install_update(m_program_file);
}

}  // namespace quillet
