#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The real program on the test display, driven from outside: started in a
// session bus of its own, found by its window, photographed.
namespace quillet::testing {

// Runs a program with arguments (no shell) and returns its standard output,
// or nothing when it could not start or did not exit with 0.
std::optional<std::string> run_program(std::vector<std::string> args);

// The program under test inside a session bus of its own, killed and reaped
// however the test ends. A bus shared across tests on one display would keep
// the accessibility bus of the first program, whose folder that test removes,
// and WebKit does not start once that bus is gone.
class ProgramSession {
public:
    ProgramSession() = default;
    ProgramSession(const ProgramSession&) = delete;
    ProgramSession& operator=(const ProgramSession&) = delete;
    ~ProgramSession();

    bool start(const std::filesystem::path& file);
    // The program's own process id among the runner's children (the bus
    // daemon is one too), once the runner has started it.
    std::optional<pid_t> pid() const;
    bool running() const;
    // The id of the program's visible window titled "Quillet", or an empty
    // text when none appeared in time or the program ended.
    std::string wait_for_window(std::chrono::seconds limit) const;

private:
    pid_t m_session = -1;
    std::filesystem::path m_program;
};

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// A binary PPM (P6, 8 bits) as ImageMagick writes it.
struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> bytes;

    static std::optional<Picture> load(const std::filesystem::path& file);
    Rgb at(int x, int y) const {
        size_t i = (static_cast<size_t>(y) * width + x) * 3;
        return {bytes[i], bytes[i + 1], bytes[i + 2]};
    }
};

// Photographs a window into `png` (kept for people) and reads it back.
std::optional<Picture> photograph(const std::string& window, const std::filesystem::path& png);

}  // namespace quillet::testing
