// The items that access objects registered and the notifications their messages raise.
// A message on a registered topic makes a note for each access object that registered it;
// the notes are raised once the library's call is over: straight on the host's loop, or
// later through the access object's event queue (from inside an operation, or for a host
// whose connection runs on a loop of its own).
//
// The newest value first: a notification still waiting in a queue stands for every
// message of its item that comes before it runs, and notes of one item met in one pass
// are raised once. A notification reads the item's newest value, so nothing is lost;
// items of their own are never merged.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "MqttServer.h"
#include "outside/Server.h"

namespace ravonel::mqtt {

// What a data access object has registered, topic to item path, and where its
// notifications go. Its lock guards `registered` and `queued`: the connection's loop
// registers and notes, the host's thread raises.
struct AccessState {
    explicit AccessState(EventQueue& queue) : events(queue) {}
    EventQueue& events;
    NotifySink sink;
    std::mutex mutex;
    std::map<std::string, std::string> registered;
    std::set<std::string> queued;  // topics with a notification waiting in `events`
};

class Notices {
  public:
    // With `queuedOnly` every note goes through the event queues.
    explicit Notices(bool queuedOnly) : queuedOnly_(queuedOnly) {}

    void attach(const std::shared_ptr<AccessState>& state);
    // A message kept on the topic: a note for each access object that registered it.
    void arrived(const std::string& topic);
    // Raises the notes: straight, on the host's thread (unless queuedOnly).
    void raise();
    // Hands the notes to the event queues, to be raised later.
    void post();
    // Hands one notification to the access object's queue unless one is waiting there.
    static void Post(const std::shared_ptr<AccessState>& state, const std::string& topic,
                     const std::string& path);

  private:
    struct Note {
        std::weak_ptr<AccessState> state;
        std::string topic;
        std::string path;
    };
    // The notes taken, each access object and topic once.
    std::vector<Note> take();

    const bool queuedOnly_;
    std::vector<std::weak_ptr<AccessState>> accesses_;
    std::vector<Note> pending_;
};

}  // namespace ravonel::mqtt
