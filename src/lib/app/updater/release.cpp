/*
 * Turns the JSON text of a release description into a Release and compares its version with the
 * running one. Parsing stops at the first member that is missing or of the wrong type and returns
 * a message for it. The form of the address and of the signature is not examined here; the updater
 * does that when it fetches and verifies the package.
 */
#include "lib/app/updater/release.hpp"

#include <fmt/core.h>

#include <optional>

#include "lib/core/json.hpp"

namespace quillet {
namespace {

// A text member that may be left out (or be null); another type fails.
std::expected<std::string, std::string> optional_text(const Json& object, const char* key) {
    // Absent and null both become an empty string, so callers cannot tell them apart.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::unexpected(fmt::format("更新说明的 \"{}\" 不是文字", key));
    return it->get<std::string>();
}

// The package's address and signature, both required texts.
std::expected<void, std::string> take_package(const Json& entry, std::string_view where, Release& release) {
    auto url = entry.find("url");
    auto signature = entry.find("signature");
    // The type test must come before get_ref, which throws on a value of another type.
    if (url == entry.end() || !url->is_string() || url->get_ref<const std::string&>().empty() ||
        signature == entry.end() || !signature->is_string())
        return std::unexpected(fmt::format("更新说明{}没有更新包的地址和签名", where));
    release.url = url->get<std::string>();
    release.signature = signature->get<std::string>();
    return {};
}

}  // namespace

std::expected<Release, std::string> parse_release(std::string_view text) {
    std::optional<Json> description = parse_json(text);
    if (!description || !description->is_object()) return std::unexpected(std::string("更新说明不是 JSON 对象"));

    Release release;
    auto version = description->find("version");
    if (version == description->end() || !version->is_string())
        return std::unexpected(std::string("更新说明里没有版本号"));
    release.version = version->get<std::string>();
    auto parsed = parse_semver(release.version);
    if (!parsed) return std::unexpected(fmt::format("更新说明的版本号不对：{}", parsed.error()));
    release.parsed_version = std::move(*parsed);

    auto notes = optional_text(*description, "notes");
    if (!notes) return std::unexpected(notes.error());
    release.notes = std::move(*notes);
    auto pub_date = optional_text(*description, "pub_date");
    if (!pub_date) return std::unexpected(pub_date.error());
    release.pub_date = std::move(*pub_date);

    auto platforms = description->find("platforms");
    // Without "platforms" the description itself serves as the package entry.
    if (platforms == description->end()) {
        if (auto taken = take_package(*description, "", release); !taken) return std::unexpected(taken.error());
        return release;
    }
    if (!platforms->is_object()) return std::unexpected(std::string("更新说明的 \"platforms\" 不是对象"));
    // The first key present decides, even when its entry is bad: a broken "linux-x86_64-bin" fails
    // the parse and does not fall back to "linux-x86_64".
    for (std::string_view key : kPlatformKeys) {
        auto entry = platforms->find(key);
        if (entry == platforms->end()) continue;
        if (!entry->is_object()) return std::unexpected(fmt::format("更新说明的 {} 不是对象", key));
        if (auto taken = take_package(*entry, fmt::format("的 {} ", key), release); !taken)
            return std::unexpected(taken.error());
        return release;
    }
    return std::unexpected(fmt::format("没有适合 {} 的更新包", kPlatformKeys.back()));
}

// Equal precedence is not newer, so a server that announces the running version triggers no
// install.
bool is_newer(const Release& release, const SemVer& running) {
    return semver_precedence(release.parsed_version, running) > 0;
}

}  // namespace quillet
