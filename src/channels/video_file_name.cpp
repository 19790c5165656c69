#include "channels/video_file_name.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "lib/core/text.hpp"

namespace quillet {

namespace {

constexpr std::size_t kTitleScalars = 80;
// A file name holds 255 bytes. The longest name built on a base is
// "{base}-{13-digit milliseconds}.part", and a reserved device name adds a
// leading "_" to the base.
constexpr std::size_t kNameBytes = 255;
constexpr std::size_t kBaseBytes = kNameBytes - std::string_view("-1234567890123.part").size() - 1;
constexpr int kNumberedNames = 1000;
constexpr std::string_view kFallbackTitle = "视频号视频";

// The bidirectional and zero-width format characters count as control
// characters too: they could make a name display reversed or hide a part.
bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200D) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool is_forbidden(char32_t c) {
    static constexpr std::u32string_view forbidden = U"\\/:*?\"<>|";
    return forbidden.find(c) != std::u32string_view::npos;
}

// Forbidden characters become "_"; control characters and white space
// collapse into single spaces, never at the start.
std::string clean_characters(std::string_view title) {
    std::u32string out;
    for (char32_t c : to_scalars(title)) {
        if (is_control(c) || is_white_space(c)) {
            if (!out.empty() && out.back() != U' ') out.push_back(U' ');
        } else if (is_forbidden(c)) {
            out.push_back(U'_');
        } else {
            out.push_back(c);
        }
    }
    return from_scalars(out);
}

std::string trim_spaces_and_dots(std::string_view text) {
    std::string trimmed = trim_white_space(text);
    std::string_view inner(trimmed);
    while (inner.starts_with('.')) inner.remove_prefix(1);
    while (inner.ends_with('.')) inner.remove_suffix(1);
    return trim_white_space(inner);
}

// The longest start of the UTF-8 `text` within `limit` bytes that ends
// between two characters.
std::string_view cut_to_bytes(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

bool is_reserved_device(std::string_view name) {
    const std::string upper = to_upper_full(name);
    const std::string_view stem = std::string_view(upper).substr(0, upper.find('.'));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

std::string base_name(std::string_view title) {
    const std::string cut = truncate_scalars(trim_spaces_and_dots(clean_characters(title)), kTitleScalars);
    std::string name = trim_spaces_and_dots(cut_to_bytes(cut, kBaseBytes));
    if (name.empty()) name = kFallbackTitle;
    if (is_reserved_device(name)) name.insert(0, "_");
    return name;
}

// A name held by anything, a symbolic link that leads nowhere included,
// counts as taken, so that the download never writes through one.
bool name_free(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0;
}

// The video's name is free only while its partial file's name is too.
bool names_free(const std::filesystem::path& video) {
    return name_free(video) && name_free(std::filesystem::path(video).replace_extension("part"));
}

}  // namespace

std::filesystem::path unique_video_path(const std::filesystem::path& save_folder, std::string_view title) {
    const std::string base = base_name(title);
    for (int i = 0; i < kNumberedNames; ++i) {
        std::filesystem::path candidate =
            save_folder / (i == 0 ? fmt::format("{}.mp4", base) : fmt::format("{} ({}).mp4", base, i));
        if (names_free(candidate)) return candidate;
    }
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return save_folder / fmt::format("{}-{}.mp4", base, millis);
}

}  // namespace quillet
