/*
 * Checks how yt-dlp's output turns into progress events and a final result, by letting a fake
 * yt-dlp play a written scenario through run_ytdlp. The shared fixture writes the scenario into a
 * private tools folder, starts the run and collects what the sink receives; two tables then
 * compare events and result, one for single output rules and one for recorded runs. Other tests
 * read back the arguments the fake saved, set the cancel flag from inside the sink, or put
 * something that cannot run where yt-dlp belongs. The percent parser and the argument builder are
 * also called directly, without a process.
 */
#include "downloader/ytdlp_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_ytdlp.hpp"
#include "support/temp_env.hpp"

namespace quillet {
namespace {

using testing::FakeYtdlp;
using testing::TempEnv;

// What one run gave back: the final path or error text, and the progress payloads in the order the
// sink received them.
struct RunResult {
    std::expected<std::string, std::string> result;
    std::vector<Json> events;
};

class YtdlpRunnerTest : public ::testing::Test {
protected:
    // Writes the scenario first, because the fake reads it when it starts, then blocks until the
    // run is over. The cancel flag stays false, so an error in the result comes from the run
    // itself and not from a cancel.
    RunResult run(const std::string& scenario, std::string link = "https://example.com/v") {
        fake.scenario(scenario);
        // The empty success is only a starting value, since std::expected needs one here; the
        // assignment from run_ytdlp replaces it.
        RunResult out{std::string(), {}};
        ProgressSink sink = [&out](const Json& value) { out.events.push_back(value); };
        out.result = run_ytdlp(link, save, sink, std::make_shared<std::atomic<bool>>(false));
        return out;
    }

    // The order of these members matters. They are built from top to bottom: the fake installs
    // itself into tools_dir() in its constructor, so the private environment has to exist by then,
    // and `save` asks `env` for its root. The save folder is only named here, not created.
    TempEnv env;
    FakeYtdlp fake;
    std::filesystem::path save = env.root() / "save";
};

// Both helpers return the full expected type, so table rows and EXPECT_EQ compare like with like:
// a success holding "x" never equals a failure holding "x".
std::expected<std::string, std::string> ok(std::string path) { return path; }
std::expected<std::string, std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// One scenario with the result and events it must lead to. `events` is parsed before the
// comparison, so its spacing and line breaks do not count, and 0 equals 0.0.
struct LineCase {
    const char* name;
    const char* scenario;
    std::expected<std::string, std::string> result;
    const char* events;  // the JSON array of "progress" payloads
};

// After "__P__" come the percent and then five fields, of which the fourth is the speed and the
// fifth the time left: "abc|1|2|3|4|5" gives percent 0, speed 4, eta 5. Absent or "NA" fields
// count as 0, non-finite ones become null. For the result, a named file wins on exit 0 even if
// errors were printed; without a file an error fails the run despite exit 0. The last error on
// standard output beats any on standard error, where the first one counts, and an empty last error
// leads to the general text.
const LineCase LINE_CASES[] = {
    {"progress_before_destination", "out __P__  12.5%|1|2|NA|1000.5|7\nexit 0", ok(""),
     R"([{"phase":"download","percent":12.5,"text":"正在下载","speed":1000.5,"eta":7.0}])"},
    {"percent_not_a_number", "out __P__abc|1|2|3|4|5", ok(""),
     R"([{"phase":"download","percent":0,"text":"正在下载","speed":4,"eta":5}])"},
    {"fewer_than_five_fields", "out __P__ 50.0%|1|2|3", ok(""),
     R"([{"phase":"download","percent":50,"text":"正在下载","speed":0,"eta":0}])"},
    {"exactly_five_fields", "out __P__ 50.0%|1|2|3| 250 ", ok(""),
     R"([{"phase":"download","percent":50,"text":"正在下载","speed":250,"eta":0}])"},
    {"na_fields_and_long_floats", "out __P__  0.0%|1024|NA|NA|330356.68763941235|NA", ok(""),
     R"([{"phase":"download","percent":0,"text":"正在下载","speed":330356.68763941235,"eta":0}])"},
    {"non_finite_is_null", "out __P__inf%|1|2|3|nan|-infinity", ok(""),
     R"([{"phase":"download","percent":null,"text":"正在下载","speed":null,"eta":null}])"},
    {"destination_names_the_file",
     "out [download] Destination: /home/u/Desktop/clip [x1].mp4\nout __P__ 10.0%|1|2|3|4|5", ok(""),
     R"([{"phase":"download","percent":0,"text":"clip [x1].mp4"},
         {"phase":"download","percent":10,"text":"clip [x1].mp4","speed":4,"eta":5}])"},
    {"destination_twice", "out [download] Destination: a/first.mp4 Destination: second.mp4", ok(""),
     R"([{"phase":"download","percent":0,"text":"first.mp4"}])"},
    {"destination_parent_step_kept_whole", "out [download] Destination: clips/..", ok(""),
     R"([{"phase":"download","percent":0,"text":"clips/.."}])"},
    {"already_downloaded_after_last_bracket",
     "out [download] /home/u/Desktop/a] b [id].mp4 has already been downloaded", ok("b [id].mp4"), "[]"},
    {"file_line_is_trimmed", "out __FILE__  /home/u/Desktop/v [id].mp4  ", ok("/home/u/Desktop/v [id].mp4"), "[]"},
    {"progress_line_with_error_word", "out __P__ 1.0%|ERROR: x|2|3|4|5\nexit 1", fail("下载失败，看看日志"),
     R"([{"phase":"download","percent":1,"text":"正在下载","speed":4,"eta":5}])"},
    {"error_line_with_already_downloaded", "out ERROR: /v.mp4 has already been downloaded", ok("ERROR: /v.mp4"), "[]"},
    {"file_wins_over_errors_on_exit_0", "out ERROR: late\nout __FILE__/v.mp4\nerr ERROR: other", ok("/v.mp4"), "[]"},
    {"exit_0_nothing_named", "exit 0", ok(""), "[]"},
    {"exit_0_with_error_fails", "out ERROR:  broken  ", fail("broken"), "[]"},
    {"exit_1_without_error", "exit 1", fail("下载失败，看看日志"), "[]"},
    {"second_stdout_error_wins", "out ERROR: one\nout ERROR: two\nexit 1", fail("two"), "[]"},
    {"empty_error_replaces_earlier", "out ERROR: one\nout ERROR:\nexit 1", fail("下载失败，看看日志"), "[]"},
    {"stdout_error_beats_stderr", "err ERROR: from stderr\nsleep 0.2\nout ERROR: from stdout\nexit 2",
     fail("from stdout"), "[]"},
    {"first_stderr_error_wins", "err ERROR: first\nerr WARNING: w\nerr ERROR: second\nexit 1", fail("first"), "[]"},
    {"stderr_error_just_before_a_quick_exit", "err ERROR: gone at once\nexit 1", fail("gone at once"), "[]"},
    {"stderr_error_after_the_exit_is_still_read", "errlater 0.3 ERROR: written late\nexit 1", fail("written late"),
     "[]"},
    {"carriage_return_before_feed_removed", "outraw __FILE__/v.mp4\\r\\n", ok("/v.mp4"), "[]"},
    {"inner_carriage_return_stays", "outraw __FILE__/a\\rb\\n", ok("/a\rb"), "[]"},
    {"last_line_without_feed", "outraw __FILE__/tail.mp4", ok("/tail.mp4"), "[]"},
    {"invalid_utf8_ends_interpretation",
     "out __FILE__/first.mp4\nout bad \\xff line\nout __FILE__/second.mp4\nrepeat 200000 __P__ 1.0%|1|2|3|4|5",
     ok("/first.mp4"), "[]"},
};

// GoogleTest finds this overload through the namespace of its argument, so it must stay beside the
// type. It makes a failing case show its name instead of a dump of the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only GetParam(), as the Test base already comes from the fixture. Each
// row gets a new environment and a new fake, so no scenario or run count carries over.
class YtdlpRunnerLines : public YtdlpRunnerTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(YtdlpRunnerLines, FollowsTheLineAndEndRules) {
    const LineCase& c = GetParam();
    RunResult r = run(c.scenario);
    EXPECT_EQ(r.result, c.result);
    // The whole list is compared, so an extra, absent or reordered event fails the case, and "[]"
    // demands that the sink was not called at all.
    EXPECT_EQ(Json(r.events), Json::parse(c.events));
}

// The row name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, YtdlpRunnerLines, ::testing::ValuesIn(LINE_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The table cannot check this: JSON numbers compare by value there, and 0.0 would pass for 0.
TEST_F(YtdlpRunnerTest, DestinationEventCarriesTheIntegerZero) {
    RunResult r = run("out [download] Destination: /x/y.mp4");
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_TRUE(r.events[0]["percent"].is_number_integer());
}

// The line is 20013 characters long, 8 for the marker and 20005 for the path, and has to come back
// whole however many reads it takes.
TEST_F(YtdlpRunnerTest, ALongLineCrossesTheBuffer) {
    std::string path = "/" + std::string(20000, 'a') + ".mp4";
    RunResult r = run("out __FILE__" + path);
    EXPECT_EQ(r.result, ok(path));
}

// A recorded run, named after its folder of fixtures. `last_percent` is the percent of the final
// event, or negative where the recording has no progress to check.
struct FixtureCase {
    const char* name;
    std::expected<std::string, std::string> result;
    double last_percent;
};

// Each name needs a folder holding "stdout", "stderr" and "rc". The killed run stops at 18.9 and
// printed no error line, so it ends in the general text; the two rows with -1 take their text from
// the recorded error.
const FixtureCase FIXTURE_CASES[] = {
    {"mp4_slow", ok("/home/user/Desktop/video [video].mp4"), 100},
    {"hls_slow", ok("/home/user/Desktop/index [index].mp4"), 100},
    {"dash_fast", ok("/home/user/Desktop/manifest [manifest].mp4"), 100},
    {"nolen_slow", ok("/home/user/Desktop/video [video].mp4"), 100},
    {"mp4_fast_rerun", ok("/home/user/Desktop/video [video].mp4"), 100},
    {"np_mp4", ok(""), 100},
    {"kill9_mp4", fail("下载失败，看看日志"), 18.9},
    {"e404",
     fail("[generic] None: Unable to download webpage: HTTP Error 404: Not Found (caused by <HTTPError 404: "
          "'Not Found'>); please report this issue on  https://github.com/yt-dlp/yt-dlp/issues?q= , filling "
          "out the appropriate issue template. Confirm you are on the latest version using  yt-dlp -U"),
     -1},
    {"ehtml", fail("Unsupported URL: http://127.0.0.1:18765/page.html"), -1},
};

void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.name; }

class YtdlpRunnerFixtures : public YtdlpRunnerTest, public ::testing::WithParamInterface<FixtureCase> {};

// Replays what a real yt-dlp printed: one event per progress line, the last
// percent, and the result that the exit code and the error lines give.
TEST_P(YtdlpRunnerFixtures, ReplaysRecordedOutput) {
    const FixtureCase& c = GetParam();
    auto dir = FakeYtdlp::fixture(c.name);
    std::string rc = FakeYtdlp::read(dir / "rc");
    // Standard output is replayed in full before standard error, and the recorded exit code is
    // pasted in as text, so the fake ends as the real run did.
    RunResult r =
        run("outfile " + (dir / "stdout").string() + "\nerrfile " + (dir / "stderr").string() + "\nexit " + rc);
    EXPECT_EQ(r.result, c.result);

    std::string out = FakeYtdlp::read(dir / "stdout");
    std::size_t progress_lines = 0;
    for (std::size_t at = out.find("__P__"); at != std::string::npos; at = out.find("__P__", at + 1)) ++progress_lines;
    // This adds one at most, however many lines name a destination; a recording that leads to two
    // destination events would not match the sum below.
    std::size_t destination_lines = out.find("Destination:") == std::string::npos ? 0 : 1;
    ASSERT_EQ(r.events.size(), progress_lines + destination_lines);
    // back() needs at least one event, so a row without events must keep its negative percent.
    if (c.last_percent >= 0) {
        EXPECT_DOUBLE_EQ(r.events.back()["percent"].get<double>(), c.last_percent);
    }
    for (const Json& e : r.events) {
        EXPECT_EQ(e["phase"], "download");
        // Destination events have no speed. Where there is one it must be a number, so a null,
        // which the table allows for non-finite input, fails here.
        if (e.contains("speed")) {
            EXPECT_TRUE(e["speed"].is_number());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Recorded, YtdlpRunnerFixtures, ::testing::ValuesIn(FIXTURE_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The recording names its destination before any progress, so the name replaces the general text
// in the later events, down to the last one.
TEST_F(YtdlpRunnerTest, DestinationFileNameCarriesOverToProgress) {
    auto dir = FakeYtdlp::fixture("np_mp4");
    RunResult r = run("outfile " + (dir / "stdout").string());
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.front(), Json::parse(R"({"phase":"download","percent":0,"text":"video [video].mp4"})"));
    EXPECT_EQ(r.events.back()["text"], "video [video].mp4");
}

// Two runs in one test: the fake numbers its argument files by run, so args(0) is the run without
// deno and args(1) the one with it. The first link starts with a dash to show that it follows
// "--", where yt-dlp no longer reads options.
TEST_F(YtdlpRunnerTest, ArgumentListWithoutAndWithDeno) {
    run("exit 0", "-link-like-an-option");
    std::string tools = fake.tools().string();
    Json expected = {"--newline",
                     "--no-color",
                     "--no-playlist",
                     "--encoding",
                     "utf-8",
                     "--ffmpeg-location",
                     tools,
                     "--progress",
                     "--progress-template",
                     "download:__P__%(progress._percent_str)s|%(progress.downloaded_bytes)s|%(progress.total_bytes)s|"
                     "%(progress.total_bytes_estimate)s|%(progress.speed)s|%(progress.eta)s",
                     "--print",
                     "after_move:__FILE__%(filepath)s",
                     "-o",
                     (save / "%(title).150B [%(id)s].%(ext)s").string(),
                     "--",
                     "-link-like-an-option"};
    EXPECT_EQ(fake.args(0), expected);
    // 164 is the length of the whole argument, from "download:" to the eta field, so a change to
    // the constant shows up here too.
    EXPECT_EQ(std::string(YTDLP_PROGRESS_TEMPLATE).size(), 164u);
    // The fixture only named this folder, so the run must have made it.
    EXPECT_TRUE(std::filesystem::is_directory(save));

    // An empty file without execute permission is enough: its presence alone adds the option.
    std::ofstream(fake.tools() / "deno") << "";
    run("exit 0", "https://example.com/v");
    Json with_deno = fake.args(1);
    ASSERT_EQ(with_deno.size(), expected.size() + 2);
    // Counted from the end, the order is option, value, "--", link. The two new arguments must
    // come before "--", or yt-dlp would take them for links.
    EXPECT_EQ(with_deno[with_deno.size() - 4], "--js-runtimes");
    EXPECT_EQ(with_deno[with_deno.size() - 3], "deno:" + (fake.tools() / "deno").string());
    EXPECT_EQ(with_deno.back(), "https://example.com/v");
}

// Every "%" of the folder part is doubled, so yt-dlp reads the folder as
// named; the file name part stays a template.
TEST(YtdlpArguments, TheFolderPartOfTheOutputTemplateIsEscaped) {
    const auto args = ytdlp_arguments("https://example.com/v", "/home/u/100%(id)s 50%", "/tools", nullptr);
    const auto o = std::find(args.begin(), args.end(), "-o");
    ASSERT_NE(o, args.end());
    // Left single, the "%(id)s" in the folder name would be filled in with the id of the video.
    EXPECT_EQ(*(o + 1), "/home/u/100%%(id)s 50%%/%(title).150B [%(id)s].%(ext)s");
}

// There is no FakeYtdlp here because its constructor would install the program. The absent save
// folder shows that the check for yt-dlp comes before any folder is made.
TEST(YtdlpRunnerMissing, WithoutYtdlpNothingStartsAndNoFolderIsMade) {
    TempEnv env;
    std::filesystem::create_directories(tools_dir() / "yt-dlp");  // a folder does not count
    auto save = env.root() / "never";
    auto result = run_ytdlp(
        "https://example.com/v", save, [](const Json&) {}, std::make_shared<std::atomic<bool>>());
    EXPECT_EQ(result, fail("下载组件还没装好，先点菜单里的「更新下载组件」"));
    EXPECT_FALSE(std::filesystem::exists(save));
}

TEST(YtdlpRunnerMissing, AProgramThatCannotStartGivesTheSystemText) {
    TempEnv env;
    auto program = tools_dir() / "yt-dlp";
    std::ofstream(program) << "not a program";
    // With no execute bit set, the system refuses to start the file even for root.
    std::filesystem::permissions(program, std::filesystem::perms::owner_read);
    auto result = run_ytdlp(
        "https://example.com/v", env.root(), [](const Json&) {}, std::make_shared<std::atomic<bool>>());
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("os error"), std::string::npos) << result.error();
}

// The cancel is seen at the next line, that line is not interpreted, and the
// whole process group (yt-dlp and what it started) is gone afterwards.
TEST_F(YtdlpRunnerTest, CancelKillsTheGroupAtTheNextLine) {
    // The sink sets the flag during the first event, before the file line that follows is handled.
    // Were that line still interpreted, the run could end with a path instead of the cancel text.
    fake.scenario("grandchild\nout __P__ 1.0%|1|2|3|4|5\nevery 0.05 __FILE__/never.mp4");
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::vector<Json> events;
    ProgressSink sink = [&](const Json& value) {
        events.push_back(value);
        cancel->store(true);
    };
    auto result = run_ytdlp("https://example.com/v", save, sink, cancel);
    EXPECT_EQ(result, fail("已取消"));
    EXPECT_EQ(events.size(), 1u);
    auto grandchild = fake.grandchild();
    ASSERT_TRUE(grandchild.has_value());
    // The grandchild may linger as a zombie where nothing reaps orphans.
    for (int i = 0; i < 100; ++i) {
        // The state letter follows the process name, which stands in parentheses and may itself
        // contain spaces or ")". Searching for the last ")" and skipping two characters finds it
        // whatever the name is. An empty read means the process is gone.
        std::string stat = FakeYtdlp::read("/proc/" + std::to_string(*grandchild) + "/stat");
        if (stat.empty()) break;
        auto state = stat.substr(stat.rfind(')') + 2, 1);
        if (state == "Z" || state == "X") break;
        // Fails on the hundredth look, after 99 pauses of 20 ms, so the group has about two
        // seconds to disappear.
        ASSERT_LT(i, 99) << "grandchild still alive: " << stat;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Every "%" is dropped, so "%12%.5%" reads as 12.5, and outer white space goes too, U+3000
// included. What remains must be a decimal number as a whole: "12.5.1", "1,5" and "0x10" give 0
// rather than their leading digits. Values are not clamped: -3.5 stays, 1e400 becomes infinity and
// 1e-400 becomes 0.
TEST(YtdlpParsePercent, Table) {
    struct Case {
        const char* text;
        double value;
    } cases[] = {
        {"  0.0%", 0}, {" 12.5%", 12.5}, {"100.0%", 100}, {"%12%.5%", 12.5},   {"\u3000 7 \t", 7}, {"NA", 0},
        {"", 0},       {"-3.5%", -3.5},  {"+2e1%", 20},   {"1.5e-1", 0.15},    {"0x10", 0},        {"1,5%", 0},
        {"12.5.1", 0}, {".5", 0.5},      {"5.", 5},       {"1e400", HUGE_VAL}, {"1e-400", 0},      {"nan(1)", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_percent(c.text), c.value) << c.text;
    // NaN is unequal even to itself, so it cannot be a row of the table.
    EXPECT_TRUE(std::isnan(parse_percent("NaN%")));
    EXPECT_EQ(parse_percent("-inf"), -HUGE_VAL);
}

}  // namespace
}  // namespace quillet
