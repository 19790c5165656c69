/*
 * Turns a named call from the page into a task that runs the matching command body and answers the
 * call. The dispatcher finds the name in a constant table and spawns a task holding its own shell
 * handle and a start watch. On the worker, the task marks the watch as started and runs the
 * table's entry, which collects the shared state or text argument it needs, refusing the call if
 * one is missing, and passes the body's JSON back. Failures at each stage, from an unstarted task
 * to an exception in a body, end in a refusal.
 */
#include "lib/app/dispatch.hpp"

#include <fmt/core.h>

#include <array>
#include <atomic>
#include <exception>
#include <memory>

#include "lib/app/commands.hpp"
#include "lib/app/state_snapshot.hpp"
#include "lib/app/update_check.hpp"
#include "lib/core/shared.hpp"
#include "yuanbao/yuanbao_commands.hpp"

namespace quillet {
namespace {

using Entry = void (*)(const ShellHandle&, const CommandCallPtr&);

struct TableRow {
    std::string_view name;
    Entry entry;
};

// Adding a command takes a row here as well as an entry function. Names must stay unique, because
// the lookup stops at the first match.
constexpr std::array kCommandTable = std::to_array<TableRow>({
    {"copy", ipc_copy},
    {"state", ipc_state},
    {"paste", ipc_paste},
    {"start", ipc_start},
    {"cancel", ipc_cancel},
    {"open_log", ipc_open_log},
    {"pick_folder", ipc_pick_folder},
    {"open_folder", ipc_open_folder},
    {"update_tools", ipc_update_tools},
    {"check_update", ipc_check_update},
    {"yuanbao_login", ipc_yuanbao_login},
    {"yuanbao_logout", ipc_yuanbao_logout},
});

// How a value that is not a string reads in the refusal of a call.
std::string unexpected_type(const Json& value) {
    // Scalars are quoted with their JSON text, so 5 reads as "integer `5`" and true as "boolean
    // `true`". Arrays and objects get one word, which keeps a large value out of the message.
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.dump());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.dump());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", value.dump());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_args_text(std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", "arg", command, reason);
}

// Refuses the call itself when there is no shared state, so an entry that gets null back must
// return without answering again.
std::shared_ptr<Shared> take_shared(const ShellHandle& app, const CommandCallPtr& call) {
    std::shared_ptr<Shared> shared = app.shared_state();
    if (!shared) call->refuse(fmt::format("state not managed for field `shared` on command `{}`", call->name()));
    return shared;
}

// What the sign-in commands work with: the call's shell and shared state,
// the build's outside sites and the state snapshot they send as "state".
SignInContext sign_in_context(const ShellHandle& app, std::shared_ptr<Shared> shared) {
    // The context gets a cloned handle and shared ownership of the state, so it does not depend on
    // the caller's references.
    return SignInContext{.app = app.clone_shell_handle(),
                         .shared = std::move(shared),
                         .sites = outside_sites(),
                         .snapshot = state_snapshot,
                         .timing = {}};
}

// Runs one entry as the border of its task: a failure inside a body (only a
// broken lock of `Shared`, a programming error) still answers the call, so
// the page's promise settles, and then ends the task as before.
void run_entry(Entry entry, const ShellHandle& app, const CommandCallPtr& call) {
    try {
        entry(app, call);
    } catch (const std::exception& e) {
        call->refuse(fmt::format("command {} failed: {}", call->name(), e.what()));
        throw;
    } catch (...) {
        call->refuse(fmt::format("command {} failed", call->name()));
        throw;
    }
}

// Refuses the call when the task that holds it is dropped without having
// run: the system refused a thread for it and no worker was left to take it.
class StartWatch {
public:
    // Not copyable, since a copy's destructor could refuse a call that is already running.
    explicit StartWatch(CommandCallPtr call) : m_call(std::move(call)) {}
    StartWatch(const StartWatch&) = delete;
    StartWatch& operator=(const StartWatch&) = delete;
    ~StartWatch() {
        // Runs when the last reference to the watch goes. Once start() has been called this does
        // nothing, and the entry or run_entry is responsible for the reply.
        if (!m_started.load())
            m_call->refuse(
                fmt::format("command {} could not start: the system allows no more threads", m_call->name()));
    }

    const CommandCallPtr& start() {
        // Set before the call is handed out, so from here on the destructor leaves the call alone,
        // even if the entry throws.
        m_started.store(true);
        return m_call;
    }

private:
    CommandCallPtr m_call;
    // Atomic because the worker sets it, while the destructor may read it on the dispatching
    // thread if that one lets go last.
    std::atomic<bool> m_started{false};
};

}  // namespace

std::expected<std::string, std::string> take_arg(const CommandCall& call) {
    const Json& args = call.args();
    // Arguments that are not an object, such as null or an array, get the same "missing required
    // key" text as an object without "arg".
    auto it = args.is_object() ? args.find("arg") : args.end();
    if (!args.is_object() || it == args.end())
        return std::unexpected(
            invalid_args_text(call.name(), fmt::format("command {} missing required key {}", call.name(), "arg")));
    // For {"arg": 5} on copy the text is: invalid args `arg` for command `copy`: invalid type:
    // integer `5`, expected a string. An empty string passes, and the command body decides what to
    // do with it.
    if (!it->is_string())
        return std::unexpected(
            invalid_args_text(call.name(), fmt::format("invalid type: {}, expected a string", unexpected_type(*it))));
    return it->get<std::string>();
}

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    // The views point at string literals in the table, so they stay valid for the whole run of the
    // program.
    for (const TableRow& row : kCommandTable) names.push_back(row.name);
    return names;
}

bool dispatch_command(const ShellHandle& app, const CommandCallPtr& call) {
    for (const TableRow& row : kCommandTable) {
        if (row.name != call->name()) continue;
        // Held by shared pointer so that the task and any copies of it share one watch and one
        // started flag.
        auto watch = std::make_shared<StartWatch>(call);
        // The task can outlive this function, so it captures a cloned handle instead of the `app`
        // reference. The call itself travels inside the watch.
        app.spawn_task([entry = row.entry, handle = app.clone_shell_handle(), watch] {
            run_entry(entry, handle, watch->start());
        });
        return true;
    }
    return false;
}

void ipc_copy(const ShellHandle& app, const CommandCallPtr& call) {
    auto arg = take_arg(*call);
    if (!arg) return call->refuse(arg.error());
    call->answer(commands::copy(app, *arg));
}

void ipc_state(const ShellHandle& app, const CommandCallPtr& call) {
    auto shared = take_shared(app, call);
    if (!shared) return;
    call->answer(commands::state(*shared));
}

void ipc_paste(const ShellHandle& app, const CommandCallPtr& call) { call->answer(commands::paste(app)); }

void ipc_start(const ShellHandle& app, const CommandCallPtr& call) {
    // The state is checked before the argument, so a call that lacks both is refused for the
    // missing state.
    auto shared = take_shared(app, call);
    if (!shared) return;
    auto arg = take_arg(*call);
    if (!arg) return call->refuse(arg.error());
    call->answer(commands::start(app, *shared, *arg));
}

void ipc_cancel(const ShellHandle& app, const CommandCallPtr& call) {
    auto shared = take_shared(app, call);
    if (!shared) return;
    call->answer(commands::cancel(*shared));
}

void ipc_open_log(const ShellHandle& app, const CommandCallPtr& call) { call->answer(commands::open_log(app)); }

void ipc_pick_folder(const ShellHandle& app, const CommandCallPtr& call) {
    auto shared = take_shared(app, call);
    if (!shared) return;
    call->answer(commands::pick_folder(app, *shared));
}

void ipc_open_folder(const ShellHandle& app, const CommandCallPtr& call) {
    auto shared = take_shared(app, call);
    if (!shared) return;
    call->answer(commands::open_folder(app, *shared));
}

void ipc_update_tools(const ShellHandle& app, const CommandCallPtr& call) { call->answer(commands::update_tools(app)); }

void ipc_check_update(const ShellHandle& app, const CommandCallPtr& call) {
    // After a successful install the program restarts, leaving the call open.
    if (auto answer = commands::check_update(app)) call->answer(std::move(*answer));
}

void ipc_yuanbao_login(const ShellHandle& app, const CommandCallPtr& call) {
    auto shared = take_shared(app, call);
    if (!shared) return;
    // `shared` is moved into the context and is empty afterwards; the context keeps the state
    // alive during the sign-in.
    call->answer(yuanbao_login(sign_in_context(app, std::move(shared))));
}

void ipc_yuanbao_logout(const ShellHandle& app, const CommandCallPtr& call) {
    auto shared = take_shared(app, call);
    if (!shared) return;
    call->answer(yuanbao_logout(sign_in_context(app, std::move(shared))));
}

}  // namespace quillet
