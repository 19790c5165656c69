/*
 * Encodes and decodes form-style queries and rewrites the query of a URL through libcurl's URL
 * parser. form_encode and form_decode work on text alone, while url_query and url_with_query first
 * go through parse_url and hand the parser's error text back on failure. url_with_query takes the
 * URL apart, encodes the new pairs with form_encode and joins the pieces again. No state outlives
 * a call.
 */
#include "channels/form_query.hpp"

#include <curl/curl.h>

#include <memory>

#include "lib/core/text.hpp"

namespace quillet {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Owns text that curl_url_get allocates. Keep it a plain local, since a copy would free the same
// text twice.
struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

// Any scheme parses, as long as the address is absolute.
std::expected<UrlHandle, std::string> parse_url(std::string_view text) {
    UrlHandle url(curl_url());
    if (!url) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
    // libcurl wants a terminated string, which a view does not promise.
    const std::string copy(text);
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
        return std::unexpected(std::string(curl_url_strerror(rc)));
    return url;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// An escape needs two hex digits after the "%"; otherwise the "%" stays as it is, so "100%" and
// "%zz" come out unchanged.
std::string form_decode_part(std::string_view part) {
    std::string bytes;
    bytes.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < part.size() && hex_value(part[i + 1]) >= 0 && hex_value(part[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(part[i + 1]) * 16 + hex_value(part[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // UTF-8 is repaired only once the whole part is decoded, because one character may span
    // several escapes: "%C3%A9" is two bytes but a single "é".
    return to_valid_utf8(bytes);
}

}  // namespace

std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Unsigned, so that bytes from 0x80 up still give table indexes of 0 to 15: 0xE9 splits
        // into 14 and 9 and is written "%E9".
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

std::vector<QueryPair> form_decode(std::string_view query) {
    std::vector<QueryPair> pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        // Only the first "=" splits, so "a=b=c" has the name "a" and the value "b=c".
        const auto eq = piece.find('=');
        pairs.push_back({form_decode_part(piece.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : form_decode_part(piece.substr(eq + 1))});
    }
    return pairs;
}

std::expected<std::string, std::string> url_query(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return std::unexpected(parsed.error());
    CurlText query;
    const CURLUcode rc = curl_url_get(parsed->get(), CURLUPART_QUERY, &query.text, 0);
    if (rc == CURLUE_NO_QUERY) return std::string();
    if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
    return std::string(query.text);
}

std::expected<std::string, std::string> url_with_query(std::string_view url, const std::vector<QueryPair>& pairs) {
    auto parsed = parse_url(url);
    if (!parsed) return std::unexpected(parsed.error());
    // The query is put together here: the parser would write its escapes
    // in lower case.
    auto part = [&parsed](CURLUPart which) -> std::expected<std::string, std::string> {
        CurlText text;
        const CURLUcode rc = curl_url_get(parsed->get(), which, &text.text, 0);
        if (rc == CURLUE_NO_QUERY || rc == CURLUE_NO_FRAGMENT) return std::string();
        if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
        return std::string(text.text);
    };
    // Both parts must be read before they are cleared below. They go into the result without being
    // decoded or encoded again.
    auto query = part(CURLUPART_QUERY);
    auto fragment = part(CURLUPART_FRAGMENT);
    if (!query) return query;
    if (!fragment) return fragment;
    // With these two cleared, CURLUPART_URL yields just what stands before the "?"; otherwise the
    // old query would appear twice.
    curl_url_set(parsed->get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(parsed->get(), CURLUPART_FRAGMENT, nullptr, 0);
    auto base = part(CURLUPART_URL);
    if (!base) return base;
    for (const QueryPair& pair : pairs) {
        if (!query->empty()) *query += '&';
        *query += form_encode(pair.name) + "=" + form_encode(pair.value);
    }
    // The fragment has to follow the query: "/p?a=1#f" with the pair b, "x y" becomes
    // "/p?a=1&b=x+y#f".
    std::string out = std::move(*base);
    if (!query->empty()) out += "?" + *query;
    if (!fragment->empty()) out += "#" + *fragment;
    return out;
}

}  // namespace quillet
