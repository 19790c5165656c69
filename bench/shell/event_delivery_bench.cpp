// Emits 100,000 progress-sized events from a worker into a page that checks
// their order, and reports events per second and memory growth of the UI and
// web processes.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "config/app_config.hpp"
#include "lib/core/guarded.hpp"
#include "lib/core/runtime.hpp"
#include "shell/shell.hpp"

namespace {

using namespace quillet;
using Clock = std::chrono::steady_clock;

// Measures how fast the shell carries events from native code to a page, and at what memory cost.
// The page subscribes, then calls go, which starts a worker task that emits the numbered events;
// on the last one the page calls done with its findings, and the window is closed. Times and
// memory readings gather in one shared Run, which main prints once the shell has returned.
constexpr int k_events = 100000;

// Awaiting listen before invoking go means the subscription is in place before the first event is
// emitted. Each n is compared with the running count, so if event 5 were missing, n 6 would meet
// count 5 and clear ordered. The report is sent on the event with the last number, whatever the
// count is by then.
constexpr std::string_view k_page = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>events</title></head><body><script>
(async function () {
  await new Promise((resolve) => (function poll() { window.__QUILLET__ ? resolve() : setTimeout(poll, 10); })());
  const q = window.__QUILLET__;
  let count = 0, ordered = true;
  await q.listen("progress", (e) => {
    if (e.payload.n !== count) ordered = false;
    count++;
    if (e.payload.n === @LAST@) q.invoke("done", { arg: JSON.stringify({ count, ordered }) });
  });
  q.invoke("go", {});
})();
</script></body></html>
)HTML";

// Kilobytes of a field of /proc/<pid>/status ("VmHWM", "VmRSS").
long status_kb(pid_t pid, std::string_view field) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        // The colon must follow the name directly, so a mere prefix of a longer field name does
        // not match. For "VmRSS:   2048 kB", stol skips the blanks, stops at the unit and gives
        // 2048.
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return 0;
}

// Builds a parent-to-children map from one pass over /proc, then walks it from root with a stack,
// so grandchildren are found too. The result leaves out root itself.
std::vector<pid_t> descendants(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        pid_t pid = 0;
        try {
            // Entries such as "meminfo" are not numbers; stoi throws on them and they are skipped.
            pid = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name stands in parentheses and may itself contain blanks or a ")", so fields
        // are read from after the last one: "42 (a) b) S 7" yields state S and parent 7. A process
        // that has ended meanwhile leaves the text empty and is passed over.
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        children.emplace(parent, pid);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        pid_t next = todo.back();
        todo.pop_back();
        auto [begin, end] = children.equal_range(next);
        for (auto it = begin; it != end; ++it) {
            found.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return found;
}

std::string comm(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/comm", pid));
    std::string name;
    std::getline(in, name);
    return name;
}

// Adds up the field over the web processes below this one, giving 0 if there are none. For VmHWM
// this is a sum of separate peaks, which need not have occurred at the same moment.
long web_process_kb(std::string_view field) {
    long total = 0;
    for (pid_t pid : descendants(::getpid())) {
        // The kernel cuts command names to 15 characters, so the final "s" of WebKitWebProcess is
        // absent here.
        if (comm(pid).starts_with("WebKitWebProces")) total += status_kb(pid, field);
    }
    return total;
}

// Filled in by both the worker task and the command handler, hence reached through Guarded. The
// memory figures are in kilobytes, as /proc gives them.
struct Run {
    Clock::time_point start;
    Clock::time_point emitted;
    Clock::time_point end;
    long ui_rss_before = 0;
    long web_rss_before = 0;
    long web_peak = 0;
    Json report;
};

}  // namespace

int main() {
    std::string page(k_page);
    // The 6 is the length of the placeholder; numbering starts at 0, so 100,000 events end at
    // 99999.
    page.replace(page.find("@LAST@"), 6, std::to_string(k_events - 1));
    const PageFile files[] = {{"index.html", "text/html; charset=utf-8", page}};
    auto config = app_context(PageFiles(files));
    if (!config) return 1;

    auto run = std::make_shared<Guarded<Run>>();
    ShellBuilder builder;
    builder.manage(std::make_shared<Shared>(Json::object()));
    builder.command_handler([run](ShellHandle app, const CommandCallPtr& call) {
        if (call->name() == "go") {
            call->answer(nullptr);
            app.spawn_task([app, run] {
                run->with([](Run& r) {
                    // The baselines are read before the clock starts, which keeps the /proc scan
                    // out of the measured time.
                    r.ui_rss_before = status_kb(::getpid(), "VmRSS");
                    r.web_rss_before = web_process_kb("VmRSS");
                    r.start = Clock::now();
                });
                for (int n = 0; n < k_events; ++n) {
                    (void)app.emit_event("progress", Json{{"phase", "download"},
                                                          {"percent", n * 100.0 / k_events},
                                                          {"text", "正在下载 video-title.mp4"},
                                                          {"speed", 1234567.8 + n},
                                                          {"eta", k_events - n},
                                                          {"n", n}});
                }
                // Marks when the emit calls have returned, not when the page has received the
                // events; r.end covers delivery as well.
                run->with([](Run& r) { r.emitted = Clock::now(); });
            });
            return true;
        }
        if (call->name() == "done") {
            run->with([&](Run& r) {
                // The end time is taken first so that scanning /proc and parsing the report do not
                // count. The web process's peak has to be read while that process still exists, so
                // before the window is closed.
                r.end = Clock::now();
                r.web_peak = web_process_kb("VmHWM");
                // The page sends its report as JSON text inside the arg string, which therefore
                // needs a parse of its own. Without arg, the empty object later reads as count 0
                // and not in order.
                r.report = Json::parse(call->args().value("arg", "{}"), nullptr, false);
            });
            call->answer(nullptr);
            app.spawn_task([app] { (void)app.close_window("main"); });
            return true;
        }
        return false;
    });
    auto code = builder.run(std::move(*config));
    if (!code) {
        std::fprintf(stderr, "the shell did not start: %s\n", code.error().c_str());
        return 1;
    }
    Run result = run->with([](Run& r) { return r; });
    double seconds = std::chrono::duration<double>(result.end - result.start).count();
    // This process's own high-water mark can still be read after the shell has returned. It covers
    // the whole life of the process, including any peak before the baseline, which is why the
    // growth is printed as "at most".
    long ui_peak = status_kb(::getpid(), "VmHWM");
    std::printf("events: %d delivered %s, in order: %s\n", result.report.value("count", 0),
                result.report.value("count", 0) == k_events ? "(all)" : "(MISSING)",
                result.report.value("ordered", false) ? "yes" : "NO");
    std::printf("time: %.3f s, %.0f events/s (the worker emitted all in %.3f s)\n", seconds,
                seconds > 0 ? k_events / seconds : 0.0,
                std::chrono::duration<double>(result.emitted - result.start).count());
    std::printf("UI process: RSS before %.1f MiB, peak %.1f MiB (growth at most %.1f MiB)\n",
                result.ui_rss_before / 1024.0, ui_peak / 1024.0, (ui_peak - result.ui_rss_before) / 1024.0);
    std::printf("web process: RSS before %.1f MiB, peak %.1f MiB (growth at most %.1f MiB)\n",
                result.web_rss_before / 1024.0, result.web_peak / 1024.0,
                (result.web_peak - result.web_rss_before) / 1024.0);
    // The exit status is 0 only if the page counted all the events and saw them in order, so a
    // calling script can detect a loss without reading the text.
    return result.report.value("count", 0) == k_events && result.report.value("ordered", false) ? 0 : 1;
}
