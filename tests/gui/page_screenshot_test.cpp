// Starts the real program on the test display, photographs its first screen
// and checks a few pixels against the page's colours and layout.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui/program_session.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quillet::testing::photograph;
using quillet::testing::Picture;
using quillet::testing::Rgb;
using quillet::testing::run_program;

bool near(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string describe(Rgb c) {
    return "rgb(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

// Squares of one colour inside a box: connected runs of matching pixels,
// each at least `min_pixels` large.
struct Square {
    int pixels = 0, min_x = 1 << 20, max_x = -1, min_y = 1 << 20, max_y = -1;
};

std::vector<Square> squares_of(const Picture& p, Rgb colour, int tolerance, int top, int bottom, int min_pixels) {
    std::vector<char> seen(static_cast<size_t>(p.width) * p.height, 0);
    std::vector<Square> found;
    for (int y = top; y < bottom; ++y) {
        for (int x = 0; x < p.width; ++x) {
            if (seen[y * p.width + x] || !near(p.at(x, y), colour, tolerance)) continue;
            Square square;
            std::vector<std::pair<int, int>> stack{{x, y}};
            seen[y * p.width + x] = 1;
            while (!stack.empty()) {
                auto [cx, cy] = stack.back();
                stack.pop_back();
                ++square.pixels;
                square.min_x = std::min(square.min_x, cx);
                square.max_x = std::max(square.max_x, cx);
                square.min_y = std::min(square.min_y, cy);
                square.max_y = std::max(square.max_y, cy);
                for (auto [dx, dy] : std::array<std::pair<int, int>, 4>{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}}) {
                    int nx = cx + dx, ny = cy + dy;
                    if (nx < 0 || nx >= p.width || ny < top || ny >= bottom) continue;
                    if (seen[ny * p.width + nx] || !near(p.at(nx, ny), colour, tolerance)) continue;
                    seen[ny * p.width + nx] = 1;
                    stack.emplace_back(nx, ny);
                }
            }
            if (square.pixels >= min_pixels) found.push_back(square);
        }
    }
    return found;
}

// The top of the B站 badge's glyph square, the first of the sites.
std::optional<int> first_badge_top(const Picture& p) {
    auto found = squares_of(p, {0xFB, 0x72, 0x99}, 6, 200, 480, 150);
    if (found.empty()) return std::nullopt;
    return found.front().min_y;
}

// Pixels of muted text (or darker) in a box.
int text_pixels(const Picture& p, int x0, int y0, int x1, int y1) {
    int count = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (Rgb c = p.at(x, y); c.r + c.g + c.b < 3 * 180) ++count;
    return count;
}

// The line 14 px below the card: the sites title while the status line is
// empty (an empty line takes no room), the status line while it holds text.
constexpr int k_line_top = 228, k_line_bottom = 248;
// Where the first site badge's glyph square begins in each case.
constexpr int k_badges_top_alone = 265, k_badges_top_below_status = 298;

int dark_pixels(const Picture& p, int x0, int y0, int x1, int y1) {
    int count = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (Rgb c = p.at(x, y); c.r + c.g + c.b < 3 * 90) ++count;
    return count;
}

// Everything wrong with one picture of the first screen; empty when it is right.
// Positions follow the page's layout in a 480 by 700 window: 18 px top and
// 20 px side padding, a 34 px header, 14 px to the card, 18 px card padding.
std::vector<std::string> first_screen_faults(const Picture& p) {
    std::vector<std::string> faults;
    auto expect_colour = [&](const char* what, int x, int y, Rgb want, int tolerance) {
        if (!near(p.at(x, y), want, tolerance)) {
            faults.push_back(std::string(what) + " at " + std::to_string(x) + "," + std::to_string(y) + " is " +
                             describe(p.at(x, y)) + ", expected " + describe(want));
        }
    };
    if (p.width != 480 || p.height != 700) {
        faults.push_back("picture is " + std::to_string(p.width) + "x" + std::to_string(p.height));
        return faults;
    }
    expect_colour("page background", 30, 620, {246, 247, 248}, 2);
    expect_colour("card", 30, 172, {255, 255, 255}, 3);
    expect_colour("card's top line", 240, 66, {232, 232, 235}, 8);
    expect_colour("above the card", 240, 62, {242, 242, 248}, 6);
    expect_colour("disabled start button", 431, 172, {227, 229, 234}, 3);
    expect_colour("input field", 45, 111, {255, 255, 255}, 1);
    expect_colour("input field's line", 39, 111, {216, 216, 217}, 10);
    expect_colour("paste button's line", 440, 111, {216, 216, 217}, 10);

    // The logo's face runs from violet at the top left to amber at the bottom right.
    Rgb violet = p.at(26, 26), amber = p.at(46, 46);
    if (!(violet.b > violet.g + 50 && amber.r > amber.b + 100)) {
        faults.push_back("no logo at the left of the header: " + describe(violet) + ", " + describe(amber));
    }
    if (dark_pixels(p, 64, 18, 150, 42) < 40) faults.push_back("no dark title text right of the logo");
    if (dark_pixels(p, 160, 18, 420, 52) > 0) faults.push_back("something dark between the title and the menu button");
    if (dark_pixels(p, 0, 480, 480, 700) > 0) faults.push_back("something dark below the site badges");
    // The empty status line takes no room: the sites title follows the card.
    if (text_pixels(p, 20, k_line_top, 460, k_line_bottom) < 60) faults.push_back("no sites title below the card");
    if (text_pixels(p, 20, k_line_bottom, 460, k_line_bottom + 14) > 0) faults.push_back("text below the sites title");
    if (auto top = first_badge_top(p); !top || std::abs(*top - k_badges_top_alone) > 2) {
        faults.push_back("the first site badge begins at " + (top ? std::to_string(*top) : std::string("no row")) +
                         ", expected " + std::to_string(k_badges_top_alone));
    }

    // Fourteen solid glyph squares (two black ones) and Instagram's gradient,
    // in a centred block below the sites title.
    const std::array<Rgb, 13> solids{{{0xFB, 0x72, 0x99},
                                      {0x16, 0x18, 0x23},
                                      {0xFA, 0x9D, 0x3B},
                                      {0xFF, 0x24, 0x42},
                                      {0xE6, 0x16, 0x2D},
                                      {0x00, 0x66, 0xFF},
                                      {0xFF, 0x00, 0x00},
                                      {0x00, 0x00, 0x00},
                                      {0x18, 0x77, 0xF2},
                                      {0xFF, 0x45, 0x00},
                                      {0x1A, 0xB7, 0xEA},
                                      {0x91, 0x46, 0xFF},
                                      {0x00, 0x66, 0xDC}}};
    int count = 0, left = p.width, right = 0, top = p.height, bottom = 0;
    for (Rgb colour : solids) {
        auto found = squares_of(p, colour, 6, 250, 480, 150);
        size_t expected = colour.r == 0 && colour.g == 0 && colour.b == 0 ? 2 : 1;
        if (found.size() != expected) {
            faults.push_back(describe(colour) + " glyph squares: " + std::to_string(found.size()));
        }
        for (const auto& s : found) {
            ++count;
            left = std::min(left, s.min_x);
            right = std::max(right, s.max_x);
            top = std::min(top, s.min_y);
            bottom = std::max(bottom, s.max_y);
            if (s.max_x - s.min_x > 23 || s.max_y - s.min_y > 23) {
                faults.push_back(describe(colour) + " glyph square larger than 22 px");
            }
        }
    }
    if (squares_of(p, {0xF9, 0xCE, 0x34}, 40, 250, 480, 4).empty()) faults.push_back("no Instagram gradient");
    if (count == 14) {
        // The wrapping row fills the width: glyphs start near the left edge
        // and reach into the right part of the page.
        if (left < 20 || left > 70 || right < 360 || right > 460) {
            faults.push_back("badges span columns " + std::to_string(left) + " to " + std::to_string(right));
        }
        if (top < 260 || bottom > 450) {
            faults.push_back("badges span rows " + std::to_string(top) + " to " + std::to_string(bottom));
        }
    }
    return faults;
}

void write_script(const fs::path& file, const std::string& text) {
    std::ofstream(file) << text;
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

enum class Tools { Present, Missing };

class PageScreenshot : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
        fs::create_directories(m_env.root() / "runtime");
        fs::permissions(m_env.root() / "runtime", fs::perms::owner_all);
        m_env.set("XDG_RUNTIME_DIR", (m_env.root() / "runtime").string());
        // The start-up tools task may try to fetch: a closed loopback proxy
        // keeps every request on this machine.
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
            m_env.set(name, "http://127.0.0.1:9");
        }
        m_env.set("no_proxy", std::nullopt);
        m_env.set("NO_PROXY", std::nullopt);
    }

    // Starts the program and gives the id of its window, or an empty text.
    std::string start(Tools tools) {
        if (tools == Tools::Present) {
            const auto folder = m_env.root() / "data" / "PelkinHarbex" / "tools";
            fs::create_directories(folder);
            write_script(folder / "yt-dlp", "#!/bin/sh\necho 2023.03.04\n");
            write_script(folder / "ffmpeg", "#!/bin/sh\nexit 0\n");
        }
        const fs::path program = QUILLET_BINARY_DIR "/quillet";
        if (!fs::exists(program)) return {};
        if (!m_program.start(program)) return {};
        return m_program.wait_for_window(60s);
    }

    // Photographs the window until `faults_of` finds nothing or the time is
    // up, keeps the last picture for people and gives its faults.
    template <class Check>
    std::vector<std::string> photograph_until(const std::string& window, const std::string& name, Check faults_of,
                                              std::chrono::seconds limit) {
        const auto shots = fs::path(QUILLET_BINARY_DIR) / "gui-screenshots";
        fs::create_directories(shots);
        m_png = shots / (name + ".png");
        std::vector<std::string> faults{"no picture taken"};
        for (auto end = std::chrono::steady_clock::now() + limit;
             !faults.empty() && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(500ms);
            auto picture = photograph(window, m_png);
            faults = picture ? faults_of(*picture) : std::vector<std::string>{"unreadable picture"};
        }
        return faults;
    }

    const fs::path& picture() const { return m_png; }

private:
    quillet::testing::TempEnv m_env;
    quillet::testing::ProgramSession m_program;
    fs::path m_png;
};

TEST_F(PageScreenshot, FirstScreenLooksAsLaidOut) {
    // With the tools in place the snapshot leaves the status line empty.
    std::string window = start(Tools::Present);
    ASSERT_FALSE(window.empty()) << "no window titled Quillet appeared";
    for (const auto& fault : photograph_until(window, "page-first-screen", first_screen_faults, 45s)) {
        ADD_FAILURE() << fault << " (picture: " << picture() << ")";
    }
}

TEST_F(PageScreenshot, StartUpReachesTheNativeSide) {
    // Without tools, text reaches the status line only through the bridge: the
    // snapshot's first-use notice or a tools event. The page's own failure
    // text could appear only after its 15-second wait, so look for less.
    std::string window = start(Tools::Missing);
    ASSERT_FALSE(window.empty()) << "no window titled Quillet appeared";
    auto status_shown = [](const Picture& p) {
        // A status line with text takes its row, and the sites move down by it.
        auto top = first_badge_top(p);
        if (top && std::abs(*top - k_badges_top_below_status) <= 2 &&
            text_pixels(p, 20, k_line_top, 460, k_line_bottom) >= 60)
            return std::vector<std::string>{};
        return std::vector<std::string>{"the status line stayed empty"};
    };
    for (const auto& fault : photograph_until(window, "page-after-start-up", status_shown, 12s)) {
        ADD_FAILURE() << fault << " (picture: " << picture() << ")";
    }
}

TEST_F(PageScreenshot, StartWithoutALinkShowsTheRedToast) {
    // Typed text and Enter go through the real bridge to the start command,
    // whose refusal comes back as the red toast above the bottom edge.
    std::string window = start(Tools::Present);
    ASSERT_FALSE(window.empty()) << "no window titled Quillet appeared";
    auto page_drawn = [](const Picture& p) { return first_screen_faults(p); };
    ASSERT_TRUE(photograph_until(window, "page-before-start", page_drawn, 45s).empty());
    ASSERT_TRUE(run_program({"xdotool", "mousemove", "--window", window, "200", "111", "click", "1"}));
    ASSERT_TRUE(run_program({"xdotool", "type", "--window", window, "no link"}));
    ASSERT_TRUE(run_program({"xdotool", "key", "--window", window, "Return"}));
    auto red_toast = [](const Picture& p) {
        if (!squares_of(p, {0xB4, 0x23, 0x18}, 4, 620, 690, 400).empty()) return std::vector<std::string>{};
        return std::vector<std::string>{"no red toast near the bottom"};
    };
    for (const auto& fault : photograph_until(window, "page-start-refused", red_toast, 15s)) {
        ADD_FAILURE() << fault << " (picture: " << picture() << ")";
    }
}

}  // namespace
