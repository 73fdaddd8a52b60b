// The data server over an MQTT broker: the three server objects of a connection made by
// one factory, which shares one broker connection among all the objects it creates.
//
// Items are retained messages: an item path is a topic (Topic.h) whose retained message
// holds the item's value (JsonValue.h). The status word of an instance key is the item
// "KEY\Status", and the bridge announces itself under PREFIX/CLIENTID/Bridge.
//
// The connection keeps itself: once connected, a lost broker is sought again in the
// background (ReconnectDelay), through the list of brokers of the settings, and a new
// connection subscribes every topic in use again and announces the bridge again. Between
// a loss and the next connection every operation that needs the broker fails at once.
//
// Threads: every operation is called on the host's thread and may wait there up to its
// time-out while the connection stands. The connection receives and reconnects on a
// thread of its own; it hands each change notification to the host's EventQueue and never
// calls a notification sink itself.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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

// The wait before a round of connection attempts after the connection is lost: the first
// round within kFirstReconnect, each failed round doubling the wait up to
// kLongestReconnect. `draw` (0 to 1) picks the wait within the upper half of its step, so
// that bridges which lost the same broker do not all come back at the same instant.
inline constexpr std::chrono::milliseconds kFirstReconnect{500};
inline constexpr std::chrono::milliseconds kLongestReconnect{10000};
std::chrono::milliseconds ReconnectDelay(int failedRounds, double draw);

class ConnectionPool;

// Makes the server objects for the component choice. The factory and the objects it made
// share the broker connection; it ends, with the bridge marked offline, when the last of
// them is released. `events` must outlive them all.
class MqttServerFactory {
  public:
    // A factory with a broker connection of its own.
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
    // `Connect` connects when not connected: it makes a round of attempts over the
    // brokers at once and waits for it, up to the connect time-out per broker. `ReadItem` answers
    // the newest value of the item's topic, subscribing and waiting up to the time-out (seconds)
    // when it has none. `RegisterItem` subscribes and raises Notify(path), through the event queue,
    // for each value arriving on the topic (the retained one on subscribing included);
    // `UnregisterItem` ends that. The "ValueWithTimeout" write publishes the value retained with
    // QoS 1 and fails unless the broker acknowledges it within the time-out (seconds). While the
    // connection is lost, every operation that needs the broker fails at once (error 471).
    std::shared_ptr<DataAccess> CreateDataAccess();

    // Whether the broker connection stands now.
    bool connected() const;
    // The broker the connection stands on, or was tried last.
    BrokerAddress broker() const;
    // The topic under which the bridge announces "online" and its last will "offline".
    std::string bridgeTopic() const;
    // Whether the two factories use one broker connection.
    bool sharesConnectionWith(const MqttServerFactory& other) const;

  private:
    friend class ConnectionPool;
    MqttServerFactory(std::shared_ptr<Connection> connection, EventQueue& events);
    std::shared_ptr<Connection> connection_;
    EventQueue& events_;
};

// The broker connections of one process, for a host that runs many controls: one
// connection per broker setting, however many controls use it. Each control gets a
// factory of its own (with its own event queue), and the connection ends when the last
// factory and object using it are released.
//
// Settings are one broker setting when they are equal in every key. A broker admits one
// connection per client id, so a ClientId already in use with other settings is refused.
class ConnectionPool {
  public:
    // Raises MqttSettingsError for a ClientId in use with other settings. `events` must
    // outlive the factory and every object it makes.
    std::unique_ptr<MqttServerFactory> factory(const MqttSettings& settings, EventQueue& events);

  private:
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<Connection>> byClientId_;
};

}  // namespace ravonel::mqtt
