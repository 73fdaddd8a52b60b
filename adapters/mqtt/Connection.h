// The broker connection behind the server objects (MqttServer.h): one per broker
// setting, shared by every object that uses it. Its parts: the link (BrokerLink.h: the
// client session, the reconnection plan and the attempts), the topics (Topics.h), the
// broker's answers (Answers.h) and the notifications of the registered items (Notices.h).
// Connection.cpp holds the operations, Items.cpp the registered items, Callbacks.cpp the library's
// callbacks.
//
// One rule for its threads: the connection lives on its reactor's thread. Every call, the
// library's callbacks, the attempts and the waits run there, so nothing guards the client.
// A host's own loop is that reactor, and the host calls on its thread; a host without one
// gets a StandaloneLoop, which runs each call on its thread while the host waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Answers.h"
#include "BrokerLink.h"
#include "MqttServer.h"
#include "Notices.h"
#include "StandaloneLoop.h"
#include "Topics.h"

namespace ravonel::mqtt {

inline constexpr int kQos = 1;

// The bridge's presence and its last will.
const std::string& OnlinePayload();
const std::string& OfflinePayload();

struct ClientEvents;

// The broker connection shared by the objects of one factory (or of several factories
// with the same settings, through a ConnectionPool).
//
// It keeps itself: once asked to connect, it makes rounds of attempts in the background
// whenever the connection is lost (BrokerLink). A new connection subscribes every topic in
// use again and announces the bridge again; the last will goes with every connection.
// Between a loss and the next connection every call that needs the broker fails at once.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // Without `loop`, the connection runs on a loop of its own.
    Connection(MqttSettings settings, Reactor* loop);
    // A connection ended in order marks the bridge offline and says goodbye.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const MqttSettings& settings() const { return settings_; }
    std::string bridgeTopic() const;

    // Every factory using the connection gets its reports; safe from any thread.
    void attach(const std::shared_ptr<ReportSink>& sink) { link_.reports().attach(sink); }
    adapters::LinkStatus link() const;

    bool connected();
    // The broker the connection stands on, or was last tried.
    BrokerAddress broker();

    // Connects when the connection does not stand: a round of attempts at once
    // (bypassing the back-off), waiting for its outcome.
    void connect();
    // Announces the bridge, connecting first when needed; every later connection
    // announces it again.
    void start();

    // The newest payload of the topic. `held` is the caller's set of topics it keeps
    // subscribed; the topic joins it when it has to be subscribed for this read. A message
    // larger than MaxPayloadBytes fails the read (error 475), `tooLarge` then telling that
    // message from others.
    //
    // An item whose value this connection wrote last, and that the broker of a new
    // connection does not hold (a broker that came back without its retained messages),
    // is published again with that value, which the read then answers.
    std::string read(const std::string& topic, int timeoutSeconds, std::set<std::string>& held,
                     std::uint64_t& tooLarge);
    // Publishes an item's value and keeps it as the value this connection wrote last.
    void write(const std::string& topic, const std::string& payload, int timeoutSeconds);
    // Publishes retained with QoS 1 and waits for the broker's acknowledgement.
    void publish(const std::string& topic, const std::string& payload, int timeoutSeconds);

    // Gives up the caller's interest in the topic; the last one unsubscribes it.
    void release(const std::string& topic);

    // Registers the path's topic for the access object and subscribes it. A topic that
    // another user holds already is not subscribed again, so its newest value, when it has
    // one, notifies as the retained message on subscribing would.
    void registerItem(const std::shared_ptr<AccessState>& state, const std::string& topic,
                      const std::string& path);
    void unregisterItem(AccessState& state, const std::string& topic);
    // Ends every registration of the access object.
    void unregisterAll(AccessState& state);

  private:
    friend struct ClientEvents;

    // Runs `work` on the connection's thread.
    template <typename Work>
    auto onLoop(Work&& work) -> std::invoke_result_t<Work&> {
        if (own_) return own_->call(work);
        return work();
    }

    // Runs the client until `done` or the deadline; what arrives meanwhile is notified
    // later, through the event queues, since the caller is inside an operation.
    template <typename Done>
    void await(Clock::time_point deadline, Done done) {
        for (;;) {
            afterCall();
            if (done() || Clock::now() >= deadline || !link_.runOnce(deadline)) break;
        }
        afterCall();
    }
    void afterCall();

    // Subscribes the topic for the caller (once for all callers); with `acknowledged`
    // waits for the broker to grant the subscription. Answers whether it subscribed.
    bool hold(const std::string& topic, bool acknowledged);
    void subscribe(const std::string& topic, bool acknowledged);
    // The payload at hand for a read of the topic, or nothing; raises for a message too
    // large to take in.
    std::optional<std::string> taken(const std::string& topic, std::uint64_t& tooLarge);
    // The link's hooks.
    LinkHooks hooks();

    const MqttSettings settings_;
    const std::unique_ptr<StandaloneLoop> own_;  // without the host's loop; ends last
    Topics topics_;
    Answers answers_;
    Notices notices_;
    bool presenceWanted_ = false;
    BrokerLink link_;
};

// The library's callbacks, each with the connection as `obj`, and what a new connection
// does first.
struct ClientEvents {
    static const ClientCallbacks kCallbacks;
    // Subscribes every topic in use again and announces the bridge on the new client.
    static void Resubscribe(Connection& c, mosquitto* client);
};

}  // namespace ravonel::mqtt
