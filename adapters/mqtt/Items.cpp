// The items that access objects registered: their subscriptions, and the notification of
// a value already at hand.
#include <string>
#include <vector>

#include "Connection.h"

namespace ravonel::mqtt {

void Connection::registerItem(const std::shared_ptr<AccessState>& state, const std::string& topic,
                              const std::string& path) {
    onLoop([&] {
        link_.require();
        notices_.attach(state);
        {
            std::lock_guard lock(state->mutex);
            // A topic this object registered before ends here, so a repeat does not count as a
            // second hold. The lock is let go before hold(), which may wait for the broker.
            if (!state->registered.emplace(topic, path).second) return;
        }
        bool subscribed = false;
        try {
            subscribed = hold(topic, true);
        } catch (...) {
            std::lock_guard lock(state->mutex);
            // Without this, a second try would be taken for a repeat and not subscribe.
            state->registered.erase(topic);
            throw;
        }
        // After a fresh subscription the broker sends the retained value itself; posting here too
        // could notify it twice.
        if (subscribed || topics_.newest(topic) == nullptr) return;
        // Inside an operation: later, through the queue.
        Notices::Post(state, topic, path);
    });
}

void Connection::unregisterItem(AccessState& state, const std::string& topic) {
    onLoop([&] {
        {
            std::lock_guard lock(state.mutex);
            // A second call stops here, as another release could take away a different user's
            // hold.
            if (state.registered.erase(topic) == 0) return;
        }
        release(topic);
    });
}

void Connection::unregisterAll(AccessState& state) {
    onLoop([&] {
        std::vector<std::string> topics;
        {
            std::lock_guard lock(state.mutex);
            for (const auto& [topic, path] : state.registered) topics.push_back(topic);
            // Emptied under the lock, while the releases follow outside it from the copy.
            state.registered.clear();
        }
        for (const auto& topic : topics) release(topic);
    });
}

}  // namespace ravonel::mqtt
