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
// Threads: a connection lives on one event loop (a Reactor), and everything it does runs
// there. A host with a loop of its own gives it to the factory and calls on its thread; a
// host without one gets a loop on a thread of its own, which runs each call while the
// host waits and hands the notifications to the host's EventQueue.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "MqttSettings.h"
#include "outside/Server.h"

namespace ravonel::adapters {
struct LinkStatus;       // Link.h
class ComponentReports;  // Link.h
}  // namespace ravonel::adapters

namespace ravonel::mqtt {

// The host's event queue: runs work later on the host's thread. `post` may be called from
// the connection's loop on another thread and must be safe to call from any thread; work
// still queued when the objects are gone does nothing.
class EventQueue {
  public:
    virtual ~EventQueue() = default;
    virtual void post(std::function<void()> work) = 0;
};

// The event loop a broker connection lives on: a socket watch and a timer. Every call is
// made on the loop's thread, and every callback runs there, from the loop itself (never
// from inside a call into the reactor).
class Reactor {
  public:
    // A watch or a timer; it ends when destroyed, which may happen inside its own callback.
    class Watch {
      public:
        virtual ~Watch() = default;
        // For a socket watch: whether `ready(true)` is wanted when the socket can be written.
        virtual void wantWrite(bool) {}
    };
    virtual ~Reactor() = default;
    // Calls `ready(false)` whenever `fd` can be read and, while wanted, `ready(true)`
    // whenever it can be written.
    virtual std::unique_ptr<Watch> watch(int fd, std::function<void(bool writable)> ready) = 0;
    // Calls `due` every `period`.
    virtual std::unique_ptr<Watch> every(std::chrono::milliseconds period,
                                         std::function<void()> due) = 0;
};

class Connection;
class ReportSink;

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
    // A factory with a broker connection of its own; with `loop` it lives on the host's
    // event loop (which must then outlive the connection, and every call comes from its
    // thread), else on a loop of its own.
    MqttServerFactory(MqttSettings settings, EventQueue& events, Reactor* loop = nullptr);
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
    // when it has none. `RegisterItem` subscribes and raises Notify(path) for each value arriving
    // on the topic (the retained one on subscribing included): from the host's loop, or through the
    // event queue (see Threads above); notifications of one item still waiting in the queue are
    // handled once, the item then holding its newest value;
    // `UnregisterItem` ends that. The "ValueWithTimeout" write publishes the value retained with
    // QoS 1 and fails unless the broker acknowledges it within the time-out (seconds). While the
    // connection is lost, every operation that needs the broker fails at once (error 471).
    std::shared_ptr<DataAccess> CreateDataAccess();

    // Whether the broker connection stands now.
    bool connected() const;
    // How the broker connection stands (Link.h): every call and attempt that reached the
    // broker is a success, every one that failed for the connection's sake (an attempt
    // failed or refused, the connection lost, a write or subscription not acknowledged) a
    // failure. Safe to call from any thread.
    adapters::LinkStatus link() const;
    // Where this factory's reports go (Reports.h, MqttError.h): the connection's events
    // (lost, back, a refused login, a failed TLS handshake), to every factory that uses
    // the connection, and the faulty payloads met by this factory's objects. Each is made
    // once per change, on the host's thread through the factory's event queue. Null, as
    // at the start: nowhere. Call it on the host's thread; `reports` must outlive the
    // factory.
    void setReports(adapters::ComponentReports* reports);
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
    std::shared_ptr<ReportSink> sink_;
};

// The broker connections of one process, for a host that runs many controls: one
// connection per broker setting, however many controls use it. Each control gets a
// factory of its own (with its own event queue), and the connection ends when the last
// factory and object using it are released. A connection is driven by the reactor it was
// made with (or on its own loop), whichever factory uses it later.
//
// Settings are one broker setting when they are equal in every key. A broker admits one
// connection per client id, so a ClientId already in use with other settings is refused.
class ConnectionPool {
  public:
    // Raises MqttSettingsError for a ClientId in use with other settings, naming the keys
    // in which they differ (SettingsDifference). `events` must outlive the factory and
    // every object it makes.
    std::unique_ptr<MqttServerFactory> factory(const MqttSettings& settings, EventQueue& events,
                                               Reactor* loop = nullptr);
    // The settings of the connection that uses the client id, if one does.
    std::optional<MqttSettings> settingsOf(const std::string& clientId);

  private:
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<Connection>> byClientId_;
};

}  // namespace ravonel::mqtt
