#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/guarded.hpp"
#include "lib/core/json.hpp"

namespace quillet::bridge {

// The name under which the main window's content manager receives calls.
inline constexpr std::string_view k_handler_name = "quillet";
// Every page of the program is served under this origin.
inline constexpr std::string_view k_app_origin = "app://localhost";

// The longest call message the bridge reads, in UTF-16 code units (the
// length of the page's JavaScript string): far above any call the page
// makes, and short enough that reading it never holds up the window.
inline constexpr std::size_t k_max_call_length = 1024 * 1024;

// The refusal of a longer call, the same from the script and the shell.
std::string call_too_large_text();

// A fresh secret of 64 hexadecimal digits, made once per launch. Only the
// script injected into the program's own page holds it.
std::string new_bridge_token();

// True when the address is a page of the program: "app://localhost/...".
bool is_app_local_uri(std::string_view uri);

struct BridgeMessage {
    std::string name;
    Json args;
};

// Reads one call from the page. Refuses it unless it carries the launch's
// token and the view that sent it shows an app-local page.
std::expected<BridgeMessage, std::string> parse_message(std::string_view text, std::string_view token,
                                                        std::string_view view_uri);

// JSON text that can stand inside a script or an HTML document unchanged:
// "<", U+2028 and U+2029 are written as escapes, invalid UTF-8 is replaced.
std::string script_safe_json(const Json& value);

// The global script interface of the program's page, holding the token.
std::string bridge_script(std::string_view token);

// One event, serialised once by the thread that emits it.
std::string serialize_event(std::string_view event, const Json& payload);

// The body of the one function that hands a batch of events to the page's
// listeners, in order. Its argument `batch` is the text of
// `event_batch_array`: the body never changes, so the web process compiles
// it once, and JSON.parse reads the batch much faster than the script
// parser would read it as a literal.
extern const std::string_view k_event_batch_body;
std::string event_batch_array(std::span<const std::string> events);

// Events waiting for the next turn of the main loop. `push` returns true
// when no drain is scheduled yet, so exactly one drain is posted per batch.
// `take` hands out at most `limit` events; while events remain the drain
// stays scheduled and the caller takes again.
class EventQueue {
public:
    bool push(std::string event);
    std::vector<std::string> take(std::size_t limit = SIZE_MAX);

private:
    struct State {
        std::vector<std::string> pending;
        bool scheduled = false;
    };
    Guarded<State> m_state;
};

}  // namespace quillet::bridge
