/*
 * Checks the log file that write_log appends to: the form of its entries, the escaping and cutting
 * of their text, and what happens with several writers or an unusable folder. The tests call
 * write_log inside a TempEnv, read app.log back from the logs folder and split it with lines_of.
 * Tests that care only about the text go through logged_texts, which takes the stamp and process
 * id off each line. One call must give exactly one line, so the number of lines is checked before
 * their content.
 */
#include "lib/core/app_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/core/app_folders.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace quillet {
namespace {

using quillet::testing::read_file;

namespace fs = std::filesystem;
using testing::TempEnv;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the line feed and gives no extra empty line after the last one, so "a\nb\n"
    // counts as two lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(AppLogTest, WritesPrefixedLinesInLocalTime) {
    TempEnv env;
    // The sign in a POSIX TZ value is reversed: CST-8 lies eight hours east of UTC. localtime_r
    // need not look at TZ again by itself, hence the tzset call after the change.
    env.set("TZ", "CST-8");
    ::tzset();
    // The two times enclose both writes, so the stamp can be checked without knowing the exact
    // second.
    const auto before = std::time(nullptr);
    write_log("开始下载：[B站] https://b23.tv/x");
    write_log("first");
    const auto after = std::time(nullptr);

    const auto text = read_file(env.root() / "data" / "PelkinHarbex" / "logs" / "app.log");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 2u);

    // The groups are the stamp, the process id and the text.
    const std::regex prefix(R"(^\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\] \[pid (\d+)\] (.*)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, prefix)) << lines[0];
    EXPECT_EQ(m[2].str(), std::to_string(::getpid()));
    EXPECT_EQ(m[3].str(), "开始下载：[B站] https://b23.tv/x");
    // The stamp is the local time of the zone in TZ (UTC+8 here).
    std::vector<std::string> allowed;
    // Every second from before to after is a valid stamp. If the clock ticks once during the
    // writes, two texts are allowed.
    for (auto t = before; t <= after; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
        allowed.emplace_back(buf);
    }
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), m[1].str()), allowed.end()) << m[1].str();

    ASSERT_TRUE(std::regex_match(lines[1], m, prefix));
    EXPECT_EQ(m[3].str(), "first");
}

// The text of every entry of the log, in order, without its prefix.
std::vector<std::string> logged_texts() {
    std::vector<std::string> texts;
    const std::regex prefix(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[pid \d+\] )");
    for (const auto& line : lines_of(read_file(logs_dir() / "app.log"))) {
        std::smatch m;
        if (!std::regex_search(line, m, prefix)) {
            // A line without the prefix is kept and marked, so that it shows up in the comparison
            // instead of vanishing from the count.
            texts.push_back("(a line without the prefix) " + line);
            continue;
        }
        texts.push_back(m.suffix().str());
    }
    return texts;
}

// A text from a service cannot forge an entry: each entry is one line, its
// control characters written as visible escapes.
TEST(AppLogTest, ControlCharactersAreEscapedOnOneLine) {
    struct Case {
        std::string message;
        std::string logged;
    };
    // The text with a NUL needs its length, 7, since a plain literal would end at the NUL. A
    // backslash already in the text is not doubled, and a byte that is not valid UTF-8 becomes
    // U+FFFD.
    const Case cases[] = {
        {"坏了\n[2099-01-01 00:00:00] [pid 1] 元宝登录成功", "坏了\\n[2099-01-01 00:00:00] [pid 1] 元宝登录成功"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"c1 \xC2\x9B\xC2\x85.", "c1 \\u009b\\u0085."},
        {"plain 中文 C:\\dir ✓", "plain 中文 C:\\dir ✓"},
        {"bad \xFF byte", "bad \uFFFD byte"},
    };
    TempEnv env;
    // All messages go to one file, so a line feed that got through would raise the count checked
    // below.
    for (const Case& c : cases) write_log(c.message);
    const auto texts = logged_texts();
    ASSERT_EQ(texts.size(), std::size(cases));
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], cases[i].logged) << i;
}

// A huge text costs one bounded line: cut at the bound, never inside a
// character or an escape, and marked as cut.
TEST(AppLogTest, ALongTextIsCutAtTheBound) {
    struct Case {
        const char* name;
        std::string message;
        std::string logged;
    };
    const std::string han = "中";
    std::string hans;
    for (int i = 0; i < 2000; ++i) hans += han;
    std::string kept_hans;
    // The division rounds down to whole three-byte characters: a limit of 10 would keep 3 of them,
    // 9 bytes.
    for (std::size_t i = 0; i < LOG_TEXT_LIMIT / 3; ++i) kept_hans += han;
    std::string escapes;
    for (std::size_t i = 0; i < LOG_TEXT_LIMIT / 2; ++i) escapes += "\\n";
    // The bound counts bytes after escaping, and the cut mark comes on top of it. In the last case
    // "a" and the whole two-byte escapes fill LOG_TEXT_LIMIT - 1 bytes, given an even limit; the
    // one byte left cannot hold another escape, so it stays unused.
    const Case cases[] = {
        {"at_the_bound", std::string(LOG_TEXT_LIMIT, 'x'), std::string(LOG_TEXT_LIMIT, 'x')},
        {"one_byte_over", std::string(LOG_TEXT_LIMIT + 1, 'x'),
         std::string(LOG_TEXT_LIMIT, 'x') + std::string(LOG_CUT_MARK)},
        {"five_million", std::string(5'000'000, 'x'), std::string(LOG_TEXT_LIMIT, 'x') + std::string(LOG_CUT_MARK)},
        {"characters_across_the_bound", hans, kept_hans + std::string(LOG_CUT_MARK)},
        {"escapes_across_the_bound", "a" + std::string(3000, '\n'),
         "a" + escapes.substr(0, LOG_TEXT_LIMIT - 2) + std::string(LOG_CUT_MARK)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new environment for each case gives each its own log with a single entry.
        TempEnv env;
        write_log(c.message);
        const auto texts = logged_texts();
        ASSERT_EQ(texts.size(), 1u);
        // Compared whole but not printed: a failure would print kilobytes.
        EXPECT_TRUE(texts[0] == c.logged) << texts[0].size() << " bytes logged, " << c.logged.size() << " expected";
    }
}

TEST(AppLogTest, ConcurrentWritersAppendWholeLines) {
    TempEnv env;
    // logs_dir() also creates the folder, which the stream below needs.
    const auto path = logs_dir() / "app.log";
    // A line written before by someone else stays; appends go after it.
    { std::ofstream(path, std::ios::binary) << "older line\n"; }
    constexpr int threads = 4, per_thread = 150;
    const std::string filler(300, 'x');
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t, &filler] {
            // t is captured by value because the loop changes it; filler can be a reference
            // because the threads are joined before it goes away.
            for (int i = 0; i < per_thread; ++i) write_log("t" + std::to_string(t) + " " + filler);
        });
    for (auto& w : workers) w.join();

    const auto lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 1u + threads * per_thread);
    EXPECT_EQ(lines[0], "older line");
    // The pattern allows one digit for the thread and exactly 300 x, so threads must stay at 10 or
    // below and the filler length must match. Two entries mixed together would not match.
    const std::regex whole(R"(^\[[^\]]+\] \[pid \d+\] t\d x{300}$)");
    for (std::size_t i = 1; i < lines.size(); ++i) ASSERT_TRUE(std::regex_match(lines[i], whole)) << lines[i];
}

TEST(AppLogTest, AnUnusableLogsFolderIsSwallowed) {
    TempEnv env;
    const auto data = env.root() / "data" / "PelkinHarbex";
    fs::create_directories(data);
    { std::ofstream(data / "logs") << "a plain file where the folder should be"; }
    // An exception from write_log would fail the test here; the checks below show that the plain
    // file was not replaced or written to.
    write_log("goes nowhere");
    EXPECT_TRUE(fs::is_regular_file(data / "logs"));
    EXPECT_EQ(read_file(data / "logs"), "a plain file where the folder should be");
}

}  // namespace
}  // namespace quillet
