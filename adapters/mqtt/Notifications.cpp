// The items that access objects registered: a message on one of their topics, and the
// notification it raises on the host's thread.
#include <mosquitto.h>

#include <utility>

#include "Connection.h"

namespace ravonel::mqtt {

// Attach a state once: receive makes a note for each entry in the list. Expired entries are
// dropped here.
void Connection::attach(const std::shared_ptr<AccessState>& state) {
    std::lock_guard lock(mutex_);
    std::erase_if(accesses_, [](const auto& w) { return w.expired(); });
    accesses_.push_back(state);
}

void Connection::registerItem(const std::shared_ptr<AccessState>& state, const std::string& topic,
                              const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        requireConnected();
        // Entered before hold is called, so a message that arrives during the call already finds
        // the registration. A repeated registration ends here without a second hold, which matches
        // the single release in unregisterItem.
        if (!state->registered.emplace(topic, path).second) return;
    }
    bool subscribed = false;
    try {
        subscribed = hold(topic, true);
    } catch (...) {
        std::lock_guard lock(mutex_);
        // Undone so that a later attempt starts afresh instead of returning early as already
        // registered.
        state->registered.erase(topic);
        throw;
    }
    if (subscribed) return;
    {
        std::lock_guard lock(mutex_);
        // Another holder may have brought in a value before this registration. It is announced
        // now, since otherwise the item would stay silent until the next message; with no value
        // yet there is nothing to announce.
        if (topics_.newest(topic) == nullptr) return;
    }
    notify(state, topic, path);
}

void Connection::unregisterItem(AccessState& state, const std::string& topic) {
    {
        std::lock_guard lock(mutex_);
        // Only a topic that was really registered is released, so a second call cannot give up a
        // hold that belongs to someone else.
        if (state.registered.erase(topic) == 0) return;
    }
    release(topic);
}

// Also empties the registrations, so each topic is handed out once. Nothing is released here; the
// holds taken by registerItem are still in place when this returns.
std::vector<std::string> Connection::registeredTopics(AccessState& state) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> topics;
    for (const auto& [topic, path] : state.registered) topics.push_back(topic);
    state.registered.clear();
    return topics;
}

bool Connection::isRegistered(const AccessState& state, const std::string& topic) const {
    std::lock_guard lock(mutex_);
    return state.registered.count(topic) != 0;
}

void Connection::OnMessage(mosquitto*, void* obj, const mosquitto_message* message) {
    try {
        // The caller is a C library, and an exception must not pass through its frames, so it ends
        // here and the loop goes on with the next message.
        Of(obj).receive(message);
    } catch (...) {
    }
}

void Connection::receive(const mosquitto_message* message) {
    if (message == nullptr || message->topic == nullptr) return;
    // Copied because the library owns the message and frees it after the callback.
    const std::string topic = message->topic;
    const std::size_t size =
        message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0;
    std::vector<std::pair<std::weak_ptr<AccessState>, std::string>> notify;
    {
        std::lock_guard lock(mutex_);
        // Noted before the payload is judged, so even a message that is not kept shows that the
        // link works.
        link_.succeeded(where());
        const auto arrival = topics_.receive(topic, message->payload, size,
                                             static_cast<std::size_t>(settings_.maxPayloadBytes));
        if (arrival != Topics::Arrival::Kept) return;
        cv_.notify_all();
        for (const auto& weak : accesses_)
            if (auto state = weak.lock())
                if (auto it = state->registered.find(topic); it != state->registered.end()) {
                    // On the host's thread, raised once the library's call is over.
                    if (adopted_)
                        pending_.push_back(Note{weak, topic, it->second});
                    else
                        notify.emplace_back(weak, it->second);
                }
    }
    // Posted after the lock is gone, because the posted work takes the same mutex in isRegistered.
    for (auto& [weak, path] : notify)
        if (const auto state = weak.lock()) this->notify(state, topic, path);
}

void Connection::notify(const std::shared_ptr<AccessState>& state, const std::string& topic,
                        const std::string& path) {
    // Both references are weak, so a waiting event keeps neither the connection nor the access
    // object alive. The connection must be owned by a shared_ptr; otherwise this one is empty and
    // the event does nothing.
    const std::weak_ptr<Connection> self = weak_from_this();
    const std::weak_ptr<AccessState> weak = state;
    state->events.post([self, weak, topic, path] {
        const auto connection = self.lock();
        const auto state = weak.lock();
        if (!connection || !state) return;
        // Asked again when the event runs, as the item may have been unregistered while it waited.
        if (!connection->isRegistered(*state, topic)) return;
        const NotifySink sink = state->sink;
        if (sink) sink(path);
    });
}

void Connection::post(const std::vector<Note>& notes) {
    for (const Note& note : notes)
        if (const auto state = note.state.lock()) notify(state, note.topic, note.path);
}

void Connection::raise(const Note& note) {
    const auto state = note.state.lock();
    // The mutex is free again once isRegistered returns, so the sink may call back into the
    // connection.
    if (!state || !isRegistered(*state, note.topic)) return;
    const NotifySink sink = state->sink;
    if (sink) sink(note.path);
}

}  // namespace ravonel::mqtt
