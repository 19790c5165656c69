#include "lib/core/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace quillet {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// One step of UTF-8 decoding: the scalar value (negative for an ill-formed
// sequence) and the offset after it. ICU skips the maximal ill-formed subpart,
// which is what U+FFFD substitution practice expects.
struct Step {
    UChar32 c;
    std::size_t next;
};

Step next_scalar(std::string_view s, std::size_t i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto len = static_cast<int32_t>(s.size());
    auto pos = static_cast<int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(p, pos, len, c);
    return {c, static_cast<std::size_t>(pos)};
}

bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

std::string to_lower_full(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string trim_white_space(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, next] = next_scalar(text, i);
        if (!is_white_space(c)) {
            if (begin == text.size()) begin = i;
            end = next;
        }
        i = next;
    }
    if (begin >= end) return {};
    return std::string(text.substr(begin, end - begin));
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto [c, next] = next_scalar(bytes, i);
        if (c < 0) return false;
        i = next;
    }
    return true;
}

std::string truncate_scalars(std::string_view text, std::size_t max_scalars) {
    std::string out;
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size() && count < max_scalars; ++count) {
        const auto [c, next] = next_scalar(text, i);
        if (c < 0)
            out += REPLACEMENT;
        else
            out.append(text.substr(i, next - i));
        i = next;
    }
    return out;
}

std::string to_valid_utf8(std::string_view bytes) { return truncate_scalars(bytes, bytes.size()); }

std::string path_to_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim_ascii_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace quillet
