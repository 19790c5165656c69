#include "downloader/ytdlp_runner.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>
#include <utility>

#include "lib/core/app_folders.hpp"
#include "lib/core/runtime.hpp"
#include "lib/core/text.hpp"

namespace quillet {

namespace {

constexpr std::string_view PROGRESS_PREFIX = "__P__";
constexpr std::string_view FILE_PREFIX = "__FILE__";
constexpr std::string_view ERROR_PREFIX = "ERROR:";
constexpr std::string_view DESTINATION_MARK = "[download] Destination:";
constexpr std::string_view DESTINATION_WORD = "Destination:";
constexpr std::string_view ALREADY_MARK = "has already been downloaded";
constexpr std::string_view ALREADY_CUT = " has already been downloaded";
constexpr std::string_view DOWNLOADING_TEXT = "正在下载";
// How long a wait for output lasts before the cancel flag and the child's
// exit are looked at again.
constexpr std::chrono::milliseconds OUTPUT_WAIT{200};
// How long after yt-dlp's exit its output is still read: a program it
// started may hold the streams open far longer.
constexpr std::chrono::seconds AFTER_EXIT_GRACE{2};
// Only the first error line of standard error is used; a few more are kept
// for nothing, a flood of them not at all.
constexpr std::size_t MAX_ERROR_LINES = 100;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Roughly the decimal exponent of a number text that is known to be valid:
// positive for large magnitudes, zero or less for small ones.
long decimal_magnitude(std::string_view body) {
    std::size_t exponent_at = body.find_first_of("eE");
    std::string_view mantissa = body.substr(0, exponent_at);
    long magnitude = 0;
    std::size_t point = mantissa.find('.');
    std::string_view whole = mantissa.substr(0, point);
    std::size_t first = whole.find_first_not_of('0');
    if (first != std::string_view::npos) {
        magnitude = static_cast<long>(whole.size() - first);
    } else if (point != std::string_view::npos) {
        std::string_view fraction = mantissa.substr(point + 1);
        std::size_t nonzero = fraction.find_first_not_of('0');
        magnitude = nonzero == std::string_view::npos ? -1000000 : -static_cast<long>(nonzero);
    }
    if (exponent_at != std::string_view::npos) {
        std::string_view digits = body.substr(exponent_at + 1);
        bool minus = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
        long exponent = 0;
        for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 100000000L);
        magnitude += minus ? -exponent : exponent;
    }
    return magnitude;
}

// A decimal floating-point number: optional sign, digits with an optional
// fraction, an optional exponent, or one of the words inf, infinity and nan.
// Hexadecimal forms and surrounding blanks are refused.
std::optional<double> parse_decimal(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (ascii_iequals(body, "nan")) return std::nan("");
    if (!is_ascii_digit(body.front()) && body.front() != '.') return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (end != body.data() + body.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // from_chars leaves the value alone when it overflows or underflows;
        // a number that large is infinite, one that small is zero.
        value = decimal_magnitude(body) > 0 ? HUGE_VAL : 0.0;
    } else if (error != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Trims Unicode white space. Progress fields are short ASCII, so the common
// case is answered without decoding the text.
std::string trim_text(std::string_view text) {
    text = trim_ascii_space(text);
    if (text.empty()) return {};
    auto plain = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
    if (plain(text.front()) && plain(text.back())) return std::string(text);
    return trim_white_space(text);
}

Json number_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// The fields of a progress line: the text between the "|" separators. Only
// the first six are ever looked at.
struct ProgressFields {
    explicit ProgressFields(std::string_view text) {
        while (count < values.size()) {
            std::size_t bar = text.find('|');
            values[count++] = text.substr(0, bar);
            if (bar == std::string_view::npos) break;
            text.remove_prefix(bar + 1);
        }
    }
    // The field's number, 0 when it is missing or not a number.
    double number(std::size_t index) const {
        if (index >= count) return 0;
        return parse_decimal(trim_text(values[index])).value_or(0);
    }
    std::array<std::string_view, 6> values;
    std::size_t count = 0;
};

// The last component of a path with "/" as separator, ignoring empty and "."
// components; the text itself when that is missing or a parent-folder step.
std::string file_name_of(const std::string& text) {
    std::string_view rest = text;
    std::string_view last;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (!part.empty() && part != ".") last = part;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (last.empty() || last == "..") return text;
    return std::string(last);
}

struct RunState {
    std::string final_path;
    std::string display_name;
    std::string error_text;
    // The payload of progress lines, kept between lines so that a line only
    // changes its numbers: building a fresh object per line costs more than
    // reading the line, and yt-dlp can print many lines a second.
    Json progress_payload = Json{{"phase", "download"}, {"text", DOWNLOADING_TEXT}};
};

void handle_line(std::string_view line, RunState& state, const ProgressSink& progress) {
    if (line.starts_with(PROGRESS_PREFIX)) {
        const ProgressFields fields(line.substr(PROGRESS_PREFIX.size()));
        Json& payload = state.progress_payload;
        payload["eta"] = number_or_null(fields.number(5));
        payload["percent"] = number_or_null(parse_percent(fields.values[0]));
        payload["speed"] = number_or_null(fields.number(4));
        progress(payload);
        return;
    }
    if (line.starts_with(FILE_PREFIX)) {
        state.final_path = trim_text(line.substr(FILE_PREFIX.size()));
        return;
    }
    if (line.find(DESTINATION_MARK) != std::string_view::npos) {
        std::size_t start = line.find(DESTINATION_WORD) + DESTINATION_WORD.size();
        std::size_t next = line.find(DESTINATION_WORD, start);
        std::string target = trim_white_space(line.substr(start, next == std::string_view::npos ? next : next - start));
        state.display_name = file_name_of(target);
        state.progress_payload["text"] =
            state.display_name.empty() ? std::string(DOWNLOADING_TEXT) : state.display_name;
        progress(Json{{"phase", "download"}, {"percent", 0}, {"text", state.display_name}});
        return;
    }
    if (line.find(ALREADY_MARK) != std::string_view::npos) {
        std::string_view rest = line;
        if (std::size_t bracket = rest.rfind("] "); bracket != std::string_view::npos) rest.remove_prefix(bracket + 2);
        rest = rest.substr(0, rest.find(ALREADY_CUT));
        state.final_path = trim_white_space(rest);
        return;
    }
    if (line.starts_with(ERROR_PREFIX)) {
        state.error_text = trim_white_space(line.substr(ERROR_PREFIX.size()));
    }
}

// Reads yt-dlp's output into `state` until yt-dlp has exited and its output
// has ended, or for a short grace after the exit; the result is the moment
// of the exit. Output and the cancel flag are waited for together, so a
// cancel ends a silent yt-dlp too: its group is killed and the run fails
// with the cancel text. The exit is seen without reaping, so a cancel in
// the grace still reaches the group.
std::expected<std::chrono::steady_clock::time_point, std::string> follow_output(ChildProcess& child,
                                                                                LineReader out_reader, RunState& state,
                                                                                const ProgressSink& progress,
                                                                                const CancelFlag& cancel) {
    const auto cancelled = [&child]() -> std::expected<std::chrono::steady_clock::time_point, std::string> {
        if (child.kill_group()) (void)child.wait();
        return std::unexpected(std::string(YTDLP_CANCELLED_TEXT));
    };
    bool interpreting = true;
    bool output_open = true;
    std::optional<std::chrono::steady_clock::time_point> exited_at;
    auto last_look = std::chrono::steady_clock::now();
    const auto look = [&]() -> std::expected<void, std::string> {
        last_look = std::chrono::steady_clock::now();
        auto exited = child.exited_within(std::chrono::milliseconds(0));
        if (!exited) return std::unexpected(exited.error());
        if (*exited) exited_at = last_look;
        return {};
    };
    std::string line;
    while (output_open || !exited_at) {
        if (cancel->load()) return cancelled();
        if (exited_at && std::chrono::steady_clock::now() - *exited_at >= AFTER_EXIT_GRACE) break;
        if (!output_open) {
            auto exited = child.exited_within(OUTPUT_WAIT);
            if (!exited) return std::unexpected(exited.error());
            if (*exited) exited_at = std::chrono::steady_clock::now();
            continue;
        }
        // After a read failure the rest is read unseen, so yt-dlp never
        // blocks on a full pipe.
        const LineRead read = interpreting ? out_reader.read_line(line, OUTPUT_WAIT) : out_reader.discard(OUTPUT_WAIT);
        if (read == LineRead::Line) {
            if (cancel->load()) return cancelled();
            handle_line(line, state, progress);
        } else if (read == LineRead::End) {
            output_open = false;
        } else if (read == LineRead::Failed) {
            interpreting = false;
        }
        if (!exited_at && (read != LineRead::Line || std::chrono::steady_clock::now() - last_look >= OUTPUT_WAIT)) {
            if (auto looked = look(); !looked) return std::unexpected(looked.error());
        }
    }
    return *exited_at;
}

bool is_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// The save folder joined with the output template. yt-dlp reads every "%"
// of the whole text, so those of the folder part are doubled to stand for
// themselves.
std::string output_template(const std::filesystem::path& save_folder) {
    const std::string joined = (save_folder / YTDLP_OUTPUT_TEMPLATE).string();
    const std::string_view folder = std::string_view(joined).substr(0, joined.size() - YTDLP_OUTPUT_TEMPLATE.size());
    std::string escaped;
    escaped.reserve(joined.size() + 8);
    for (char c : folder) {
        escaped += c;
        if (c == '%') escaped += '%';
    }
    escaped += YTDLP_OUTPUT_TEMPLATE;
    return escaped;
}

}  // namespace

double parse_percent(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (char c : text) {
        if (c != '%') kept.push_back(c);
    }
    return parse_decimal(trim_text(kept)).value_or(0);
}

std::vector<std::string> ytdlp_arguments(std::string_view link, const std::filesystem::path& save_folder,
                                         const std::filesystem::path& tools, const std::filesystem::path* deno) {
    std::vector<std::string> args{
        "--newline",
        "--no-color",
        "--no-playlist",
        "--encoding",
        "utf-8",
        "--ffmpeg-location",
        tools.string(),
        "--progress",
        "--progress-template",
        std::string(YTDLP_PROGRESS_TEMPLATE),
        "--print",
        "after_move:__FILE__%(filepath)s",
        "-o",
        output_template(save_folder),
    };
    if (deno != nullptr) {
        args.emplace_back("--js-runtimes");
        args.push_back(fmt::format("deno:{}", deno->string()));
    }
    args.emplace_back("--");
    args.emplace_back(link);
    return args;
}

void read_ytdlp_errors(LineReader reader, ErrorList errors, OneShotSender<bool> finished) {
    std::string line;
    while (reader.read_line(line) == LineRead::Line) {
        if (!line.starts_with(ERROR_PREFIX)) continue;
        std::string rest = trim_white_space(std::string_view(line).substr(ERROR_PREFIX.size()));
        errors->with([&](std::vector<std::string>& list) {
            if (list.size() < MAX_ERROR_LINES) list.push_back(std::move(rest));
        });
    }
    finished.send(true);
    // Interpretation ends here, but the pipe stays read to its end: closing
    // it early would break yt-dlp's next write to standard error.
    reader.drain();
}

std::expected<std::string, std::string> run_ytdlp(std::string_view link, const std::filesystem::path& save_folder,
                                                  const ProgressSink& progress, const CancelFlag& cancel) {
    const std::filesystem::path tools = tools_dir();
    const std::filesystem::path program = tools / "yt-dlp";
    if (!is_file(program)) return std::unexpected(std::string(YTDLP_MISSING_TEXT));

    std::error_code ignored;
    std::filesystem::create_directories(save_folder, ignored);

    const std::filesystem::path deno = tools / "deno";
    const bool has_deno = is_file(deno);
    SpawnOptions options{ChildStdin::Inherit, ChildOutput::Pipe, ChildOutput::Pipe};
    // yt-dlp then writes UTF-8 whatever the user's locale.
    options.environment = {{"PYTHONIOENCODING", "utf-8"}};
    auto child =
        ChildProcess::spawn(program, ytdlp_arguments(link, save_folder, tools, has_deno ? &deno : nullptr), options);
    if (!child) return std::unexpected(child.error());
    auto out_fd = child->take_stdout();
    auto err_fd = child->take_stderr();
    if (!out_fd || !err_fd) return std::unexpected(std::string(YTDLP_START_FAILED_TEXT));

    auto errors = std::make_shared<Guarded<std::vector<std::string>>>();
    auto err_reader = std::make_shared<LineReader>(std::move(*err_fd));
    auto [collected_tx, collected] = oneshot<bool>();
    auto collected_sender = std::make_shared<OneShotSender<bool>>(std::move(collected_tx));
    TaskRuntime::global().spawn([err_reader, errors, collected_sender] {
        read_ytdlp_errors(std::move(*err_reader), errors, std::move(*collected_sender));
    });

    RunState state;
    auto exited_at = follow_output(*child, LineReader(std::move(*out_fd)), state, progress, cancel);
    if (!exited_at) return std::unexpected(exited_at.error());

    auto code = child->wait();
    if (!code) return std::unexpected(code.error());
    // yt-dlp prints its errors on standard error just before it exits; the
    // collector gets what is left of the grace to reach the end of that
    // stream, or a quick failure would lose its reason.
    const auto grace_left = *exited_at + AFTER_EXIT_GRACE - std::chrono::steady_clock::now();
    (void)collected.recv_for(
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(grace_left), std::chrono::milliseconds(0)));
    if (state.error_text.empty()) {
        errors->with([&](std::vector<std::string>& list) {
            if (!list.empty()) state.error_text = list.front();
        });
    }
    if (*code != 0) {
        return std::unexpected(state.error_text.empty() ? std::string(YTDLP_FAILED_TEXT) : state.error_text);
    }
    if (!state.final_path.empty()) return state.final_path;
    if (!state.error_text.empty()) return std::unexpected(state.error_text);
    return state.final_path;
}

}  // namespace quillet
