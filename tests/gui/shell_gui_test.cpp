// Drives the real shell in this process: a test page calls commands through
// the bridge, listens to events and reports what it saw; an outside window on
// a loopback server must find no bridge.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/app_config.hpp"
#include "gui/gui_env.hpp"
#include "lib/core/guarded.hpp"
#include "lib/core/runtime.hpp"
#include "lib/core/version.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/shell.hpp"
#include "support/files.hpp"

namespace quillet {
namespace {

using quillet::testing::output_of;
using quillet::testing::read_file;

using namespace std::chrono_literals;

// The page gets events numbered 0 to 1999, the one with 1999 marked as last, and the test expects
// exactly this count.
constexpr int k_ticks = 2000;
// Text that must survive being embedded in a script: quotes, a closing
// script tag, the two JavaScript line separators and CJK.
constexpr std::string_view k_tricky = "\"q\" </script><!-- \u2028 \u2029 \\ 下载";

// The placeholders between @ signs are filled in by the test body before the page is served. Each
// call goes through settle(), which turns a rejection into a recorded result, so one refused call
// does not stop the rest. The order matters: dismiss_dialog must be answered before confirm()
// blocks the script, and the link covers the whole page, so it is added near the end. The report
// is sent outside the try block, so that an exception still reaches the test.
constexpr std::string_view k_test_page = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>shell test</title></head><body><script>
(async function () {
  const results = {};
  await new Promise((resolve) => (function poll() { window.__QUILLET__ ? resolve() : setTimeout(poll, 20); })());
  const q = window.__QUILLET__;
  const settle = (p) => Promise.resolve(p).then((v) => ({ ok: true, value: v }), (e) => ({ ok: false, error: String(e && e.message) }));
  try {
    results.services = [typeof q.dialog, typeof q.opener, typeof q.updater];
    results.echo = await settle(q.invoke("echo", { arg: @TRICKY@ }));
    results.unknown = await settle(q.invoke("no_such_command", {}));
    results.nameless = await settle(q.invoke("", {}));
    results.version = await settle(q.invoke("plugin:app|version", {}));
    results.forbidden = await settle(q.invoke("plugin:window|set_title", { title: "x" }));
    results.unavailable = await settle(q.invoke("plugin:window|title", {}));
    results.file_url = await settle(q.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" }));
    results.forged = await settle(window.webkit.messageHandlers.quillet.postMessage(
        JSON.stringify({ token: "0".repeat(64), name: "echo", args: { arg: "x" } })));
    // A page script that watches what is serialised, through a getter on
    // Object.prototype.toJSON or a replaced JSON.stringify, sees no token.
    const seen = [];
    const realStringify = JSON.stringify;
    const note = (value) => {
      if (value && typeof value === "object" && Object.prototype.hasOwnProperty.call(value, "token")) seen.push(String(value.token));
    };
    Object.defineProperty(Object.prototype, "toJSON", { configurable: true, get() { note(this); return undefined; } });
    JSON.stringify = function (value, replacer, space) { note(value); return realStringify(value, replacer, space); };
    const watched = await settle(q.invoke("echo", { arg: "watched" }));
    delete Object.prototype.toJSON;
    JSON.stringify = realStringify;
    results.watched = { answer: watched, seen };
    // Oversized calls, through the interface and posted directly with a
    // message the parser would take, are refused; a small call right after
    // them is answered at once.
    const big = "x".repeat(32 * 1024 * 1024);
    const outline = (p) => settle(p).then((r) => r.ok ? { ok: true, length: JSON.stringify(r.value).length } : r);
    const oversized = outline(q.invoke("echo", { arg: big }));
    const posted = outline(window.webkit.messageHandlers.quillet.postMessage(
        JSON.stringify({ token: "0".repeat(64), name: "echo", args: { arg: big } })));
    const started = performance.now();
    results.after_oversized = await settle(q.invoke("echo", { arg: "small" }));
    results.after_oversized_ms = performance.now() - started;
    results.oversized = await oversized;
    results.oversized_posted = await posted;
    const got = [];
    let texts_ok = true, shape_ok = true;
    let finish;
    const all = new Promise((resolve) => { finish = resolve; });
    const unlisten = await q.listen("tick", (e) => {
      got.push(e.payload.n);
      texts_ok = texts_ok && e.payload.text === @TRICKY@;
      shape_ok = shape_ok && e.event === "tick" && typeof e.id === "number";
      if (e.payload.last) finish();
    });
    await q.invoke("emit_ticks", {});
    await all;
    results.ticks = { count: got.length, ordered: got.every((n, i) => n === i), texts_ok, shape_ok };
    results.unlisten = await settle(unlisten());
    results.outside = await settle(q.invoke("open_outside", {}));
    results.clipboard = await settle(q.invoke("clipboard", { arg: "剪贴板 text" }));
    results.open_missing = await settle(q.invoke("open_missing", {}));
    await q.invoke("dismiss_dialog", {});
    results.confirm = confirm("继续吗？");
    results.open_dir = await settle(q.invoke("open_dir", {}));
    results.choose = await settle(q.invoke("choose", {}));
    const link = document.createElement("a");
    link.href = "@LINKED@";
    link.target = "_blank";
    link.textContent = "outside link";
    link.style.cssText = "position:fixed;left:0;top:0;width:100%;height:100%;display:block;font-size:40px";
    document.body.appendChild(link);
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    results.click_link = await settle(q.invoke("click_link", {}));
    results.after_click = location.href;
    location.href = "@AWAY@";
    await new Promise((resolve) => setTimeout(resolve, 300));
    results.still_here = location.href;
  } catch (e) {
    results.exception = String(e);
  }
  await q.invoke("report", { arg: JSON.stringify(results) });
})();
</script></body></html>
)HTML";

// Reports what an outside page can see of the bridge and its own inner size. It moves on to the
// next host only after /report has been answered, so the report is stored before the page goes
// away.
constexpr std::string_view k_outside_page = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>outside</title></head><body><script>
const handlers = window.webkit && window.webkit.messageHandlers;
const report = { bridge: typeof window.__QUILLET__, handler: String(!!(handlers && handlers.quillet)),
                 size: innerWidth + "x" + innerHeight };
fetch("/report?" + new URLSearchParams(report)).then(() => { location.href = "@ELSEWHERE@"; });
</script></body></html>
)HTML";

// On another host: a page whose link, filling the page, opens the next one
// as a new window, the way a sign-in can pass through pages of several hosts.
constexpr std::string_view k_elsewhere_page = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>elsewhere</title></head><body><script>
const link = document.createElement("a");
link.href = "@POPUP@?from=" + encodeURIComponent(location.href);
link.target = "_blank";
link.textContent = "next page";
link.style.cssText = "position:fixed;left:0;top:0;width:100%;height:100%;display:block;font-size:40px";
document.body.appendChild(link);
requestAnimationFrame(() => requestAnimationFrame(() => fetch("/elsewhere-ready")));
</script></body></html>
)HTML";

// Passes on the "from" address that the previous page put in the link, which tells the server
// which page opened this one.
constexpr std::string_view k_popup_page = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>popup</title></head><body><script>
fetch("/popup-seen?" + new URLSearchParams({ came_from: new URLSearchParams(location.search).get("from") }));
</script></body></html>
)HTML";

// Replaces every occurrence of `what`, which must not be empty, or the loop would never end.
std::string replaced(std::string text, std::string_view what, std::string_view with) {
    // The search resumes behind the inserted text, so a replacement that contains `what` is not
    // replaced again. With "a@X@b@X@" and "1" for "@X@", the first match at 1 gives "a1b@X@", the
    // search goes on from 2, and the result is "a1b1".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

// The query values of /report as plain text, for example "undefined", "false" and "400x300".
struct OutsideReport {
    std::string bridge;
    std::string handler;
    std::string size;
};

struct LoopbackSite {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    // Empty until the page has reported, which is how a waiting task tells "not yet" from a
    // report.
    Guarded<std::optional<OutsideReport>> report;
    Guarded<std::optional<std::string>> popup_came_from;
    std::atomic<bool> elsewhere_ready{false};
    // Counts requests for the page that the main window tries to move to; the test expects none.
    std::atomic<int> away_hits{0};

    LoopbackSite() {
        server.Get("/outside.html", [this](const httplib::Request&, httplib::Response& response) {
            // HttpOnly hides the cookie from page scripts, so it can only be seen through the
            // shell's own cookie calls. has_session() looks for exactly this name, value and flag.
            response.set_header("Set-Cookie", "session_id=abc123; Path=/; HttpOnly");
            // The port is read when a request arrives, not when the handler is registered, because
            // it is bound only at the end of the constructor.
            std::string elsewhere = fmt::format("http://localhost:{}/elsewhere.html", port);
            response.set_content(replaced(std::string(k_outside_page), "@ELSEWHERE@", elsewhere),
                                 "text/html; charset=utf-8");
        });
        server.Get("/elsewhere.html", [this](const httplib::Request&, httplib::Response& response) {
            std::string popup = fmt::format("http://127.0.0.1:{}/popup.html", port);
            response.set_content(replaced(std::string(k_elsewhere_page), "@POPUP@", popup), "text/html; charset=utf-8");
        });
        server.Get("/elsewhere-ready", [this](const httplib::Request&, httplib::Response& response) {
            // The page asks for this two animation frames after adding its link, so a click sent
            // from now on has a link to land on.
            elsewhere_ready = true;
            response.set_content("ok", "text/plain");
        });
        server.Get("/popup.html", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(k_popup_page), "text/html; charset=utf-8");
        });
        server.Get("/popup-seen", [this](const httplib::Request& request, httplib::Response& response) {
            popup_came_from.with([&](auto& value) { value = request.get_param_value("came_from"); });
            response.set_content("ok", "text/plain");
        });
        server.Get("/report", [this](const httplib::Request& request, httplib::Response& response) {
            report.with([&](auto& value) {
                value = OutsideReport{request.get_param_value("bridge"), request.get_param_value("handler"),
                                      request.get_param_value("size")};
            });
            response.set_content("ok", "text/plain");
        });
        server.Get("/away.html", [this](const httplib::Request&, httplib::Response& response) {
            ++away_hits;
            response.set_content("away", "text/plain");
        });
        // Binding before the thread starts means the port is known when the constructor returns. A
        // failed bind gives -1, which the test body catches by asking for a port above 0.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~LoopbackSite() {
        // stop() makes listen_after_bind() return. The join has to follow, since destroying a
        // thread that is still joinable ends the process.
        server.stop();
        thread.join();
    }
};

// Polls every 50 ms and blocks its caller, so it is used inside spawned tasks and helper threads,
// not directly in the command handler.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        sleep_for(50ms);
    }
    // One last look after the deadline counts a condition that came true during the final sleep,
    // and means `done` is asked at least once even with a limit of zero.
    return done();
}

// Takes the outside window through its whole life and records each step under a key that the test
// body checks. Its waits alone may add up to 30 + 30 + 30 + 10 + 10 = 110 seconds, close to the
// watchdog's 120 for the whole run, so a longer limit here needs a longer watchdog.
Json outside_window_checks(ShellHandle app, LoopbackSite& site) {
    Json summary = Json::object();
    std::string url = fmt::format("http://127.0.0.1:{}/outside.html", site.port);
    // "yuanbao" is the label that every later call on this window uses, and also the folder name
    // in the test's last check. The search for a window to click relies on the title "outside"
    // staying, although the page shown by then is titled "elsewhere".
    auto created = app.create_window(WindowRequest{"yuanbao", url, "outside", 400, 300});
    summary["created"] = created.has_value();
    summary["exists"] = app.get_window("yuanbao");
    bool reported = wait_until([&] { return site.report.copy().has_value(); }, 30s);
    auto report = site.report.copy();
    summary["bridge"] = reported ? report->bridge : "no report";
    summary["handler"] = reported ? report->handler : "no report";
    summary["size"] = reported ? report->size : "no report";
    // A user's click on the page's link for a new window.
    bool clicked = false;
    if (wait_until([&] { return site.elsewhere_ready.load(); }, 30s)) {
        // The trailing newline is trimmed because the id goes into the middle of the next shell
        // command, where a newline would cut that command in two.
        std::string id = output_of("xdotool search --onlyvisible --name '^outside$' | head -n1");
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        // 200, 150 is the middle of the 400 by 300 window, and the link fills the page there.
        // Without an id nothing is run and the click counts as failed.
        clicked = !id.empty() && std::system(("xdotool mousemove --window " + id + " 200 150 click 1").c_str()) == 0;
    }
    summary["clicked"] = clicked;
    // Set only when the script of the last page has run, so this proves that the page was loaded
    // and not merely asked for.
    bool followed = wait_until([&] { return site.popup_came_from.copy().has_value(); }, 30s);
    summary["popup_came_from"] = followed ? *site.popup_came_from.copy() : "the popup never loaded";
    // A failed cookie read counts as "not there", which lets wait_until() simply try again.
    auto has_session = [&] {
        auto cookies = app.window_cookies("yuanbao");
        if (!cookies) return false;
        for (const auto& cookie : *cookies) {
            if (cookie.name == "session_id" && cookie.value == "abc123" && cookie.http_only) return true;
        }
        return false;
    };
    summary["cookie_seen"] = wait_until(has_session, 10s);
    summary["focus"] = app.focus_window("yuanbao").has_value();
    auto cookies = app.window_cookies("yuanbao");
    if (cookies) {
        for (const auto& cookie : *cookies) {
            // The cookie is handed back just as it was read, so the deletion names the same cookie
            // the shell reported.
            if (cookie.name == "session_id")
                summary["deleted"] = app.delete_window_cookie("yuanbao", cookie).has_value();
        }
    }
    // A single look without waiting: the cookie has to be gone by the time the deletion has
    // returned.
    summary["cookie_after_delete"] = has_session();
    summary["closed"] = app.close_window("yuanbao").has_value();
    // Allows up to 10 seconds for the window to leave the shell's list after close_window() has
    // returned.
    summary["gone"] = wait_until([&] { return !app.get_window("yuanbao"); }, 10s);
    summary["missing_window"] = app.focus_window("nobody").has_value();
    return summary;
}

// A default handler for folders and http links that only writes down what it
// was asked to open, so opening with the system can be seen without a desktop.
std::filesystem::path register_recording_handler(const std::filesystem::path& root) {
    // Works only while the desktop's data and config folders are `root`/data and `root`/config,
    // where the two files below are looked up. Returns the file that collects the opened
    // addresses, which does not exist until the first one arrives.
    auto marker = root / "opened.txt";
    auto script = root / "record-open.sh";
    // Each open appends one line, and the quotes around $1 keep a path with spaces whole. The
    // temporary stream is closed at the end of this statement, so the script is complete and no
    // longer open for writing when it is run.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << marker.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto applications = root / "data" / "applications";
    std::filesystem::create_directories(applications);
    // The file name is the id by which mimeapps.list refers to this entry, so the two must change
    // together.
    std::ofstream(applications / "quillet-test-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
        << " %u\nMimeType=inode/directory;x-scheme-handler/http;\nNoDisplay=true\n";
    std::filesystem::create_directories(root / "config");
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\ninode/directory=quillet-test-recorder.desktop\n"
           "x-scheme-handler/http=quillet-test-recorder.desktop\n";
    return marker;
}

// Splits at newlines and drops empty lines, so "a\n\nb" gives "a" and "b". The last line needs no
// newline, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Returns true when the call has been answered or a started task will answer it, and false for a
// name it does not know, leaving that call unanswered. Slow work goes to spawned tasks, which hold
// `call` by value because this function returns before they finish. `site` is held by reference,
// as it belongs to the test body around the shell's run.
bool handle_test_command(ShellHandle app, const CommandCallPtr& call, LoopbackSite& site, Guarded<Json>& report,
                         const std::filesystem::path& root, const std::filesystem::path& marker) {
    const std::string& name = call->name();
    if (name == "echo") {
        call->answer(Json{{"echo", call->args().value("arg", "")}});
    } else if (name == "emit_ticks") {
        // The answer comes after the last event, but the page also waits for the tick marked last,
        // so it does not depend on which of the two reaches it first.
        app.spawn_task([app, call] {
            for (int n = 0; n < k_ticks; ++n) {
                (void)app.emit_event("tick", Json{{"n", n}, {"text", k_tricky}, {"last", n == k_ticks - 1}});
            }
            call->answer(nullptr);
        });
    } else if (name == "open_outside") {
        app.spawn_task([app, call, &site] { call->answer(outside_window_checks(app, site)); });
    } else if (name == "clipboard") {
        app.spawn_task([app, call] {
            auto written = app.write_clipboard_text(call->args().value("arg", ""));
            auto read = app.read_clipboard_text();
            // A failed read puts its error where the text would be, so it shows up in the test's
            // comparison.
            call->answer(Json{{"written", written.has_value()}, {"read", read ? *read : "error: " + read.error()}});
        });
    } else if (name == "open_missing") {
        app.spawn_task([app, call] {
            auto opened = app.open_with_system("/nonexistent/quillet-test.unknownext");
            call->answer(Json{{"ok", opened.has_value()}, {"error", opened ? "" : opened.error()}});
        });
    } else if (name == "open_dir") {
        app.spawn_task([app, call, root, marker] {
            // The space in the name shows whether the path reaches the handler as one argument.
            auto folder = root / "to open";
            std::filesystem::create_directories(folder);
            auto opened = app.open_with_system(folder.string());
            // The handler is a separate process that may write after open_with_system() has
            // returned, so the marker file is polled.
            bool seen = wait_until([&] { return read_file(marker).find(folder.string()) != std::string::npos; }, 20s);
            call->answer(Json{{"ok", opened.has_value()}, {"seen", seen}});
        });
    } else if (name == "choose") {
        app.spawn_task([app, call, root] {
            auto start = root / "start here";
            std::filesystem::create_directories(start);
            // A user answers the chooser: Return takes the folder it shows,
            // Escape closes it without a choice.
            auto answer_with = [](std::string key) {
                // The key is captured by value, as the thread goes on after answer_with() has
                // returned.
                return std::thread([key] {
                    std::string dialog;
                    wait_until(
                        [&] {
                            // The pattern ^$ matches windows with an empty title, which is how the
                            // chooser is told apart from the titled windows.
                            dialog = output_of("xdotool search --onlyvisible --name '^$' | tail -n1");
                            return !dialog.empty();
                        },
                        20s);
                    sleep_for(500ms);
                    std::system(("xdotool windowfocus --sync " + lines_of(dialog).front() + " key " + key).c_str());
                });
            };
            // The user thread must start first, since choose_folder() holds this task until
            // someone answers the chooser. Each thread is joined before the next starts: assigning
            // to a thread that is still joinable would end the process, and two users at once
            // could answer the same chooser.
            std::thread user = answer_with("Return");
            auto taken = app.choose_folder(start);
            user.join();
            user = answer_with("Escape");
            auto cancelled = app.choose_folder(start);
            user.join();
            call->answer(Json{{"taken", taken ? taken->string() : "none"},
                              {"start", start.string()},
                              {"cancelled", cancelled ? cancelled->string() : "none"}});
        });
    } else if (name == "dismiss_dialog") {
        // The page's confirm blocks its script until a user answers the
        // message box; this user says no.
        std::thread([] {
            // The thread is detached and may outlast this call, so it captures nothing and works
            // only on its own variables.
            std::string box;
            wait_until(
                [&] {
                    box = output_of("xdotool search --onlyvisible --name '^$' | tail -n1");
                    return !box.empty();
                },
                20s);
            if (box.empty()) return;
            sleep_for(300ms);
            std::system(("xdotool windowfocus --sync " + lines_of(box).front() + " key Escape").c_str());
        }).detach();
        // Answered at once, without waiting for the box: the page opens its confirm only after
        // this answer, so waiting here would leave both sides stuck.
        call->answer(nullptr);
    } else if (name == "click_link") {
        // Without a window id, xdotool takes 200, 200 as a point on the screen, so the main window
        // has to cover it.
        app.spawn_task([call, marker, &site] {
            // A real click of the main button on the link that fills the page.
            int clicked = std::system("xdotool mousemove --sync 200 200 click 1");
            // The server has no page at this address. The click shows only in the marker file,
            // once the system's handler for http has been given the link.
            std::string linked = fmt::format("http://127.0.0.1:{}/linked", site.port);
            bool seen = wait_until([&] { return read_file(marker).find(linked) != std::string::npos; }, 20s);
            call->answer(Json{{"clicked", clicked == 0}, {"seen", seen}});
        });
    } else if (name == "report") {
        // Parsing without exceptions turns broken text into a discarded value, which the test body
        // then rejects as not being an object.
        report.with([&](Json& value) { value = Json::parse(call->args().value("arg", "{}"), nullptr, false); });
        call->answer(nullptr);
        // Closing the main window lets the shell's run return, so this comes last, after the
        // report is stored and the page has its answer.
        app.spawn_task([app] { (void)app.close_window("main"); });
    } else {
        // The shell turns this into the "not found" error that the test expects for the unknown
        // and the empty name.
        return false;
    }
    return true;
}

// Prepares everything the page needs, then runs the shell on this thread until the main window
// closes, and only afterwards checks what was gathered. The environment comes first because the
// recording handler is written below its root. The site, the report and the marker are declared
// before the builder, whose handler refers to them, so they outlive it.
TEST(ShellGui, PageCallsCommandsAndReceivesEventsAndOutsidePagesGetNoBridge) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    testing::GuiEnv env;

    LoopbackSite site;
    ASSERT_GT(site.port, 0);
    // script_safe_json() yields a complete literal with its quotes, so the page uses @TRICKY@
    // bare, both to send the text and to compare it. The two addresses below go inside quotes that
    // the page already has.
    std::string page = replaced(std::string(k_test_page), "@TRICKY@", bridge::script_safe_json(Json(k_tricky)));
    page = replaced(page, "@AWAY@", fmt::format("http://127.0.0.1:{}/away.html", site.port));
    page = replaced(page, "@LINKED@", fmt::format("http://127.0.0.1:{}/linked", site.port));
    const auto marker = register_recording_handler(env.root());
    const PageFile files[] = {{"index.html", "text/html; charset=utf-8", page}};
    auto config = app_context(PageFiles(files));
    ASSERT_TRUE(config.has_value());

    Guarded<Json> report;
    std::atomic<bool> setup_ran{false};
    // A watchdog closes the window if the page never reports, so a broken
    // bridge fails the test instead of hanging it.
    auto watchdog_armed = std::make_shared<std::atomic<bool>>(true);

    ShellBuilder builder;
    builder.dialog_service().opener_service().updater_service().manage(std::make_shared<Shared>(Json::object()));
    builder.command_handler([&](ShellHandle app, const CommandCallPtr& call) {
        return handle_test_command(app, call, site, report, env.root(), marker);
    });
    // The flag is shared by value, so it lives as long as the watchdog task does, even if that
    // task is still asleep when this function ends.
    builder.setup([&, watchdog_armed](ShellHandle app) {
        setup_ran = true;
        app.spawn_task([app, watchdog_armed] {
            // 1200 × 100 ms gives the page about 120 seconds. Sleeping in short slices lets the
            // task end soon after the flag is cleared.
            for (int i = 0; i < 1200 && *watchdog_armed; ++i) sleep_for(100ms);
            if (*watchdog_armed) (void)app.close_window("main");
        });
    });
    auto code = builder.run(std::move(*config));
    *watchdog_armed = false;

    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(setup_ran);
    // The copy is not const, so asking for a missing result yields null and fails that comparison.
    Json results = report.copy();
    ASSERT_TRUE(results.is_object()) << "the page never reported";
    SCOPED_TRACE(results.dump(2));
    EXPECT_FALSE(results.contains("exception"));
    EXPECT_EQ(results["services"], Json::array({"object", "object", "object"}));
    EXPECT_EQ(results["echo"], (Json{{"ok", true}, {"value", {{"echo", k_tricky}}}}));
    EXPECT_EQ(results["unknown"], (Json{{"ok", false}, {"error", "Command no_such_command not found"}}));
    EXPECT_EQ(results["nameless"], (Json{{"ok", false}, {"error", "Command  not found"}}));
    // handle_test_command() knows no such name, so this answer comes from the shell itself.
    EXPECT_EQ(results["version"], (Json{{"ok", true}, {"value", std::string(kAppVersion)}}));
    EXPECT_EQ(results["forbidden"], (Json{{"ok", false}, {"error", "shell command window|set_title not allowed"}}));
    EXPECT_EQ(results["unavailable"], (Json{{"ok", false}, {"error", "shell command window|title is not available"}}));
    EXPECT_EQ(results["file_url"]["ok"], false);
    EXPECT_EQ(results["forged"]["ok"], false);
    // "ordered" means that the event at position i carried n = i. Together with the count, this
    // rules out lost, doubled and swapped events.
    EXPECT_EQ(results["ticks"], (Json{{"count", k_ticks}, {"ordered", true}, {"texts_ok", true}, {"shape_ok", true}}));
    EXPECT_EQ(results["unlisten"]["ok"], true);

    const Json& outside = results["outside"]["value"];
    EXPECT_EQ(outside["created"], true);
    EXPECT_EQ(outside["exists"], true);
    // Neither the script interface nor the message handler behind it may exist in the outside
    // window.
    EXPECT_EQ(outside["bridge"], "undefined");
    EXPECT_EQ(outside["handler"], "false");
    // The size asked for is the page's own area.
    EXPECT_EQ(outside["size"], "400x300");
    // The window followed a page of another host, and the new window that
    // page opened, in the same window.
    EXPECT_EQ(outside["clicked"], true);
    // The address names localhost, so the last page was opened by the page on the other host and
    // not by the first one.
    EXPECT_EQ(outside["popup_came_from"], fmt::format("http://localhost:{}/elsewhere.html", site.port));
    EXPECT_EQ(outside["cookie_seen"], true);
    EXPECT_EQ(outside["focus"], true);
    EXPECT_EQ(outside["deleted"], true);
    EXPECT_EQ(outside["cookie_after_delete"], false);
    EXPECT_EQ(outside["closed"], true);
    EXPECT_EQ(outside["gone"], true);
    EXPECT_EQ(outside["missing_window"], false);

    EXPECT_EQ(results["clipboard"]["value"], (Json{{"written", true}, {"read", "剪贴板 text"}}));
    EXPECT_EQ(results["open_missing"]["value"]["ok"], false);
    EXPECT_FALSE(results["open_missing"]["value"]["error"].get<std::string>().empty());
    EXPECT_EQ(results["confirm"], false);
    // Return accepts the folder the chooser opened with, so the choice has to equal the start
    // folder.
    EXPECT_EQ(results["choose"]["value"]["taken"], results["choose"]["value"]["start"]);
    EXPECT_EQ(results["choose"]["value"]["cancelled"], "none");
    EXPECT_EQ(results["open_dir"]["value"], (Json{{"ok", true}, {"seen", true}}));
    EXPECT_EQ(results["click_link"]["value"], (Json{{"clicked", true}, {"seen", true}}));
    // The link went to the system's handler, so the page that held it must not have moved.
    EXPECT_EQ(results["after_click"], "app://localhost/index.html");
    EXPECT_EQ(results["still_here"], "app://localhost/index.html");
    // The page sets its location to /away.html and waits 300 ms. No hit means the move was stopped
    // before a request went out.
    EXPECT_EQ(site.away_hits.load(), 0);
    // The recorder is the default for http, so a new window handed to the system would have left
    // its address in the marker file.
    EXPECT_EQ(read_file(marker).find("popup.html"), std::string::npos) << "the outside window's new window left it";
    EXPECT_TRUE(
        std::filesystem::exists(env.root() / "data" / "PelkinHarbex" / "webview" / "yuanbao" / "cookies.sqlite"));
}

}  // namespace
}  // namespace quillet
