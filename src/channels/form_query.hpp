#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// One name and value of an application/x-www-form-urlencoded query.
struct QueryPair {
    std::string name;
    std::string value;
    bool operator==(const QueryPair&) const = default;
};

// ASCII letters, digits and "*-._" stay, a space becomes "+", every other
// byte "%" and two upper-case hex digits.
std::string form_encode(std::string_view text);

// The pairs of a query (without its "?"), in order: "+" is a space, percent
// escapes are decoded, invalid UTF-8 becomes U+FFFD; empty pieces between
// "&" are skipped and a piece without "=" has an empty value.
std::vector<QueryPair> form_decode(std::string_view query);

// The raw query of an absolute URL ("" when it has none), or the URL
// parser's error text.
std::expected<std::string, std::string> url_query(std::string_view url);

// An absolute URL with `pairs` appended to its query, or the URL parser's
// error text.
std::expected<std::string, std::string> url_with_query(std::string_view url, const std::vector<QueryPair>& pairs);

}  // namespace quillet
