// The broker connection behind the server objects (MqttServer.h): one per broker
// setting, shared by every object that uses it. Its parts: the reconnection plan
// (ReconnectPlan.h), the client session (ClientSession.h) and the topics (Topics.h).
// Connection.cpp holds the operations, Notifications.cpp the registered items and their
// notifications, HostLoop.cpp the host's loop driving the standing connection,
// Attempts.cpp the connecting thread and Callbacks.cpp the library's other callbacks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ClientSession.h"
#include "MqttError.h"
#include "MqttServer.h"
#include "ReconnectPlan.h"
#include "Reports.h"
#include "Topics.h"
#include "outside/Error.h"
#include "outside/Server.h"

namespace ravonel::mqtt {

using Clock = std::chrono::steady_clock;

inline constexpr int kKeepAliveSeconds = 10;
inline constexpr int kQos = 1;
inline constexpr int kLoopWaitMs = 100;
// How often the host's loop runs the client's housekeeping (keep-alive) while the
// connection stands; a tenth of the keep-alive keeps its checks close to time.
inline constexpr std::chrono::milliseconds kHousekeeping{1000};
// The reason of an attempt that ended because the connection itself ends: no failure of
// the link.
inline constexpr const char* kEnding = "the connection is ending";

inline Clock::time_point DeadlineAfter(int seconds) {
    return Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
}

[[noreturn]] inline void Fail(std::int32_t number, const std::string& description) {
    throw Error(number, description, kSource);
}

// The bridge's presence and its last will.
const std::string& OnlinePayload();
const std::string& OfflinePayload();
// Whether a library call failed because the connection is gone.
bool ConnectionGone(int rc);
// "broker HOST:PORT", as messages name a broker.
std::string Name(const BrokerAddress& b);

// What a data access object has registered, topic to item path, and where its
// notifications go. `registered` is guarded by the connection's mutex; the sink is used on
// the host's thread only.
struct AccessState {
    explicit AccessState(EventQueue& queue) : events(queue) {}
    std::map<std::string, std::string> registered;
    NotifySink sink;
    EventQueue& events;
};

// A notification taken from the client, to be raised once the client's call is over.
struct Note {
    std::weak_ptr<AccessState> state;
    std::string topic;
    std::string path;
};

// The broker connection shared by the objects of one factory (or of several factories
// with the same settings, through a ConnectionPool).
//
// It keeps itself: once asked to connect, a thread of its own runs the client, and when
// the connection is lost it makes rounds of attempts in the background, each round trying
// the brokers in turn from the one last connected, the rounds spaced by ReconnectDelay. A
// new connection subscribes every topic in use again and announces the bridge again; the
// last will goes with every connection. Between a loss and the next connection every call
// that needs the broker fails at once.
//
// With the host's reactor the thread makes the attempts only: once a connection stands it
// hands the client over to the host's thread, which watches its socket and runs its
// housekeeping from the host's loop (and runs it itself while an operation waits), and
// the thread sleeps until the host finds the connection lost and lets go of the client.
//
// Locks: `handleMutex_` guards the client handle against its replacement (held by the host
// around its library calls and by the receiving thread while it replaces the handle, never
// while it waits for the network); `mutex_` guards the state. Where both are taken,
// `handleMutex_` comes first. The library is never called under `mutex_`: its callbacks
// take it.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(MqttSettings settings, Reactor* loop)
        : settings_(std::move(settings)),
          plan_(settings_.brokers()),
          loop_(loop),
          session_(settings_, bridgeTopic(), OfflinePayload()) {}

    ~Connection();

    const MqttSettings& settings() const { return settings_; }

    // Every factory using the connection gets its reports.
    void attach(const std::shared_ptr<ReportSink>& sink) { link_.attach(sink); }
    adapters::LinkStatus link() const { return link_.status(); }

    std::string bridgeTopic() const;

    bool connected() const;

    // The broker the connection stands on, or was last tried.
    BrokerAddress broker() const;

    // Connects when the connection does not stand: asks for a round of attempts at once
    // (bypassing the back-off) and waits for its outcome.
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

    // Publishes an item's value (see publish) and keeps it as the value this connection
    // wrote last.
    void write(const std::string& topic, const std::string& payload, int timeoutSeconds);

    // Subscribes the topic for the caller (once for all callers); with `acknowledged`
    // waits for the broker to grant the subscription. Answers whether it subscribed.
    bool hold(const std::string& topic, bool acknowledged);

    // Gives up the caller's interest in the topic; the last one unsubscribes it.
    void release(const std::string& topic);

    void attach(const std::shared_ptr<AccessState>& state);

    // Registers the path's topic for the access object and subscribes it. A topic that
    // another user holds already is not subscribed again, so its newest value, when it has
    // one, notifies as the retained message on subscribing would.
    void registerItem(const std::shared_ptr<AccessState>& state, const std::string& topic,
                      const std::string& path);

    void unregisterItem(AccessState& state, const std::string& topic);

    // The topics the access object has registered, for its release.
    std::vector<std::string> registeredTopics(AccessState& state);

    bool isRegistered(const AccessState& state, const std::string& topic) const;

    // Publishes retained with QoS 1 and waits for the broker's acknowledgement.
    void publish(const std::string& topic, const std::string& payload, int timeoutSeconds);

  private:
    enum class Phase { Idle, Connecting, Connected, Lost };

    // How one attempt or one round ended when it did not connect.
    using Failure = AttemptFailure;

    // Under the mutex.
    std::string where() const { return Name(plan_.current()); }

    // Under the mutex: raises when the connection does not stand.
    void requireConnected() const;

    // Under the mutex: the payload at hand for a read of the topic, or nothing; raises for
    // a message too large to take in.
    std::optional<std::string> takenLocked(const std::string& topic, std::uint64_t& tooLarge);

    void granted(const std::string& topic);

    // After a library call: gives the memory of a dropped message back to the system.
    void trimAfterDrop();

    // Under the mutex.
    [[noreturn]] void failLost() const;

    void subscribe(const std::string& topic, bool acknowledged);

    // ---- the host's loop drives the standing connection ----

    // Waits, with the state's mutex held by `lock`, until `done` or the deadline. Driven by
    // the host, the wait runs the client itself on the host's thread; what arrives meanwhile
    // is notified through the event queues, later, since the caller is inside an operation.
    template <typename Done>
    void await(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Done done);

    // Under handleMutex_, the client adopted: waits for its socket up to the deadline (at
    // most one housekeeping period), reads and writes what it can, then its housekeeping.
    void pollLocked(Clock::time_point deadline);

    // Under handleMutex_, the client adopted: one read and one write as the socket allows,
    // the housekeeping when asked; a failure loses the connection.
    void stepLocked(bool read, bool write, bool housekeeping);

    // The host's loop: the socket can be read or written.
    void onReady(bool writable);

    // The host's loop: the client's housekeeping (keep-alive, the broker's silence).
    void onHousekeeping();

    // The host's loop: lets go of a lost client (which the connecting thread asked for).
    void settle();

    // Under both locks, on the host's thread: takes over the client of a new connection
    // from the connecting thread once it has handed it over. Answers whether the host
    // drives it now.
    bool adoptLocked();

    // Under both locks, on the host's thread: lets go of a client whose connection is
    // lost (the connecting thread waits for that before it replaces the client); else
    // keeps the write watch in step with what the client has to send.
    void settleLocked();

    // Under both locks, on the host's thread.
    void letGoLocked();

    // Notifications taken inside an operation: through the event queues, later.
    void post(const std::vector<Note>& notes);

    // Raises Notify on the host's thread unless the object or the registration is gone.
    void raise(const Note& note);

    // The receiving thread: runs the client while connected; otherwise waits for the
    // next round of attempts (or a request for one) and makes it.
    void run();

    // The host's loop: takes over the new connection's client.
    void adoptNow();

    // Tries the brokers in turn, from the one last connected; nothing when one connects.
    std::optional<Failure> round();

    // One attempt on one broker with a new client, within the connect time-out.
    std::optional<Failure> attempt(const BrokerAddress& broker);

    // Under the mutex: a broker that let a call wait out its time-out is taken for gone,
    // so that the calls after it fail at once instead of waiting out theirs, until a new
    // connection (on this broker or the next) gets an answer.
    void giveUp(const std::string& reason);

    // Under the mutex: marks a standing connection lost; values may have changed unseen
    // since. The first round of attempts follows within the first back-off delay.
    void lose(const std::string& reason);

    static Connection& Of(void* obj);

    // On a new connection: subscribes every topic in use again and announces the bridge,
    // then lets the callers in.
    static void OnConnect(mosquitto* m, void* obj, int rc);

    void onConnected(mosquitto* m, int rc);

    static void OnDisconnect(mosquitto*, void* obj, int rc);

    // The library's own account of a failed TLS handshake, for the attempt's reason.
    static void OnLog(mosquitto*, void* obj, int level, const char* text);

    static void OnPublish(mosquitto*, void* obj, int mid);

    static void OnSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted);

    // Runs on the receiving thread, inside the library: nothing may escape from it. A
    // message that cannot be kept (no memory) is dropped like one that never came.
    static void OnMessage(mosquitto*, void* obj, const mosquitto_message* message);

    void receive(const mosquitto_message* message);

    // Hands a notification to the access object's queue; on the host's thread it raises
    // Notify unless the object or the registration is gone by then.
    void notify(const std::shared_ptr<AccessState>& state, const std::string& topic,
                const std::string& path);

    static constexpr ClientCallbacks kCallbacks{&OnConnect, &OnDisconnect, &OnMessage,
                                                &OnPublish, &OnSubscribe,  &OnLog};

    const MqttSettings settings_;
    ReconnectPlan plan_;  // under mutex_

    Reactor* const loop_;  // the host's loop that drives the standing connection, or none

    // Its client is replaced on the receiving thread only, under handleMutex_.
    ClientSession session_;
    // The host's watch of the adopted client's socket and its housekeeping timer; on the
    // host's thread, under both locks.
    std::unique_ptr<Reactor::Watch> socketWatch_;
    std::unique_ptr<Reactor::Watch> housekeeping_;
    std::mutex handleMutex_;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    Phase phase_ = Phase::Idle;
    std::uint64_t epoch_ = 0;  // counts connections made and lost
    bool connecting_ = false;  // an attempt is under way
    std::string lostReason_;
    bool attemptNow_ = false;  // a caller asked for a round at once
    std::uint64_t roundsDone_ = 0;
    std::int32_t roundError_ = error::kConnection;
    std::string roundReason_;
    bool presenceWanted_ = false;
    Topics topics_;  // under mutex_
    LinkReports link_;
    std::vector<std::weak_ptr<AccessState>> accesses_;
    bool handedOver_ = false;  // the connecting thread is done with the client
    bool adopted_ = false;     // the host drives the client (written under both locks)
    std::uint64_t adoptedEpoch_ = 0;
    bool settleAsked_ = false;   // the connecting thread asked the host to let go
    std::vector<Note> pending_;  // notifications taken on the host's thread, not yet raised
};

}  // namespace ravonel::mqtt
