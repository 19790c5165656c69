#include "downloader/sites.hpp"

#include "lib/text.hpp"

namespace quillet {
namespace {

constexpr std::size_t FAILURE_TEXT_LIMIT = 120;

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

bool is_youtube_link(std::string_view link) {
    const auto lower = to_lower_full(link);
    return contains(lower, SITE_NAMES[0].pattern) || contains(lower, SITE_NAMES[1].pattern);
}

bool is_channels_link(std::string_view link) {
    const auto lower = to_lower_full(link);
    return contains(lower, "weixin.qq.com/sph") || contains(lower, "channels.weixin.qq.com");
}

std::string site_name(std::string_view link) {
    const auto lower = to_lower_full(link);
    for (const auto& row : SITE_NAMES)
        if (contains(lower, row.pattern)) return std::string(row.display_name);
    return std::string(UNKNOWN_SITE_NAME);
}

bool mentions_js_runtime(std::string_view failure) {
    const auto lower = to_lower_full(failure);
    return contains(lower, "js runtime") || contains(lower, "deno") || contains(lower, "javascript");
}

std::string friendly_error(std::string_view failure) {
    const auto lower = to_lower_full(failure);
    for (const auto& row : FRIENDLY_ERRORS)
        if (contains(lower, to_lower_full(row.pattern))) return std::string(row.message);
    auto head = truncate_scalars(failure, FAILURE_TEXT_LIMIT);
    if (head.empty()) return std::string(EMPTY_FAILURE_MESSAGE);
    return head;
}

}  // namespace quillet
