/*
 * Carries calls from the page to native code and events back to the page. on_message checks a
 * posted call and routes it by prefix, either to a shell command that is settled on the spot or to
 * the program's command handler, whose answer may come from another thread and is posted to the
 * main one. In the other direction queue_page_event stores serialized events and drain_events
 * sends them in batches, one evaluation at a time. Both directions share one ShellCore, which
 * holds the windows, the token and the event queue.
 */
#include "shell/bridge_channel.hpp"

#include <fmt/format.h>

#include <variant>

#include "shell/main_thread.hpp"
#include "shell/shell_commands.hpp"

namespace quillet {

namespace {

// One call waiting for its answer. It is touched and freed only on the main
// thread; a call that ends without an answer is refused rather than left
// pending, so the page's promise always settles.
struct PendingReply {
    // Both pointers are references owned by this object and released in its destructor.
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    std::string name;
    bool answered = false;

    // The first answer wins and later ones are ignored, so a reply is never used twice.
    void settle(const std::expected<Json, std::string>& result) {
        if (answered) return;
        answered = true;
        if (result) {
            // With the replace handler, ill-formed UTF-8 in an answer becomes U+FFFD instead of
            // throwing inside a main loop callback.
            std::string text = result->dump(-1, ' ', false, Json::error_handler_t::replace);
            JSCValue* value = jsc_value_new_from_json(context, text.c_str());
            if (value) {
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
                return;
            }
            webkit_script_message_reply_return_error_message(reply, "the answer could not be read");
            return;
        }
        webkit_script_message_reply_return_error_message(reply, result.error().c_str());
    }

    ~PendingReply() {
        // This must come before the releases below, because settling uses both the reply and the
        // context.
        if (!answered) settle(std::unexpected(fmt::format("command {} ended without an answer", name)));
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
};

using PendingReplyPtr = std::shared_ptr<PendingReply>;

// Takes its own references to the reply and the message's context, since the answer may come long
// after the signal handler has returned.
PendingReplyPtr make_pending(WebKitScriptMessageReply* reply, JSCValue* message, std::string name) {
    auto* pending =
        new PendingReply{webkit_script_message_reply_ref(reply),
                         static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(message))), std::move(name)};
    // The last holder may be a worker; the reply is released on the main thread.
    return PendingReplyPtr(pending, [](PendingReply* p) { post_to_main([p] { delete p; }); });
}

// The posted closure holds a share of the call, so the deletion cannot overtake this answer even
// when the caller drops its own share at once.
void answer_from_any_thread(const PendingReplyPtr& pending, std::expected<Json, std::string> result) {
    post_to_main([pending, result = std::move(result)] { pending->settle(result); });
}

std::expected<void, std::string> show_folder(const std::string& folder) {
    GObjectPtr<GFile> file = adopt(g_file_new_for_path(folder.c_str()));
    GCharPtr uri(g_file_get_uri(file.get()));
    return launch_default_for_uri(uri.get());
}

// decide_shell_command only picks an outcome; the effects happen here. All of it runs on the main
// thread within on_message, so the call can be settled directly without posting.
void run_shell_command(const ShellCorePtr& core, const PendingReplyPtr& pending, std::string_view command,
                       const Json& args) {
    ShellCommandContext context{core->config, "main", core->shell_version};
    ShellCommandOutcome outcome = decide_shell_command(context, command, args);
    // Null is the answer for outcomes that only have an effect. Opening or revealing replaces it
    // with an error on failure, while an event for another target still succeeds with null.
    std::expected<Json, std::string> result = Json(nullptr);
    if (auto* answer = std::get_if<ShellAnswer>(&outcome)) {
        result = std::move(answer->value);
    } else if (auto* refusal = std::get_if<ShellRefusal>(&outcome)) {
        result = std::unexpected(std::move(refusal->text));
    } else if (auto* open = std::get_if<OpenAddress>(&outcome)) {
        if (auto opened = launch_default_for_uri(open->url.c_str()); !opened) result = std::unexpected(opened.error());
    } else if (auto* reveal = std::get_if<RevealPath>(&outcome)) {
        if (auto shown = show_folder(reveal->folder); !shown) result = std::unexpected(shown.error());
    } else if (auto* emit = std::get_if<EmitToPage>(&outcome)) {
        // Only the main window's page listens; another target has nobody to hear.
        if (!emit->target || *emit->target == "main") queue_page_event(core, emit->event, emit->payload);
    }
    pending->settle(result);
}

void run_program_command(const ShellCorePtr& core, const PendingReplyPtr& pending, bridge::BridgeMessage message) {
    auto call = std::make_shared<CommandCall>(
        message.name, std::move(message.args),
        [pending](std::expected<Json, std::string> result) { answer_from_any_thread(pending, std::move(result)); });
    // The first two checks guard the dereference of the handle. A missing handler, a missing
    // handle and a handler that returns false all end in the same "not found" refusal.
    bool handled = core->command_handler && core->handle && core->command_handler(*core->handle, call);
    if (!handled) call->refuse(command_not_found_text(call->name()));
}

// The length of a string message, read without converting its text.
double message_length(JSCValue* value) {
    // JavaScript counts UTF-16 units, not bytes: "é" has length 1 here but takes two bytes in
    // UTF-8. A length that is not a number counts as 0.
    GObjectPtr<JSCValue> length = adopt(jsc_value_object_get_property(value, "length"));
    return length && jsc_value_is_number(length.get()) ? jsc_value_to_double(length.get()) : 0;
}

// Each path returns TRUE, refusals included, which tells WebKit that the reply is taken care of
// here.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    const ShellCorePtr& core = core_from(data);
    auto main = core->windows.find("main");
    const char* view_uri = main != core->windows.end() ? webkit_web_view_get_uri(main->second.view) : nullptr;

    // The bridge script refuses a longer call itself; this holds for what
    // else the page might post. Converting and parsing such a text would
    // hold up the main loop for seconds.
    const bool is_text = jsc_value_is_string(value);
    if (is_text && message_length(value) > static_cast<double>(bridge::k_max_call_length)) {
        // The message has not been parsed yet, so the call has no name to record.
        make_pending(reply, value, std::string())->settle(std::unexpected(bridge::call_too_large_text()));
        return TRUE;
    }
    // A message that is not a string is passed on as empty text.
    GCharPtr text(is_text ? jsc_value_to_string(value) : nullptr);
    auto message = bridge::parse_message(text ? text.get() : "", core->token, view_uri ? view_uri : "");
    // Created before the parse result is examined, so that a message that fails to parse is
    // answered too.
    auto pending = make_pending(reply, value, message ? message->name : std::string());
    if (!message) {
        pending->settle(std::unexpected(message.error()));
        return TRUE;
    }
    if (message->name.starts_with(k_shell_command_prefix)) {
        std::string command = message->name.substr(k_shell_command_prefix.size());
        run_shell_command(core, pending, command, message->args);
    } else {
        run_program_command(core, pending, std::move(*message));
    }
    return TRUE;
}

void add_app_script(WebKitUserContentManager* manager, const std::string& source) {
    static const char* const k_allow_list[] = {"app://localhost/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, k_allow_list, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

void drain_events(const ShellCorePtr& core);

void evaluation_done(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the heap copy of the core pointer that drain_events handed over, and frees it on
    // return.
    std::unique_ptr<ShellCorePtr> core(static_cast<ShellCorePtr*>(data));
    GError* raw_error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw_error);
    // The error is held only to be freed: a batch whose evaluation failed is not sent again.
    GErrorPtr error(raw_error);
    if (value) g_object_unref(value);
    (*core)->evaluating = false;
    // The flag has to be cleared first, or this call would return at once and events queued during
    // the evaluation would be left waiting.
    drain_events(*core);
}

// While one batch is being evaluated the next one grows, so a busy page gets
// fewer, larger evaluations instead of one per event; the cap keeps a flood
// from becoming one huge script in the web process.
constexpr std::size_t k_batch_limit = 1024;

void drain_events(const ShellCorePtr& core) {
    // Nothing is lost by returning here, because evaluation_done drains again when the running
    // batch ends.
    if (core->evaluating) return;
    auto main = core->windows.find("main");
    // An event is for the program's page only, never for whatever else the
    // view might show; without that page the events are dropped.
    const char* uri = main != core->windows.end() ? webkit_web_view_get_uri(main->second.view) : nullptr;
    if (!uri || !bridge::is_app_local_uri(uri)) {
        (void)core->events.take();
        return;
    }
    // With 2500 events waiting, the batches hold 1024, 1024 and 452.
    std::vector<std::string> batch = core->events.take(k_batch_limit);
    if (batch.empty()) return;
    WebKitWebView* view = main->second.view;
    std::string array = bridge::event_batch_array(batch);
    core->evaluating = true;
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    // The batch travels as a named argument of the function, not as part of its source, so the
    // script body stays the same for each batch. The variant takes ownership of the duplicated
    // string.
    g_variant_builder_add(&arguments, "{sv}", "batch",
                          g_variant_new_take_string(g_strndup(array.data(), array.size())));
    const std::string body(bridge::k_event_batch_body);
    webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()),
                                                   g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
                                                   evaluation_done, new ShellCorePtr(core));
}

}  // namespace

GObjectPtr<WebKitUserContentManager> make_app_content_manager(const ShellCorePtr& core) {
    GObjectPtr<WebKitUserContentManager> manager = adopt(webkit_user_content_manager_new());
    std::string handler(bridge::k_handler_name);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager.get(), handler.c_str(), nullptr);
    std::string signal = "script-message-with-reply-received::" + handler;
    // The detail after "::" limits the callback to this handler's messages. The signal connection
    // owns the user data and frees it through free_core_user_data.
    g_signal_connect_data(manager.get(), signal.c_str(), G_CALLBACK(on_message), core_user_data(core),
                          free_core_user_data, GConnectFlags(0));
    // Without the global interface neither the bridge script nor the injected ones are added,
    // though the message handler stays registered. The bridge script is added ahead of the others.
    if (core->config.global_script_interface) {
        add_app_script(manager.get(), bridge::bridge_script(core->token));
        for (const auto& script : core->config.injected_scripts) add_app_script(manager.get(), script);
    }
    return manager;
}

void queue_page_event(const ShellCorePtr& core, std::string_view event, const Json& payload) {
    // A drain is posted only when push asks for one by returning true; the closure's share keeps
    // the core alive until it runs.
    if (core->events.push(bridge::serialize_event(event, payload))) {
        post_to_main([core] { drain_events(core); });
    }
}

std::expected<void, std::string> launch_default_for_uri(const char* uri) {
    GdkDisplay* display = gdk_display_get_default();
    // Without a display the launch is still tried, just with no context. Success means that a
    // handler was started, not that it could show the address.
    GObjectPtr<GdkAppLaunchContext> launch = adopt(display ? gdk_display_get_app_launch_context(display) : nullptr);
    GError* raw_error = nullptr;
    gboolean ok =
        g_app_info_launch_default_for_uri(uri, launch ? G_APP_LAUNCH_CONTEXT(launch.get()) : nullptr, &raw_error);
    GErrorPtr error(raw_error);
    if (!ok) return std::unexpected(error_text(error.get(), "the system could not open it"));
    return {};
}

}  // namespace quillet
