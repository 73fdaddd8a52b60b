// The data server over an MQTT broker: the three server objects of a connection made by
// one factory, which shares one broker connection among all the objects it creates.
//
// Items are retained messages: an item path is a topic (Topic.h) whose retained message
// holds the item's value (JsonValue.h). The status word of an instance key is the item
// "KEY\Status", and the bridge announces itself under PREFIX/CLIENTID/Bridge.
//
// Threads: every operation is called on the host's thread and may wait there up to its
// time-out. The connection receives on a thread of its own; it hands each change
// notification to the host's EventQueue and never calls a notification sink itself.
#pragma once

#include <functional>
#include <memory>

#include "MqttSettings.h"
#include "outside/Server.h"

namespace ravonel::mqtt {

// The host's event queue: runs work later on the host's thread. `post` is called from the
// connection's own thread and must be safe to call from any thread; work still queued
// when the objects are gone does nothing.
class EventQueue {
  public:
    virtual ~EventQueue() = default;
    virtual void post(std::function<void()> work) = 0;
};

class Connection;

// Makes the server objects for the component choice. The factory and the objects it made
// share the broker connection; it ends, with the bridge marked offline, when the last of
// them is released. `events` must outlive them all.
class MqttServerFactory {
  public:
    MqttServerFactory(MqttSettings settings, EventQueue& events);
    ~MqttServerFactory();
    MqttServerFactory(const MqttServerFactory&) = delete;
    MqttServerFactory& operator=(const MqttServerFactory&) = delete;

    // The first server object: it holds the connection and does nothing else.
    std::shared_ptr<ServerObject> CreateServerObject();
    // "Start" connects when not connected and publishes the bridge's presence, retained,
    // with a last will that marks it offline; "ErrorStatus" answers the value of the item
    // "KEY\Status", waiting up to the time-out (seconds) when none has arrived.
    std::shared_ptr<StatusObject> CreateStatusObject();
    // `Connect` connects when not connected, waiting up to the connect time-out; after a
    // lost connection the next `Connect` connects again and subscribes the topics in use
    // again. `ReadItem` answers the newest value of the item's topic, subscribing and
    // waiting up to the time-out (seconds) when it has none. `RegisterItem` subscribes and
    // raises Notify(path), through the event queue, for each value arriving on the topic
    // (the retained one on subscribing included); `UnregisterItem` ends that. The
    // "ValueWithTimeout" write publishes the value retained with QoS 1 and fails unless the
    // broker acknowledges it within the time-out (seconds). While the connection is lost,
    // every operation that needs the broker fails.
    std::shared_ptr<DataAccess> CreateDataAccess();

    // Whether the broker connection stands now.
    bool connected() const;
    // The topic under which the bridge announces "online" and its last will "offline".
    std::string bridgeTopic() const;

  private:
    std::shared_ptr<Connection> connection_;
};

}  // namespace ravonel::mqtt
