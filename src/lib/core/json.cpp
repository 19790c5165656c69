#include "lib/core/json.hpp"

namespace quillet {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the arrays and objects of `text` nest at most `depth_limit` deep and
// the text holds at most `value_limit` values. Brackets inside strings do not
// count, nor does a string followed by ":" (a key). Text that is not JSON may
// pass: the parser refuses it afterwards.
bool shape_within(std::string_view text, std::size_t depth_limit, std::size_t value_limit) {
    std::size_t depth = 0;
    std::size_t values = 0;
    bool in_string = false;
    bool escaped = false;
    bool string_closed = false;  // a string ended and what follows it is not seen yet
    bool in_scalar = false;      // inside a number or a literal
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
                string_closed = true;
            }
            continue;
        }
        if (is_json_space(c)) {
            in_scalar = false;
            continue;
        }
        if (string_closed) {
            string_closed = false;
            if (c != ':' && ++values > value_limit) return false;
        }
        switch (c) {
            case '"':
                in_string = true;
                in_scalar = false;
                break;
            case '[':
            case '{':
                if (++depth > depth_limit || ++values > value_limit) return false;
                in_scalar = false;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                in_scalar = false;
                break;
            case ',':
            case ':':
                in_scalar = false;
                break;
            default:
                if (!in_scalar && ++values > value_limit) return false;
                in_scalar = true;
                break;
        }
    }
    return !string_closed || values < value_limit;
}

}  // namespace

std::optional<Json> parse_json(std::string_view text, std::size_t depth_limit, std::size_t value_limit) {
    if (!shape_within(text, depth_limit, value_limit)) return std::nullopt;
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace quillet
