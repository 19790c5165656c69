#include "shell/bridge_protocol.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace quillet::bridge {

namespace {

constexpr std::string_view k_refused_origin = "command calls are accepted only from the program's own page";
constexpr std::string_view k_malformed = "malformed command call";

// The interface lives in a closure so that only this script knows the token;
// a frame that did not get the script cannot forge a call. The arguments
// travel as JSON text, because a raw value holding a function would leave the
// promise of the message unsettled.
//
// The script runs before any script of the page, and a call uses only what
// it took then. The message has no prototype, so a getter the page puts on
// Object.prototype (toJSON, say) never sees it, and with it the token.
constexpr std::string_view k_bridge_template = R"JS((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__QUILLET__")) return;
  var token = "@TOKEN@";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers ? handlers["@HANDLER@"] : undefined;
  var post = channel ? channel.postMessage.bind(channel) : null;
  var stringify = JSON.stringify;
  var toText = String;
  var ErrorType = Error;
  var resolved = Promise.resolve.bind(Promise);
  var rejected = Promise.reject.bind(Promise);
  var maxLength = @MAX_LENGTH@;
  var tooLarge = @TOO_LARGE@;
  var listeners = new Map();
  var nextId = 1;

  function invoke(name, args) {
    if (!post) return rejected(new ErrorType("the program's bridge is not available in this page"));
    var text;
    try {
      text = stringify({ __proto__: null, token: token, name: toText(name), args: args === undefined ? {} : args });
    } catch (e) {
      return rejected(e);
    }
    if (text.length > maxLength) return rejected(new ErrorType(tooLarge));
    try {
      return resolved(post(text));
    } catch (e) {
      return rejected(e);
    }
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject(new Error("listen needs a handler function"));
    var name = String(event);
    var id = nextId++;
    return invoke("plugin:event|listen", { event: name, handler: id }).then(function () {
      listeners.set(id, { event: name, handler: handler });
      return function unlisten() {
        if (!listeners.delete(id)) return Promise.resolve(null);
        return invoke("plugin:event|unlisten", { event: name, eventId: id });
      };
    });
  }

  function deliver(batch) {
    for (var i = 0; i < batch.length; i++) {
      var item = batch[i];
      listeners.forEach(function (entry, id) {
        if (entry.event !== item.event) return;
        try {
          entry.handler({ event: item.event, payload: item.payload, id: id });
        } catch (e) {
          console.error(e);
        }
      });
    }
  }

  var api = {};
  Object.defineProperty(api, "invoke", { value: invoke, enumerable: true });
  Object.defineProperty(api, "listen", { value: listen, enumerable: true });
  Object.defineProperty(window, "__QUILLET__", { value: api, enumerable: true });
  Object.defineProperty(window, "__QUILLET_DELIVER__", { value: deliver });
})();
)JS";

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

}  // namespace

std::string call_too_large_text() {
    return fmt::format("the command call is too large: at most {} characters", k_max_call_length);
}

std::string new_bridge_token() {
    if (sodium_init() < 0) {
        // Without a random source the bridge cannot be protected; starting
        // the shell with a guessable token would be worse than stopping.
        std::fputs("the random number source is not available\n", stderr);
        std::abort();
    }
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return std::string(hex, sizeof bytes * 2);
}

bool is_app_local_uri(std::string_view uri) {
    return uri == k_app_origin || (uri.starts_with(k_app_origin) && uri.substr(k_app_origin.size()).starts_with('/'));
}

std::expected<BridgeMessage, std::string> parse_message(std::string_view text, std::string_view token,
                                                        std::string_view view_uri) {
    std::optional<Json> parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return std::unexpected(std::string(k_malformed));
    Json& message = *parsed;
    auto token_field = message.find("token");
    bool token_ok = token_field != message.end() && token_field->is_string() && !token.empty();
    if (token_ok) {
        const auto& given = token_field->get_ref<const std::string&>();
        token_ok = given.size() == token.size() && sodium_memcmp(given.data(), token.data(), token.size()) == 0;
    }
    if (!token_ok || !is_app_local_uri(view_uri)) return std::unexpected(std::string(k_refused_origin));

    auto name = message.find("name");
    // An empty name is refused like every name that no command has, by the
    // command handler, not here.
    if (name == message.end() || !name->is_string()) return std::unexpected(std::string(k_malformed));
    BridgeMessage call{name->get<std::string>(), Json::object()};
    if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
        if (!args->is_object()) {
            return std::unexpected(fmt::format("invalid args for command {}: expected an object", call.name));
        }
        call.args = std::move(*args);
    }
    return call;
}

std::string script_safe_json(const Json& value) {
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    // "<" occurs in JSON text only inside strings, so the escape keeps the
    // value and keeps "</script>" and "<!--" out of any surrounding markup.
    replace_all(text, "<", "\\u003c");
    replace_all(text, "\u2028", "\\u2028");
    replace_all(text, "\u2029", "\\u2029");
    return text;
}

std::string bridge_script(std::string_view token) {
    std::string script(k_bridge_template);
    replace_all(script, "@TOKEN@", token);
    replace_all(script, "@HANDLER@", k_handler_name);
    replace_all(script, "@MAX_LENGTH@", std::to_string(k_max_call_length));
    replace_all(script, "@TOO_LARGE@", script_safe_json(Json(call_too_large_text())));
    return script;
}

std::string serialize_event(std::string_view event, const Json& payload) {
    return script_safe_json(Json{{"event", event}, {"payload", payload}});
}

const std::string_view k_event_batch_body =
    "typeof window.__QUILLET_DELIVER__ === \"function\" && window.__QUILLET_DELIVER__(JSON.parse(batch));";

std::string event_batch_array(std::span<const std::string> events) {
    std::size_t size = 2;
    for (const auto& event : events) size += event.size() + 1;
    std::string array;
    array.reserve(size);
    array += '[';
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i != 0) array += ',';
        array += events[i];
    }
    array += ']';
    return array;
}

bool EventQueue::push(std::string event) {
    return m_state.with([&](State& state) {
        state.pending.push_back(std::move(event));
        if (state.scheduled) return false;
        state.scheduled = true;
        return true;
    });
}

std::vector<std::string> EventQueue::take(std::size_t limit) {
    return m_state.with([&](State& state) {
        if (state.pending.size() <= limit) {
            state.scheduled = false;
            return std::exchange(state.pending, {});
        }
        auto split = state.pending.begin() + static_cast<std::ptrdiff_t>(limit);
        std::vector<std::string> batch(std::make_move_iterator(state.pending.begin()), std::make_move_iterator(split));
        state.pending.erase(state.pending.begin(), split);
        return batch;
    });
}

}  // namespace quillet::bridge
