/*
 * Tests how ShellBuilder refuses to start: with state registered twice, with no display, with no
 * state and with no window. Apart from the first, which ends the process, each failure comes back
 * from run as an exact text.
 */
#include "shell/shell.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace quillet {
namespace {

TEST(ShellBuilder, RegisteringTheSharedStateTwiceStopsTheProgram) {
    auto shared = std::make_shared<Shared>(Json::object());
    // The block runs in a child process, so its death leaves the test running; the text is matched
    // against the child's error output.
    EXPECT_DEATH(
        {
            ShellBuilder builder;
            builder.manage(shared).manage(shared);
        },
        "already managed");
}

TEST(ShellBuilder, WithoutADisplayRunReportsWhyItCouldNotStart) {
    testing::TempEnv env;
    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", std::nullopt);
    auto config = app_context({});
    ASSERT_TRUE(config.has_value());
    ShellBuilder builder;
    builder.manage(std::make_shared<Shared>(Json::object()));
    auto code = builder.run(std::move(*config));
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error(), "cannot open the display");
}

TEST(ShellBuilder, WithoutAWindowOrStateRunRefusesToStart) {
    auto config = app_context({});
    ASSERT_TRUE(config.has_value());
    // Passes a copy, because the configuration is used again below.
    auto no_state = ShellBuilder().run(*config);
    ASSERT_FALSE(no_state.has_value());
    EXPECT_EQ(no_state.error(), "the shared state was not registered");

    // With the state now registered, the empty window list is the one thing left to refuse.
    config->windows.clear();
    ShellBuilder builder;
    builder.manage(std::make_shared<Shared>(Json::object()));
    auto no_window = builder.run(std::move(*config));
    ASSERT_FALSE(no_window.has_value());
    EXPECT_EQ(no_window.error(), "the configuration declares no window");
}

}  // namespace
}  // namespace quillet
