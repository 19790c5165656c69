#pragma once

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "lib/app/dispatch.hpp"
#include "lib/core/command_call.hpp"

namespace quillet::testing {

// What the page would get back: the answer, or the refusal text, and the
// thread that answered.
struct CallOutcome {
    std::expected<Json, std::string> result;
    std::thread::id answered_on;
};

// A call in flight: the shell's side of one command call.
class PendingCall {
public:
    PendingCall(const ShellHandle& app, std::string name, Json args) {
        auto state = m_state;
        m_call = std::make_shared<CommandCall>(
            std::move(name), std::move(args), [state](std::expected<Json, std::string> result) {
                state->promise.set_value(CallOutcome{std::move(result), std::this_thread::get_id()});
            });
        m_future = m_state->promise.get_future();
        // The shell refuses a name that the dispatch does not take.
        if (!dispatch_command(app, m_call)) m_call->refuse(command_not_found_text(m_call->name()));
    }

    CallOutcome wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
        if (m_future.wait_for(limit) != std::future_status::ready)
            return CallOutcome{std::unexpected(std::string("no answer")), {}};
        return m_future.get();
    }

private:
    struct State {
        std::promise<CallOutcome> promise;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
    CommandCallPtr m_call;
    std::future<CallOutcome> m_future;
};

// {"ok": ok}, the answer of most commands.
inline Json ok_answer(bool ok) { return Json{{"ok", ok}}; }

inline CallOutcome call_command(const ShellHandle& app, std::string name, Json args = Json::object()) {
    return PendingCall(app, std::move(name), std::move(args)).wait();
}

}  // namespace quillet::testing
