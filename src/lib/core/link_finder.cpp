/*
 * Finds the first web link in a text by running an ICU regular expression over a UTF-16 copy, then
 * converts the match back to UTF-8 and trims its end. An ICU failure gives the same empty result
 * as a text without a link.
 */
#include "lib/core/link_finder.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>

namespace quillet {
namespace {

// ICU's \s is narrower than Unicode White_Space (it lacks U+0085, for one), so
// the property is named outright.
constexpr const char* LINK_PATTERN = "https?://[^\\p{White_Space}<>\"'，。、；）】]+";
// Stripped one at a time from the end only: a match ending in "/c?!." ends in "/c", while a "?"
// further inside stays.
constexpr std::string_view TRAILING_MARKS = ",.!;?";

}  // namespace

std::optional<std::string> find_link(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(LINK_PATTERN), 0, status));
    if (U_FAILURE(status) || !pattern) return std::nullopt;

    const auto input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
    if (U_FAILURE(status) || !matcher || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;

    const auto found = matcher->group(status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string link;
    found.toUTF8String(link);
    while (!link.empty() && TRAILING_MARKS.find(link.back()) != std::string_view::npos) link.pop_back();
    return link;
}

}  // namespace quillet
