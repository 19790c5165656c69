/*
 * Sorts links by site and turns failure texts into messages for the user, by substring searches
 * over the tables in the header. The public functions lower-case their input once and pass it to
 * the helpers, which rely on that and do not fold case themselves.
 */
#include "downloader/sites.hpp"

#include "lib/core/text.hpp"

namespace quillet {
namespace {

// Counted in Unicode scalar values, not bytes, so a cut never splits a UTF-8 sequence.
constexpr std::size_t FAILURE_TEXT_LIMIT = 120;

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// The three tests on a link that is lower-cased already.
bool youtube_in(std::string_view lower) {
    // Tied to the table's order: the first two rows of SITE_NAMES must stay the YouTube domains.
    return contains(lower, SITE_NAMES[0].pattern) || contains(lower, SITE_NAMES[1].pattern);
}

// Narrower than the weixin.qq.com row of SITE_NAMES: a link to another page there gets that row's
// display name but is not a channels link.
bool channels_in(std::string_view lower) {
    return contains(lower, "weixin.qq.com/sph") || contains(lower, "channels.weixin.qq.com");
}

std::string site_name_in(std::string_view lower) {
    for (const auto& row : SITE_NAMES)
        if (contains(lower, row.pattern)) return std::string(row.display_name);
    return std::string(UNKNOWN_SITE_NAME);
}

}  // namespace

LinkKind classify_link(std::string_view link) {
    const auto lower = to_lower_full(link);
    return LinkKind{site_name_in(lower), youtube_in(lower), channels_in(lower)};
}

bool is_youtube_link(std::string_view link) { return youtube_in(to_lower_full(link)); }

bool is_channels_link(std::string_view link) { return channels_in(to_lower_full(link)); }

std::string site_name(std::string_view link) { return site_name_in(to_lower_full(link)); }

bool mentions_js_runtime(std::string_view failure) {
    const auto lower = to_lower_full(failure);
    return contains(lower, "js runtime") || contains(lower, "deno") || contains(lower, "javascript");
}

// Patterns are lower-cased too, since the rows contain capitals. The first row in table order
// wins, not the earliest match in the text: a failure with both "DRM" and "HTTP Error 403" gets
// the 403 message.
std::string friendly_error(std::string_view failure) {
    const auto lower = to_lower_full(failure);
    for (const auto& row : FRIENDLY_ERRORS)
        if (contains(lower, to_lower_full(row.pattern))) return std::string(row.message);
    // Cut from the original text, not from `lower`, so the user sees its own capitals.
    auto head = truncate_scalars(failure, FAILURE_TEXT_LIMIT);
    if (head.empty()) return std::string(EMPTY_FAILURE_MESSAGE);
    return head;
}

}  // namespace quillet
