/*
 * Parses version texts strictly and orders the results. Parsing peels off the build metadata, then
 * the pre-release, and reads what remains as three numbers. The ordering relies on rules the
 * parser enforces, namely that identifiers are not empty and numeric pre-release ones have no
 * leading zeros, so it should be given parsed versions.
 */
#include "config/semver.hpp"

#include <fmt/core.h>

#include <charconv>
#include <tuple>

namespace quillet {
namespace {

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// False for empty text, so an empty part is never taken for a number.
bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view what) {
    if (!all_digits(part)) return std::unexpected(fmt::format("{} `{}` is not a number", what, part));
    // A lone "0" passes, while "01" does not.
    if (part.size() > 1 && part.front() == '0')
        return std::unexpected(fmt::format("{} `{}` has a leading zero", what, part));
    std::uint64_t value = 0;
    // Only digits get this far, so what can still fail is a value beyond 64 bits, such as
    // 18446744073709551616.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size())
        return std::unexpected(fmt::format("{} `{}` is too large", what, part));
    return value;
}

// Dot-separated identifiers; numeric ones of a pre-release take no leading zero.
std::expected<void, std::string> check_identifiers(std::string_view list, bool numeric_rule) {
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = list.find('.', start);
        std::string_view id = list.substr(start, dot == std::string_view::npos ? list.size() - start : dot - start);
        // Catches an empty list, "a..b" and a trailing dot: in "rc." the last identifier starts at
        // the end of the text.
        if (id.empty()) return std::unexpected(std::string("empty identifier"));
        for (char c : id)
            if (!is_identifier_char(c)) return std::unexpected(fmt::format("invalid character in `{}`", id));
        // "rc.01" is refused as a pre-release, while "01" is accepted as build metadata.
        if (numeric_rule && all_digits(id) && id.size() > 1 && id.front() == '0')
            return std::unexpected(fmt::format("identifier `{}` has a leading zero", id));
        if (dot == std::string_view::npos) return {};
        start = dot + 1;
    }
}

// One pre-release identifier against another. Numeric ones carry no leading
// zeros, so the longer number is the larger one.
std::weak_ordering identifier_precedence(std::string_view a, std::string_view b) {
    const bool a_number = all_digits(a), b_number = all_digits(b);
    if (a_number && b_number) {
        // Comparing lengths first puts "9" below "10", which text order would reverse, and works
        // for numbers too long for any integer type. Equal lengths then compare correctly as text.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (a_number != b_number) return a_number ? std::weak_ordering::less : std::weak_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::weak_ordering semver_precedence(const SemVer& a, const SemVer& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
    // True orders above false, so the version without a pre-release wins, and two without one are
    // equivalent.
    if (a.pre_release.empty() || b.pre_release.empty()) return a.pre_release.empty() <=> b.pre_release.empty();
    std::string_view left = a.pre_release, right = b.pre_release;
    for (;;) {
        const std::size_t left_dot = left.find('.'), right_dot = right.find('.');
        // When no dot is left, the count is npos and substr takes the whole remainder.
        if (auto c = identifier_precedence(left.substr(0, left_dot), right.substr(0, right_dot)); c != 0) return c;
        const bool left_more = left_dot != std::string_view::npos, right_more = right_dot != std::string_view::npos;
        // All shared identifiers were equal, so the side with more left is higher: "rc" is below
        // "rc.1".
        if (!left_more || !right_more) return left_more <=> right_more;
        left.remove_prefix(left_dot + 1);
        right.remove_prefix(right_dot + 1);
    }
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    auto fail = [&](const std::string& why) {
        return std::unexpected(fmt::format("invalid version `{}`: {}", text, why));
    };
    SemVer version;
    std::string_view rest = text;
    // The build part goes first because it may contain a hyphen: "1.2.3-rc.1+b-7" yields build
    // "b-7", then pre-release "rc.1", then "1.2.3". Searching for the hyphen first would misread
    // "1.2.3+b-7".
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = std::string(rest.substr(plus + 1));
        if (auto ok = check_identifiers(version.build, false); !ok) return fail(ok.error());
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(rest.substr(dash + 1));
        if (auto ok = check_identifiers(version.pre_release, true); !ok) return fail(ok.error());
        rest = rest.substr(0, dash);
    }
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    const char* names[] = {"major", "minor", "patch"};
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = rest.find('.');
        bool last = i == 2;
        if (last != (dot == std::string_view::npos)) return fail("expected three numbers");
        auto number = parse_number(last ? rest : rest.substr(0, dot), names[i]);
        if (!number) return fail(number.error());
        *fields[i] = *number;
        if (!last) rest = rest.substr(dot + 1);
    }
    return version;
}

}  // namespace quillet
