/*
 * Tests decide_shell_command, which takes a command, the label of the calling window and JSON
 * arguments and returns a variant. The outcome is a ready answer, a refusal with its text, or a
 * description of work still to be done, such as an address to open or an event to emit. The tests
 * check which alternative is held and then its fields, so no browser or file manager has to start.
 */
#include "shell/shell_commands.hpp"

#include <gtest/gtest.h>

#include "lib/core/version.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace quillet {
namespace {

// One row of the table below. When refusal is set, answer is not looked at.
struct Case {
    std::string_view command;
    std::string_view window;
    Json args;
    Json answer;
    std::string refusal;  // empty: the call is answered with `answer`
};

// Builds the configuration once for the whole suite; the tests only read it through decide.
class ShellCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto built = app_context({});
        ASSERT_TRUE(built.has_value());
        s_config = new AppConfiguration(std::move(*built));
    }
    // The last context field is the shell version, and app|shell_version is expected to answer
    // with this very text.
    ShellCommandOutcome decide(std::string_view command, std::string_view window, const Json& args) {
        return decide_shell_command(ShellCommandContext{*s_config, window, "test-shell"}, command, args);
    }
    static AppConfiguration* s_config;
};
AppConfiguration* ShellCommands::s_config = nullptr;

TEST_F(ShellCommands, AnswersOrRefuses) {
    // Listening answers with the handler number it was given, 3 in and 3 out. The same command
    // passes in main and yuanbao but not in other, so permission depends on the window. Refusals
    // also differ by cause: set_title is not allowed, while title is not available.
    const Case cases[] = {
        {"event|listen", "main", {{"event", "progress"}, {"handler", 3}}, Json(3), ""},
        {"event|listen", "yuanbao", {{"event", "done"}, {"handler", 4}}, Json(4), ""},
        {"event|listen",
         "other",
         {{"event", "done"}, {"handler", 4}},
         Json(),
         "shell command event|listen not allowed"},
        {"event|listen", "main", {{"handler", 4}}, Json(), "shell command event|listen needs the argument event"},
        {"event|listen", "main", {{"event", "a b"}, {"handler", 4}}, Json(), "invalid event name a b"},
        {"event|unlisten", "main", {{"event", "progress"}, {"eventId", 3}}, Json(nullptr), ""},
        {"app|version", "main", Json::object(), Json(kAppVersion), ""},
        {"app|name", "main", Json::object(), Json("Quillet"), ""},
        {"app|identifier", "main", Json::object(), Json("com.pelkin.harbex"), ""},
        {"app|shell_version", "main", Json::object(), Json("test-shell"), ""},
        {"app|supports_multiple_windows", "main", Json::object(), Json(true), ""},
        {"app|bundle_type", "main", Json::object(), Json(nullptr), ""},
        {"window|set_title", "main", {{"title", "x"}}, Json(), "shell command window|set_title not allowed"},
        {"window|title", "main", Json::object(), Json(), "shell command window|title is not available"},
        {"opener|open_path", "main", {{"path", "/etc"}}, Json(), "shell command opener|open_path not allowed"},
        {"opener|open_url",
         "main",
         {{"url", "file:///etc/passwd"}},
         Json(),
         "not allowed to open the address file:///etc/passwd"},
        {"opener|reveal_item_in_dir", "main", {{"path", "relative/x"}}, Json(), "the path relative/x is not absolute"},
        {"nothing|at_all", "main", Json::object(), Json(), "shell command nothing|at_all not allowed"},
    };
    for (const auto& c : cases) {
        // All rows fail at the same source lines, so the trace names the command and window of the
        // failing one.
        SCOPED_TRACE(std::string(c.command) + " in " + std::string(c.window));
        auto outcome = decide(c.command, c.window, c.args);
        if (c.refusal.empty()) {
            // Checked first, because std::get throws when the variant holds another alternative.
            ASSERT_TRUE(std::holds_alternative<ShellAnswer>(outcome));
            EXPECT_EQ(std::get<ShellAnswer>(outcome).value, c.answer);
        } else {
            ASSERT_TRUE(std::holds_alternative<ShellRefusal>(outcome));
            EXPECT_EQ(std::get<ShellRefusal>(outcome).text, c.refusal);
        }
    }
}

TEST_F(ShellCommands, OpenerAndEmitNameTheirWork) {
    auto open = decide("opener|open_url", "main", {{"url", "https://example.org/a"}});
    ASSERT_TRUE(std::holds_alternative<OpenAddress>(open));
    EXPECT_EQ(std::get<OpenAddress>(open).url, "https://example.org/a");
    auto mail = decide("opener|open_url", "main", {{"url", "mailto:a@b.c"}});
    EXPECT_TRUE(std::holds_alternative<OpenAddress>(mail));

    // Here the path comes as a list under paths, while the other reveal tests pass a single string
    // under path; both forms are accepted. The item itself need not exist, as its folder is what
    // gets opened.
    auto reveal = decide("opener|reveal_item_in_dir", "main", {{"paths", {"/tmp/a.mp4"}}});
    ASSERT_TRUE(std::holds_alternative<RevealPath>(reveal));
    EXPECT_EQ(std::get<RevealPath>(reveal).path, "/tmp/a.mp4");
    EXPECT_EQ(std::get<RevealPath>(reveal).folder, "/tmp");

    auto emit = decide("event|emit", "main", {{"event", "state"}, {"payload", {{"a", 1}}}});
    ASSERT_TRUE(std::holds_alternative<EmitToPage>(emit));
    EXPECT_EQ(std::get<EmitToPage>(emit).payload, (Json{{"a", 1}}));
    // A plain emit names no window, so the target stays empty, in contrast to emit_to below.
    EXPECT_FALSE(std::get<EmitToPage>(emit).target.has_value());

    // The target object is reduced to its label, and the call is accepted without a payload.
    auto emit_to =
        decide("event|emit_to", "main", {{"event", "state"}, {"target", {{"kind", "Window"}, {"label", "main"}}}});
    ASSERT_TRUE(std::holds_alternative<EmitToPage>(emit_to));
    EXPECT_EQ(std::get<EmitToPage>(emit_to).target, "main");
}

// Showing an item opens its folder, and only a folder: a path below a file
// would otherwise open that file with its default application.
TEST_F(ShellCommands, RevealOpensTheItemsFolderOnlyWhenItIsOne) {
    testing::TempEnv env;
    const std::string root = env.root().string();
    testing::write_file(env.root() / "file.txt", "text");
    struct RevealCase {
        std::string path;
        std::string folder;  // empty: refused
    };
    // The parent decides. A trailing slash does not turn file.txt into a folder, so its parent is
    // still root, and missing.txt passes because root exists. For file.txt/child the parent is a
    // file, and for missing/child it does not exist, so both are refused. The path / has no parent
    // and serves as its own folder.
    const RevealCase cases[] = {
        {root + "/file.txt", root},
        {root + "/file.txt/", root},
        {root + "/missing.txt", root},
        {root + "/file.txt/child", ""},
        {root + "/file.txt/child/deeper", ""},
        {root + "/missing/child", ""},
        {"/", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto outcome = decide("opener|reveal_item_in_dir", "main", {{"path", c.path}});
        if (c.folder.empty()) {
            ASSERT_TRUE(std::holds_alternative<ShellRefusal>(outcome));
            EXPECT_EQ(std::get<ShellRefusal>(outcome).text, "the path " + c.path + " is not inside a folder");
        } else {
            ASSERT_TRUE(std::holds_alternative<RevealPath>(outcome));
            // The path is handed on as it was given, trailing slash included; only the folder is
            // derived.
            EXPECT_EQ(std::get<RevealPath>(outcome).path, c.path);
            EXPECT_EQ(std::get<RevealPath>(outcome).folder, c.folder);
        }
    }
}

}  // namespace
}  // namespace quillet
