#pragma once

#include <memory>
#include <optional>

#include "lib/core/guarded.hpp"
#include "lib/core/runtime.hpp"
#include "yuanbao/cookies.hpp"

namespace quillet {

// Where a download's sign-in wait and its watcher meet: a shared, lockable
// holder of the sending end of the channel the wait listens on. The wait
// keeps only the receiving end, so the sending end lives as long as the
// watcher's slot: a watcher that ends without a session drops it, and the
// wait learns at once that nothing will come.
class LoginSlot {
public:
    explicit LoginSlot(OneShotSender<YuanbaoSession> sender)
        : m_sender(std::make_shared<Guarded<std::optional<OneShotSender<YuanbaoSession>>>>(std::move(sender))) {}

    // Sends the session through the sending end, taken out under the lock so
    // that a slot hands over at most once. An empty slot drops the session,
    // and so does a wait that no longer listens.
    void hand_over(YuanbaoSession session) {
        m_sender->with([&](std::optional<OneShotSender<YuanbaoSession>>& sender) {
            if (!sender) return;
            OneShotSender<YuanbaoSession> taken = std::move(*sender);
            sender.reset();
            taken.send(std::move(session));
        });
    }

private:
    std::shared_ptr<Guarded<std::optional<OneShotSender<YuanbaoSession>>>> m_sender;
};

}  // namespace quillet
