#pragma once

#include <fmt/core.h>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/json.hpp"

namespace quillet {

// One command call from the page, as the shell hands it to the dispatch.
// It is answered at most once: a later answer is ignored.
class CommandCall {
public:
    using Responder = std::function<void(std::expected<Json, std::string>)>;

    CommandCall(std::string name, Json args, Responder responder)
        : m_name(std::move(name)), m_args(std::move(args)), m_responder(std::move(responder)) {}

    const std::string& name() const { return m_name; }
    const Json& args() const { return m_args; }

    void answer(Json value) { respond(std::move(value)); }
    void refuse(std::string text) { respond(std::unexpected(std::move(text))); }
    bool answered() const { return m_answered.load(); }

private:
    void respond(std::expected<Json, std::string> result) {
        if (m_answered.exchange(true)) return;
        if (m_responder) m_responder(std::move(result));
    }

    std::string m_name;
    Json m_args;
    Responder m_responder;
    std::atomic<bool> m_answered{false};
};

using CommandCallPtr = std::shared_ptr<CommandCall>;

// The refusal of a call whose name no command has, the empty name included;
// the dispatch and the shell both word it so.
inline std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace quillet
