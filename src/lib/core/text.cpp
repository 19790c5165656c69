/*
 * Decodes, trims, cuts and re-cases UTF-8 text. The decoding helpers walk their input with
 * next_scalar, whose returned offset lies past the sequence just read, so their loops move on even
 * over bad bytes. A negative scalar marks an ill-formed sequence, and each caller decides what
 * that means: a replacement, a refusal, or simply something that is not white space. Full case
 * mapping goes through an ICU string instead, and the ASCII helpers work byte by byte.
 */
#include "lib/core/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace quillet {
namespace {

// U+FFFD takes three bytes in UTF-8, so replacing a single bad byte makes the text two bytes
// longer.
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// One step of UTF-8 decoding: the scalar value (negative for an ill-formed
// sequence) and the offset after it. ICU skips the maximal ill-formed subpart,
// which is what U+FFFD substitution practice expects.
struct Step {
    UChar32 c;
    std::size_t next;
};

// The offset i must be below s.size(), because U8_NEXT reads the byte there before it looks at the
// length.
Step next_scalar(std::string_view s, std::size_t i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto len = static_cast<int32_t>(s.size());
    auto pos = static_cast<int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(p, pos, len, c);
    return {c, static_cast<std::size_t>(pos)};
}

enum class Case { Lower, Upper };

// Maps the string as a whole, since a mapping can change the length or depend on its neighbours: a
// capital sigma becomes "ς" at the end of a word and "σ" elsewhere. The root locale keeps the
// result independent of the user's language.
std::string map_case(std::string_view text, Case to) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (to == Case::Lower)
        u.toLower(icu::Locale::getRoot());
    else
        u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

bool is_white_space(char32_t c) {
    return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::u32string to_scalars(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, next] = next_scalar(text, i);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
        i = next;
    }
    return out;
}

std::string from_scalars(std::u32string_view scalars) {
    std::string out;
    for (char32_t c : scalars) {
        // U8_APPEND_UNSAFE checks nothing, so surrogates and values past U+10FFFF must be replaced
        // first or the output would be ill-formed.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = U'\uFFFD';
        std::uint8_t bytes[U8_MAX_LENGTH];
        int32_t length = 0;
        U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(c));
        out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    }
    return out;
}

std::string to_lower_full(std::string_view text) { return map_case(text, Case::Lower); }

std::string to_upper_full(std::string_view text) { return map_case(text, Case::Upper); }

std::string trim_white_space(std::string_view text) {
    // Starting at text.size() means that nothing to keep has been found yet. For " a b " begin
    // becomes 1 and end 4, which keeps "a b"; for blank text end stays 0 and the result is empty.
    // Ill-formed bytes count as content and are kept unchanged.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, next] = next_scalar(text, i);
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) {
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
    // An ill-formed sequence uses up one of the allowed scalars, just as a character does.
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

// Each step consumes at least one byte, so a limit of bytes.size() scalars cannot cut anything
// off.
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

// The result points into the caller's text and is valid only as long as that text is.
std::string_view trim_ascii_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace quillet
