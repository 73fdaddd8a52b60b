/*
 * Collects notes as messages arrive and later turns them into sink calls, either directly or
 * through each access object's event queue. A state's own mutex covers its registrations and
 * queued topics, but the lists of accesses and pending notes have no lock, so calls that touch
 * them must not overlap. Sinks are called with no lock held, which lets them register or
 * unregister items.
 */
#include "Notices.h"

#include <utility>

namespace ravonel::mqtt {

void Notices::attach(const std::shared_ptr<AccessState>& state) {
    // States are held weakly, so attaching is also the moment when the entries of destroyed ones
    // are dropped. Attaching the same state again changes nothing.
    std::erase_if(accesses_, [](const auto& w) { return w.expired(); });
    for (const auto& weak : accesses_)
        if (weak.lock() == state) return;
    accesses_.push_back(state);
}

void Notices::arrived(const std::string& topic) {
    for (const auto& weak : accesses_)
        if (const auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            if (const auto it = state->registered.find(topic); it != state->registered.end())
                pending_.push_back(Note{weak, topic, it->second});
        }
}

std::vector<Notices::Note> Notices::take() {
    std::vector<Note> notes;
    // Swapping empties the pending list first, so notes made while sinks run belong to the next
    // pass.
    notes.swap(pending_);
    std::set<std::pair<const AccessState*, std::string>> seen;
    std::erase_if(notes, [&](const Note& n) {
        const auto state = n.state.lock();
        // Of several notes with the same state and topic the first stays.
        return !state || !seen.emplace(state.get(), n.topic).second;
    });
    return notes;
}

void Notices::raise() {
    if (queuedOnly_) return post();
    for (const Note& note : take()) {
        const auto state = note.state.lock();
        if (!state) continue;
        NotifySink sink;
        {
            std::lock_guard lock(state->mutex);
            // One waiting in the queue already stands for this message.
            if (state->queued.count(note.topic) != 0) continue;
            // The item may have been unregistered since the note was made, even by a sink called
            // earlier in this loop.
            if (state->registered.count(note.topic) == 0) continue;
            sink = state->sink;
        }
        if (sink) sink(note.path);
    }
}

void Notices::post() {
    for (const Note& note : take())
        if (const auto state = note.state.lock()) Post(state, note.topic, note.path);
}

void Notices::Post(const std::shared_ptr<AccessState>& state, const std::string& topic,
                   const std::string& path) {
    {
        std::lock_guard lock(state->mutex);
        // Marked before posting, because the queue may run the event before post returns.
        if (!state->queued.insert(topic).second) return;
    }
    const std::weak_ptr<AccessState> weak = state;
    const auto unqueue = [&] {
        std::lock_guard lock(state->mutex);
        state->queued.erase(topic);
    };
    try {
        state->events.post([weak, topic, path] {
            const auto state = weak.lock();
            if (!state) return;
            NotifySink sink;
            {
                std::lock_guard lock(state->mutex);
                // Cleared before the sink runs, so a message arriving meanwhile queues a new
                // notification. It also comes before the registration test; otherwise an
                // unregistered topic would stay marked and block later ones.
                state->queued.erase(topic);
                if (state->registered.count(topic) == 0) return;
                sink = state->sink;
            }
            if (sink) sink(path);
        });
    } catch (...) {
        // Without this the topic would stay marked as waiting with no event behind it, and later
        // messages would raise nothing through the queue.
        unqueue();
        throw;
    }
}

}  // namespace ravonel::mqtt
