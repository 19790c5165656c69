/*
 * Checks glob patterns and matches them against whole texts. Both public functions share one
 * reader for bracket sets: the checker uses it to find where a set ends, the matcher also to test
 * a character. The matcher runs the checker first and so works only on well-formed patterns.
 */
#include "config/glob_pattern.hpp"

#include <fmt/core.h>

#include <optional>

namespace quillet {
namespace {

// Matches the set that starts at pattern[pos] == '[' against `c`. Returns the
// position after the closing bracket and whether `c` is in the set, or
// nullopt when the set is not closed.
struct SetMatch {
    std::size_t end;
    bool matched;
};

// For "[!a-c]" and 'b', the range matches, the negation turns that into false, and the end is 6.
std::optional<SetMatch> match_set(std::string_view pattern, std::size_t pos, char c) {
    std::size_t i = pos + 1;
    bool negate = false;
    if (i < pattern.size() && pattern[i] == '!') {
        negate = true;
        ++i;
    }
    bool matched = false;
    // A "]" straight after the opening "[" or "[!" is a member, not the end, so "[]a]" holds "]"
    // and "a".
    bool first = true;
    while (i < pattern.size() && (first || pattern[i] != ']')) {
        first = false;
        char low = pattern[i];
        if (low == '\\' && i + 1 < pattern.size()) low = pattern[++i];
        char high = low;
        // A "-" just before the closing bracket is literal: "[a-]" matches "a" or "-".
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            high = pattern[i + 2];
            i += 2;
        }
        // The unsigned comparison keeps bytes above 127 in order where char is signed.
        if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(low) &&
            static_cast<unsigned char>(c) <= static_cast<unsigned char>(high))
            matched = true;
        ++i;
    }
    if (i >= pattern.size()) return std::nullopt;
    return SetMatch{i + 1, matched != negate};
}

}  // namespace

std::expected<void, std::string> parse_glob(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            if (i + 1 == pattern.size()) return std::unexpected(fmt::format("glob `{}` ends in a backslash", pattern));
            ++i;
        } else if (pattern[i] == '[') {
            // The character passed is a dummy, as only the end of the set matters here. The index
            // stops on the closing bracket because the loop then steps past it.
            auto set = match_set(pattern, i, '\0');
            if (!set) return std::unexpected(fmt::format("glob `{}` has an unclosed `[`", pattern));
            i = set->end - 1;
        }
    }
    return {};
}

bool glob_match(std::string_view pattern, std::string_view text) {
    if (!parse_glob(pattern)) return false;
    // Iterative matching with one back-tracking point for the latest "*":
    // linear in practice and never recursive.
    std::size_t p = 0, t = 0;
    // Holds the position after the latest "*". On a mismatch the star swallows one more character
    // and matching resumes from there: "a*c" against "abcc" first pairs "c" with index 2, finds
    // text left over, and succeeds from index 3.
    std::optional<std::size_t> star_p;
    std::size_t star_t = 0;
    while (t < text.size()) {
        if (p < pattern.size()) {
            char pc = pattern[p];
            if (pc == '*') {
                star_p = ++p;
                star_t = t;
                continue;
            }
            if (pc == '?') {
                ++p;
                ++t;
                continue;
            }
            if (pc == '[') {
                auto set = match_set(pattern, p, text[t]);
                if (set && set->matched) {
                    p = set->end;
                    ++t;
                    continue;
                }
            } else {
                // The check at the top guarantees a character after the backslash.
                if (pc == '\\') pc = pattern[p + 1];
                if (pc == text[t]) {
                    p += pattern[p] == '\\' ? 2 : 1;
                    ++t;
                    continue;
                }
            }
        }
        if (!star_p) return false;
        p = *star_p;
        t = ++star_t;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace quillet
