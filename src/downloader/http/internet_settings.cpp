/*
 * Learns the desktop's HTTP proxy by running the gsettings tool and turning its printed listing
 * into InternetSettingsValues. The reader finds the program on PATH, runs it under a time and an
 * output bound, and passes the captured text to the parser, which works on text alone. The parser
 * collects mode, host and port line by line and joins host and port only at the end, so the order
 * of lines does not matter. Nothing is kept between calls. A nullopt result means there was no
 * usable answer, while a result with absent fields means the settings answered but hold no such
 * value.
 */
#include "downloader/http/internet_settings.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "lib/core/child_process.hpp"

namespace quillet {

namespace {

constexpr std::string_view kProxySchema = "org.gnome.system.proxy";
constexpr std::string_view kHttpSchema = "org.gnome.system.proxy.http";
constexpr std::chrono::milliseconds kAnswerLimit = std::chrono::seconds(2);
constexpr std::size_t kListingLimit = 64 * 1024;

// Surrogates and values above 0x10FFFF become U+FFFD, so each call appends well-formed UTF-8. For
// example, 0xE9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Reads a GVariant string literal as gsettings prints it: single or double
// quotes with backslash escapes. Anything else (a number, a list) is not a
// string and gives nullopt.
std::optional<std::string> parse_string_literal(std::string_view text) {
    // A lone quote would otherwise pass as both the opening and the closing one, and `size() - 2`
    // below would wrap around.
    if (text.size() < 2) return std::nullopt;
    char quote = text.front();
    if ((quote != '\'' && quote != '"') || text.back() != quote) return std::nullopt;
    std::string_view body = text.substr(1, text.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash with nothing after it means the final quote was itself escaped, so the
        // literal was never closed.
        if (++i >= body.size()) return std::nullopt;
        char e = body[i];
        switch (e) {
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case 'u':
            case 'U': {
                std::size_t digits = e == 'u' ? 4 : 8;
                // `i` stands on the letter here, so the digits begin at `i + 1`; since `i` is
                // below the size, the subtraction cannot wrap.
                if (body.size() - (i + 1) < digits) return std::nullopt;
                std::uint32_t cp = 0;
                auto hex = body.substr(i + 1, digits);
                auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), cp, 16);
                // from_chars stops quietly at the first character that is not a hex digit, so
                // `end` must be checked too: "00g1" would otherwise pass as 0.
                if (ec != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
                append_utf8(out, cp);
                // Leaves `i` on the last digit; the loop's own increment then steps past it.
                i += digits;
                break;
            }
            // Covers the escaped backslash and both quotes, which stand for themselves.
            default:
                out += e;
                break;
        }
    }
    return out;
}

// Returns the first executable regular file called `name`, in PATH order, or in three usual
// folders when PATH is unset. Empty entries, which a shell would take as the current folder, are
// skipped.
std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (dir.empty()) continue;
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        std::error_code ec;
        // With the error_code overload, a folder that cannot be examined counts as no match
        // instead of throwing and ending the search.
        if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace

// Each line is split at its first two spaces only, so "org.gnome.system.proxy.http port 8080"
// gives schema, key and value, and a value may itself contain spaces. Lines with fewer than two
// spaces are skipped.
std::optional<InternetSettingsValues> parse_gsettings_proxy_listing(std::string_view listing) {
    bool schema_seen = false;
    InternetSettingsValues values;
    std::optional<std::string> host;
    std::optional<std::string> port;
    while (!listing.empty()) {
        auto newline = listing.find('\n');
        std::string_view line = listing.substr(0, newline);
        listing = newline == std::string_view::npos ? std::string_view() : listing.substr(newline + 1);
        auto first = line.find(' ');
        if (first == std::string_view::npos) continue;
        auto second = line.find(' ', first + 1);
        if (second == std::string_view::npos) continue;
        std::string_view schema = line.substr(0, first);
        std::string_view key = line.substr(first + 1, second - first - 1);
        std::string_view value = line.substr(second + 1);
        if (schema == kProxySchema) {
            // Schemas are compared whole, so lines of the http child schema alone do not count as
            // an answer.
            schema_seen = true;
            if (key == "mode") {
                // A value that is no string literal parses to nullopt, which compares unequal to
                // "manual". proxy_enable is thus either 1 or absent, never 0.
                if (parse_string_literal(value) == "manual") values.proxy_enable = 1;
            }
        } else if (schema == kHttpSchema) {
            if (key == "host") host = parse_string_literal(value);
            if (key == "port") {
                int number = 0;
                auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
                // The number serves only as a check that the whole value is an integer; the text
                // is kept as printed.
                if (ec == std::errc() && end == value.data() + value.size()) port = std::string(value);
            }
        }
    }
    if (!schema_seen) return std::nullopt;
    if (host && !host->empty()) {
        // An IPv6 literal needs brackets before a port can follow it.
        std::string shown = host->find(':') != std::string::npos && host->front() != '[' ? "[" + *host + "]" : *host;
        // Set whatever the mode is, so a caller must look at proxy_enable as well. Host '::1' with
        // port 8080 gives "[::1]:8080"; without a port, the host stands alone.
        values.proxy_server = port ? shown + ":" + *port : shown;
    }
    return values;
}

std::optional<InternetSettingsValues> read_desktop_internet_settings() {
    auto program = find_on_path("gsettings");
    if (!program) return std::nullopt;
    // A listing of one schema is a few lines; a child that says more, or
    // takes too long, is not the desktop's gsettings answering.
    auto run = run_and_capture(*program, {"list-recursively", std::string(kProxySchema)},
                               CaptureLimits{.time = kAnswerLimit, .output = kListingLimit});
    // Output of a run that failed is not parsed, even if some lines arrived.
    if (!run || run->exit_code != 0) return std::nullopt;
    return parse_gsettings_proxy_listing(run->out);
}

}  // namespace quillet
