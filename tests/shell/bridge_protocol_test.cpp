/*
 * Tests the bridge between the page and the program: which page addresses count as local, how a
 * posted call is checked and parsed, how tokens and script-safe JSON look, and how events queue up
 * for delivery. The parsing tests feed JSON text, a token and a page address to parse_message and
 * compare either the call or the exact refusal text. The queue tests follow what push returns,
 * since that tells the caller whether to schedule a drain. The last test runs the real scripts in
 * Node and reads back what a listener got.
 */
#include "shell/bridge_protocol.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_env.hpp"

namespace quillet::bridge {
namespace {

// Has the same length as a token from new_bridge_token, 64 characters, so a refusal in these tests
// is not owed to an odd expected token.
const std::string k_token(64, 'a');
constexpr std::string_view k_page = "app://localhost/index.html";

std::string message(const Json& fields) { return fields.dump(); }

TEST(BridgeProtocol, AppLocalAddresses) {
    struct Case {
        std::string_view uri;
        bool local;
    };
    const Case cases[] = {
        {"app://localhost/index.html", true},
        {"app://localhost/", true},
        {"app://localhost", true},
        {"app://localhost.evil/x", false},
        {"app://localhostx/", false},
        {"app://localhost@evil/", false},
        {"http://localhost/index.html", false},
        {"app://other/index.html", false},
        {"", false},
        {"about:blank", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_app_local_uri(c.uri), c.local) << c.uri;
}

TEST(BridgeProtocol, RefusesCallsWithoutTheTokenOrFromAnotherPage) {
    const Json good = {{"token", k_token}, {"name", "state"}, {"args", Json::object()}};
    struct Case {
        std::string text;
        std::string_view uri;
        std::string refusal;  // empty: accepted
    };
    // A bad token and a foreign page get the same text, so the caller cannot tell from the answer
    // which of the two checks failed.
    const std::string origin = "command calls are accepted only from the program's own page";
    Json wrong_token = good;
    wrong_token["token"] = std::string(64, 'b');
    Json short_token = good;
    // These 63 characters are a prefix of the real token, so a comparison that stops at the
    // shorter length would accept them.
    short_token["token"] = std::string(63, 'a');
    Json number_token = good;
    // A token of another JSON type has to end in the ordinary refusal and not in a type error
    // thrown by the JSON library.
    number_token["token"] = 7;
    Json no_token = good;
    no_token.erase("token");
    Json array_args = good;
    array_args["args"] = Json::array({1});
    Json no_name = good;
    no_name.erase("name");
    Json number_name = good;
    number_name["name"] = 5;
    Json empty_name = good;
    empty_name["name"] = "";
    const Case cases[] = {
        {message(good), k_page, ""},
        {message(wrong_token), k_page, origin},
        {message(short_token), k_page, origin},
        {message(number_token), k_page, origin},
        {message(no_token), k_page, origin},
        {message(good), "http://127.0.0.1:8080/", origin},
        {message(good), "app://localhost.evil/index.html", origin},
        {message(good), "", origin},
        {"not json", k_page, "malformed command call"},
        {"[1,2]", k_page, "malformed command call"},
        {message(no_name), k_page, "malformed command call"},
        {message(number_name), k_page, "malformed command call"},
        // An empty name travels on like any other; no command has it.
        {message(empty_name), k_page, ""},
        {message(array_args), k_page, "invalid args for command state: expected an object"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_message(c.text, k_token, c.uri);
        if (c.refusal.empty()) {
            // The streamed parts are evaluated only when the assertion fails, so error() is read
            // only when there is no value.
            ASSERT_TRUE(parsed.has_value()) << c.text << " " << parsed.error();
        } else {
            // This has to be an ASSERT, because reading error() from a result that holds a value
            // is undefined.
            ASSERT_FALSE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed.error(), c.refusal) << c.text;
        }
    }
}

TEST(BridgeProtocol, KeepsNameAndArgumentsAndDefaultsToAnEmptyObject) {
    auto with_args =
        parse_message(message({{"token", k_token}, {"name", "start"}, {"args", {{"arg", "x"}}}}), k_token, k_page);
    ASSERT_TRUE(with_args.has_value());
    EXPECT_EQ(with_args->name, "start");
    // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
    // two macro arguments.
    EXPECT_EQ(with_args->args, (Json{{"arg", "x"}}));
    auto without = parse_message(message({{"token", k_token}, {"name", "paste"}}), k_token, k_page);
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(without->args, Json::object());
    // An empty launch token never matches, even an empty one in the message.
    EXPECT_FALSE(parse_message(message({{"token", ""}, {"name", "paste"}}), "", k_page).has_value());
}

TEST(BridgeProtocol, TokensAreLongRandomHex) {
    std::string first = new_bridge_token();
    std::string second = new_bridge_token();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    // 64 hex digits carry 256 bits, so random tokens do not meet by chance and equal ones mean a
    // fixed or repeated source.
    EXPECT_NE(first, second);
}

TEST(BridgeProtocol, ScriptSafeJsonKeepsTheValueAndHidesMarkup) {
    const Json value = {{"text", "</script><!-- \u2028 \u2029 \"q\" 下载"}, {"n", 1}};
    std::string text = script_safe_json(value);
    // With no < left at all, neither the closing script tag nor the comment opening in the value
    // can end or change a surrounding script element.
    EXPECT_EQ(text.find('<'), std::string::npos);
    // JSON allows U+2028 and U+2029 raw inside strings, but JavaScript before ES2019 treats them
    // as line ends there, which breaks the literal.
    EXPECT_EQ(text.find("\u2028"), std::string::npos);
    EXPECT_EQ(text.find("\u2029"), std::string::npos);
    // Parsing back to an equal value shows that the hidden characters were written as JSON escapes
    // and not dropped or replaced.
    EXPECT_EQ(Json::parse(text), value);
    // Invalid UTF-8 from a tool's output must not throw.
    EXPECT_NO_THROW(script_safe_json(Json(std::string("bad \xff byte"))));
}

TEST(EventQueue, SchedulesOneDrainPerBatchAndKeepsOrder) {
    EventQueue queue;
    // True means that the caller has to schedule a drain. The pushes of b and c answer false
    // because the drain for a is still to come and will take them too.
    EXPECT_TRUE(queue.push("a"));
    EXPECT_FALSE(queue.push("b"));
    EXPECT_FALSE(queue.push("c"));
    EXPECT_EQ(queue.take(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(queue.take().empty());
    EXPECT_TRUE(queue.push("d"));
}

TEST(EventQueue, HandsOutLimitedBatchesAndStaysScheduledUntilEmpty) {
    EventQueue queue;
    EXPECT_TRUE(queue.push("a"));
    EXPECT_FALSE(queue.push("b"));
    EXPECT_FALSE(queue.push("c"));
    EXPECT_EQ(queue.take(2), (std::vector<std::string>{"a", "b"}));
    // Events remain: the drain is still scheduled, so a push posts nothing.
    EXPECT_FALSE(queue.push("d"));
    EXPECT_EQ(queue.take(2), (std::vector<std::string>{"c", "d"}));
    // The batch of c and d emptied the queue, and this further take finds nothing. After it the
    // queue counts as idle, so the push of e asks for a new drain.
    EXPECT_TRUE(queue.take(2).empty());
    EXPECT_TRUE(queue.push("e"));
}

TEST(EventQueue, LosesNothingAcrossThreads) {
    EventQueue queue;
    constexpr int k_threads = 4;
    constexpr int k_each = 20000;
    std::atomic<int> schedules{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < k_threads; ++t) {
        // The producer number is captured by value, since the loop changes t while the threads
        // run. The queue and the counter are shared by reference.
        producers.emplace_back([&, t] {
            for (int i = 0; i < k_each; ++i) {
                if (queue.push(std::to_string(t) + ":" + std::to_string(i))) ++schedules;
            }
        });
    }
    std::vector<std::string> seen;
    int drains = 0;
    auto drain = [&] {
        auto batch = queue.take();
        if (!batch.empty()) ++drains;
        seen.insert(seen.end(), batch.begin(), batch.end());
    };
    while (seen.size() < static_cast<std::size_t>(k_threads * k_each)) {
        drain();
        std::this_thread::yield();
    }
    for (auto& p : producers) p.join();
    // The loop stops as soon as 80000 events have arrived. This last drain, after all producers
    // have ended, picks up any surplus, so the size check also catches duplicates.
    drain();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(k_threads * k_each));
    // Holds the number expected next from each producer. For the item 2:17 the producer is 2 and
    // next[2] must be 17, then becomes 18. One digit is enough for the producer while k_threads
    // stays at ten or below. Order between producers is left open.
    std::array<int, k_threads> next{};
    for (const auto& item : seen) {
        int t = item[0] - '0';
        EXPECT_EQ(std::stoi(item.substr(2)), next[t]++);
    }
    // Every scheduled drain found events waiting.
    EXPECT_LE(drains, schedules.load());
}

// Runs the injected interface and one delivered batch in Node, with a fake
// message handler, to check the scripts as JavaScript and not as text.
TEST(BridgeScripts, DeliverEventsInOrderWithExactPayloads) {
    if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    testing::TempEnv env;
    const Json payloads = Json::array(
        {Json{{"text", "</script>\u2028\u2029 \"q\" 下载"}}, Json{{"n", 2}}, Json(nullptr), Json{{"last", true}}});
    std::vector<std::string> events;
    for (const auto& payload : payloads) events.push_back(serialize_event("progress", payload));
    // Nobody listens for this name, so it must not show up in got, which is expected to hold the
    // four progress events alone.
    events.push_back(serialize_event("other", Json{{"ignored", true}}));

    // Node has no window, so the global object stands in for it. The fake handler parses and keeps
    // each posted text and answers with a resolved promise, which lets listen complete.
    std::string script =
        "globalThis.window = globalThis;\n"
        "const posted = [];\n"
        "window.webkit = { messageHandlers: { quillet: { postMessage(text) {"
        " posted.push(JSON.parse(text)); return Promise.resolve(null); } } } };\n";
    script += bridge_script(k_token);
    script +=
        "\nconst got = [];\n"
        "window.__QUILLET__.listen('progress', (e) => got.push(e)).then(() => {\n";
    // The batch body is wrapped in a function with a parameter named batch and called at once. It
    // runs inside then, so the listener is registered before the events arrive.
    script +=
        "(function (batch) {" + std::string(k_event_batch_body) + "})(" + Json(event_batch_array(events)).dump() + ");";
    script += "\nprocess.stdout.write(JSON.stringify({ got, posted }));\n});\n";
    auto file = env.root() / "bridge.js";
    // The stream is a temporary that closes at the end of this statement, so the whole script is
    // on disk before Node reads it.
    std::ofstream(file) << script;

    std::string command = "node " + file.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    // Reads to the end of the output before pclose, since a child that still has output to write
    // could block on a full pipe.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0) << output;

    // With exceptions off, bad output parses to a discarded value, which fails the next check and
    // prints the text Node wrote.
    Json result = Json::parse(output, nullptr, false);
    ASSERT_TRUE(result.is_object()) << output;
    ASSERT_EQ(result["got"].size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(result["got"][i]["event"], "progress");
        EXPECT_EQ(result["got"][i]["payload"], payloads[i]);
        EXPECT_EQ(result["got"][i]["id"], 1);
    }
    // Only the listen call goes out to the program; delivering the five events posts nothing back.
    ASSERT_EQ(result["posted"].size(), 1u);
    EXPECT_EQ(
        result["posted"][0],
        (Json{{"token", k_token}, {"name", "plugin:event|listen"}, {"args", {{"event", "progress"}, {"handler", 1}}}}));
}

}  // namespace
}  // namespace quillet::bridge
