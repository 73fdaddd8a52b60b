#include "MqttServer.h"

#include <malloc.h>
#include <mosquitto.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "ClientSession.h"
#include "JsonValue.h"
#include "MqttError.h"
#include "ReconnectPlan.h"
#include "Reports.h"
#include "Topic.h"
#include "Topics.h"
#include "outside/Error.h"

namespace ravonel::mqtt {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeepAliveSeconds = 10;
constexpr int kQos = 1;
constexpr int kLoopWaitMs = 100;
// How often the host's loop runs the client's housekeeping (keep-alive) while the
// connection stands; a tenth of the keep-alive keeps its checks close to time.
constexpr std::chrono::milliseconds kHousekeeping{1000};

Clock::time_point DeadlineAfter(int seconds) {
    return Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
}

[[noreturn]] void Fail(std::int32_t number, const std::string& description) {
    throw Error(number, description, kSource);
}

const std::string& OnlinePayload() {
    static const std::string text = ValueToJson(Variant::Str("online"));
    return text;
}

const std::string& OfflinePayload() {
    static const std::string text = ValueToJson(Variant::Str("offline"));
    return text;
}

// Whether a library call failed because the connection is gone.
bool ConnectionGone(int rc) {
    return rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO;
}

// The reason of an attempt that ended because the connection itself ends: no failure of
// the link.
constexpr const char* kEnding = "the connection is ending";

std::string Name(const BrokerAddress& b) {
    const bool v6 = b.host.find(':') != std::string::npos;
    return "broker " + (v6 ? "[" + b.host + "]" : b.host) + ":" + std::to_string(b.port);
}

}  // namespace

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

    ~Connection() {
        try {
            bool announce = false;
            {
                std::lock_guard lock(mutex_);
                announce = phase_ == Phase::Connected && presenceWanted_;
            }
            // A connection ended in order leaves no last will behind: mark the bridge
            // offline first.
            if (announce) publish(bridgeTopic(), OfflinePayload(), settings_.connectTimeoutSeconds);
        } catch (...) {
            // The connection ends anyway.
        }
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            cv_.notify_all();
        }
        {
            std::lock_guard handleLock(handleMutex_);
            if (session_.client() != nullptr) mosquitto_disconnect(session_.client());
            // Driven by the host, the client only queued its goodbye: send it now.
            if (adopted_) mosquitto_loop_write(session_.client(), 1);
            std::lock_guard lock(mutex_);
            letGoLocked();
        }
        if (thread_.joinable()) thread_.join();
    }

    const MqttSettings& settings() const { return settings_; }

    // Every factory using the connection gets its reports.
    void attach(const std::shared_ptr<ReportSink>& sink) { link_.attach(sink); }
    adapters::LinkStatus link() const { return link_.status(); }

    std::string bridgeTopic() const {
        return settings_.topicPrefix + "/" + settings_.clientId + "/Bridge";
    }

    bool connected() const {
        std::lock_guard lock(mutex_);
        return phase_ == Phase::Connected;
    }

    // The broker the connection stands on, or was last tried.
    BrokerAddress broker() const {
        std::lock_guard lock(mutex_);
        return plan_.current();
    }

    // Connects when the connection does not stand: asks for a round of attempts at once
    // (bypassing the back-off) and waits for its outcome.
    void connect() {
        if (loop_ != nullptr) settle();
        std::unique_lock lock(mutex_);
        if (phase_ == Phase::Connected) return;
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        attemptNow_ = true;
        cv_.notify_all();
        const auto before = roundsDone_;
        const std::size_t brokers = plan_.brokers().size();
        const int seconds = settings_.connectTimeoutSeconds * static_cast<int>(brokers) + 1;
        cv_.wait_until(lock, DeadlineAfter(seconds), [&] {
            return phase_ == Phase::Connected || roundsDone_ != before || stop_;
        });
        if (phase_ == Phase::Connected) return;
        if (roundsDone_ != before)
            Fail(roundError_, brokers > 1 ? roundReason_ : where() + ": " + roundReason_);
        Fail(error::kTimeout, where() + ": no connection within " + std::to_string(seconds) + " s");
    }

    // Announces the bridge, connecting first when needed; every later connection
    // announces it again.
    void start() {
        const auto want = [this] {
            std::lock_guard lock(mutex_);
            presenceWanted_ = true;
        };
        try {
            connect();
        } catch (...) {
            want();
            throw;
        }
        want();
        publish(bridgeTopic(), OnlinePayload(), settings_.connectTimeoutSeconds);
    }

    // The newest payload of the topic. `held` is the caller's set of topics it keeps
    // subscribed; the topic joins it when it has to be subscribed for this read. A message
    // larger than MaxPayloadBytes fails the read (error 475), `tooLarge` then telling that
    // message from others.
    //
    // An item whose value this connection wrote last, and that the broker of a new
    // connection does not hold (a broker that came back without its retained messages),
    // is published again with that value, which the read then answers.
    std::string read(const std::string& topic, int timeoutSeconds, std::set<std::string>& held,
                     std::uint64_t& tooLarge) {
        std::uint64_t epoch = 0;
        bool unverified = false;
        {
            std::lock_guard lock(mutex_);
            requireConnected();
            if (auto payload = takenLocked(topic, tooLarge)) return *payload;
            epoch = epoch_;
            unverified = topics_.unverified(topic);
        }
        if (held.insert(topic).second) {
            try {
                // For an item that may be lost with the broker, the grant tells when its
                // retained value, if any, has had its time to come.
                if (hold(topic, unverified) && unverified) granted(topic);
            } catch (...) {
                held.erase(topic);
                throw;
            }
        }
        const auto deadline = DeadlineAfter(timeoutSeconds);
        std::unique_lock lock(mutex_);
        // When the item's value counts as lost with the broker; none while it is not known.
        const auto lostFrom = [&] { return topics_.lostFrom(topic); };
        for (;;) {
            const auto known = lostFrom();
            const auto until = known ? std::min(deadline, *known) : deadline;
            await(lock, until,
                  [&] { return epoch_ != epoch || topics_.arrived(topic) || lostFrom() != known; });
            if (epoch_ == epoch)
                if (auto payload = takenLocked(topic, tooLarge)) return *payload;
            requireConnected();
            if (epoch_ != epoch) failLost();
            if (topics_.restoreDue(topic, Clock::now())) {
                std::string payload = *topics_.written(topic);
                lock.unlock();
                publish(topic, payload, std::max(timeoutSeconds, 1));
                lock.lock();
                topics_.verified(topic);
                return payload;
            }
            // Its time is up with nothing to publish again: a plain read from here on.
            if (known && Clock::now() >= *known) topics_.verified(topic);
            if (Clock::now() >= deadline) break;
        }
        Fail(error::kTimeout,
             "no value on topic \"" + topic + "\" within " + std::to_string(timeoutSeconds) + " s");
    }

    // Publishes an item's value (see publish) and keeps it as the value this connection
    // wrote last.
    void write(const std::string& topic, const std::string& payload, int timeoutSeconds) {
        publish(topic, payload, timeoutSeconds);
        std::lock_guard lock(mutex_);
        topics_.wrote(topic, payload);
    }

    // Subscribes the topic for the caller (once for all callers); with `acknowledged`
    // waits for the broker to grant the subscription. Answers whether it subscribed.
    bool hold(const std::string& topic, bool acknowledged) {
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            requireConnected();
            first = topics_.hold(topic);
        }
        if (!first) return false;
        try {
            subscribe(topic, acknowledged);
        } catch (...) {
            release(topic);
            throw;
        }
        return true;
    }

    // Gives up the caller's interest in the topic; the last one unsubscribes it.
    void release(const std::string& topic) {
        std::uint64_t epoch = 0;
        {
            std::lock_guard lock(mutex_);
            if (!topics_.release(topic)) return;
            if (phase_ != Phase::Connected) return;
            epoch = epoch_;
        }
        std::lock_guard handleLock(handleMutex_);
        {
            std::lock_guard lock(mutex_);
            if (epoch_ != epoch || session_.client() == nullptr) return;
        }
        mosquitto_unsubscribe(session_.client(), nullptr, topic.c_str());
        std::lock_guard lock(mutex_);
        settleLocked();
    }

    void attach(const std::shared_ptr<AccessState>& state) {
        std::lock_guard lock(mutex_);
        std::erase_if(accesses_, [](const auto& w) { return w.expired(); });
        accesses_.push_back(state);
    }

    // Registers the path's topic for the access object and subscribes it. A topic that
    // another user holds already is not subscribed again, so its newest value, when it has
    // one, notifies as the retained message on subscribing would.
    void registerItem(const std::shared_ptr<AccessState>& state, const std::string& topic,
                      const std::string& path) {
        {
            std::lock_guard lock(mutex_);
            requireConnected();
            if (!state->registered.emplace(topic, path).second) return;
        }
        bool subscribed = false;
        try {
            subscribed = hold(topic, true);
        } catch (...) {
            std::lock_guard lock(mutex_);
            state->registered.erase(topic);
            throw;
        }
        if (subscribed) return;
        {
            std::lock_guard lock(mutex_);
            if (topics_.newest(topic) == nullptr) return;
        }
        notify(state, topic, path);
    }

    void unregisterItem(AccessState& state, const std::string& topic) {
        {
            std::lock_guard lock(mutex_);
            if (state.registered.erase(topic) == 0) return;
        }
        release(topic);
    }

    // The topics the access object has registered, for its release.
    std::vector<std::string> registeredTopics(AccessState& state) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> topics;
        for (const auto& [topic, path] : state.registered) topics.push_back(topic);
        state.registered.clear();
        return topics;
    }

    bool isRegistered(const AccessState& state, const std::string& topic) const {
        std::lock_guard lock(mutex_);
        return state.registered.count(topic) != 0;
    }

    // Publishes retained with QoS 1 and waits for the broker's acknowledgement.
    void publish(const std::string& topic, const std::string& payload, int timeoutSeconds) {
        if (payload.size() > static_cast<std::size_t>(kLargestPayloadBytes))
            Fail(error::kMalformed, "the value for topic \"" + topic + "\" is too long");
        std::uint64_t epoch = 0;
        {
            std::lock_guard lock(mutex_);
            requireConnected();
            epoch = epoch_;
        }
        int mid = 0;
        {
            std::lock_guard handleLock(handleMutex_);
            {
                std::lock_guard lock(mutex_);
                if (epoch_ != epoch) failLost();
            }
            const int rc =
                mosquitto_publish(session_.client(), &mid, topic.c_str(),
                                  static_cast<int>(payload.size()), payload.data(), kQos, true);
            const std::string text = rc != MOSQ_ERR_SUCCESS ? ResultText(rc) : std::string();
            std::lock_guard lock(mutex_);
            if (rc != MOSQ_ERR_SUCCESS && ConnectionGone(rc)) lose(text);
            settleLocked();
            if (rc != MOSQ_ERR_SUCCESS)
                Fail(error::kConnection,
                     where() + ": publishing on topic \"" + topic + "\" failed: " + text);
        }
        std::string text;
        {
            std::unique_lock lock(mutex_);
            await(lock, DeadlineAfter(timeoutSeconds),
                  [&] { return epoch_ != epoch || topics_.published(mid); });
            if (epoch_ != epoch) failLost();
            if (topics_.takePublished(mid)) return;
            topics_.abandonPublish(mid);
            text = "the broker did not acknowledge the value on topic \"" + topic + "\" within " +
                   std::to_string(timeoutSeconds) + " s";
            if (timeoutSeconds > 0)
                giveUp("no acknowledgement within " + std::to_string(timeoutSeconds) + " s");
        }
        if (loop_ != nullptr) settle();
        Fail(error::kTimeout, text);
    }

  private:
    enum class Phase { Idle, Connecting, Connected, Lost };

    // How one attempt or one round ended when it did not connect.
    using Failure = AttemptFailure;

    // Under the mutex.
    std::string where() const { return Name(plan_.current()); }

    // Under the mutex: raises when the connection does not stand.
    void requireConnected() const {
        if (phase_ == Phase::Connected) return;
        if (phase_ == Phase::Lost) failLost();
        if (phase_ == Phase::Connecting)
            Fail(error::kConnection, where() + ": not connected; a connection is being made");
        Fail(error::kConnection, where() + ": not connected");
    }

    // Under the mutex: the payload at hand for a read of the topic, or nothing; raises for
    // a message too large to take in.
    std::optional<std::string> takenLocked(const std::string& topic, std::uint64_t& tooLarge) {
        if (const std::string* payload = topics_.newest(topic)) {
            link_.succeeded(where());
            return *payload;
        }
        if (const TooLarge* dropped = topics_.tooLarge(topic)) {
            tooLarge = dropped->key;
            Fail(error::kMalformed,
                 "topic \"" + topic + "\": the message of " + std::to_string(dropped->size) +
                     " bytes is larger than MaxPayloadBytes (" +
                     std::to_string(settings_.maxPayloadBytes) + "); it was dropped unread");
        }
        return std::nullopt;
    }

    void granted(const std::string& topic) {
        std::lock_guard lock(mutex_);
        topics_.granted(topic, Clock::now());
    }

    // After a library call: gives the memory of a dropped message back to the system.
    void trimAfterDrop() {
        bool due = false;
        {
            std::lock_guard lock(mutex_);
            due = topics_.takeTrimDue();
        }
#ifdef __GLIBC__
        if (due) ::malloc_trim(0);
#endif
    }

    // Under the mutex.
    [[noreturn]] void failLost() const {
        Fail(error::kConnection, where() + ": the connection is lost (" + lostReason_ +
                                     "); it is being made again in the background");
    }

    void subscribe(const std::string& topic, bool acknowledged) {
        std::uint64_t epoch = 0;
        int mid = 0;
        {
            // The library is never called under the state's mutex: its thread may hold
            // its own locks while it runs the callbacks, which take that mutex.
            std::lock_guard handleLock(handleMutex_);
            {
                std::lock_guard lock(mutex_);
                requireConnected();
                epoch = epoch_;
            }
            const int rc = mosquitto_subscribe(session_.client(), &mid, topic.c_str(), kQos);
            const std::string text = rc != MOSQ_ERR_SUCCESS ? ResultText(rc) : std::string();
            std::lock_guard lock(mutex_);
            if (rc != MOSQ_ERR_SUCCESS && ConnectionGone(rc)) lose(text);
            settleLocked();
            if (rc != MOSQ_ERR_SUCCESS)
                Fail(error::kConnection,
                     where() + ": subscribing to topic \"" + topic + "\" failed: " + text);
        }
        if (!acknowledged) {
            std::lock_guard lock(mutex_);
            if (!topics_.takeSubscribed(mid) && epoch_ == epoch) topics_.abandonSubscribe(mid);
            return;
        }
        const int timeout = settings_.connectTimeoutSeconds;
        std::string text;
        {
            std::unique_lock lock(mutex_);
            await(lock, DeadlineAfter(timeout),
                  [&] { return epoch_ != epoch || topics_.subscribed(mid); });
            if (epoch_ != epoch) failLost();
            if (const auto granted = topics_.takeSubscribed(mid)) {
                if (*granted) return;
                Fail(error::kRefused,
                     where() + " refused the subscription to topic \"" + topic + "\"");
            }
            topics_.abandonSubscribe(mid);
            text = where() + " did not acknowledge the subscription to topic \"" + topic +
                   "\" within " + std::to_string(timeout) + " s";
            giveUp("no acknowledgement within " + std::to_string(timeout) + " s");
        }
        if (loop_ != nullptr) settle();
        Fail(error::kTimeout, text);
    }

    // ---- the host's loop drives the standing connection ----

    // Waits, with the state's mutex held by `lock`, until `done` or the deadline. Driven by
    // the host, the wait runs the client itself on the host's thread; what arrives meanwhile
    // is notified through the event queues, later, since the caller is inside an operation.
    template <typename Done>
    void await(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Done done) {
        if (loop_ == nullptr) {
            cv_.wait_until(lock, deadline, done);
            return;
        }
        while (!done() && Clock::now() < deadline && phase_ == Phase::Connected && !stop_) {
            if (!handedOver_) {
                // The connecting thread is about to hand the new client over.
                cv_.wait_until(lock, deadline, [&] {
                    return handedOver_ || done() || phase_ != Phase::Connected || stop_;
                });
                continue;
            }
            lock.unlock();
            std::vector<Note> notes;
            {
                std::lock_guard handleLock(handleMutex_);
                bool adopted = false;
                {
                    std::lock_guard state(mutex_);
                    adopted = adoptLocked();
                }
                if (adopted) pollLocked(deadline);
                std::lock_guard state(mutex_);
                notes.swap(pending_);
            }
            post(notes);
            lock.lock();
        }
    }

    // Under handleMutex_, the client adopted: waits for its socket up to the deadline (at
    // most one housekeeping period), reads and writes what it can, then its housekeeping.
    void pollLocked(Clock::time_point deadline) {
        using std::chrono::milliseconds;
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        const int wait = static_cast<int>(std::clamp<milliseconds::rep>(
            left.count(), 0, std::chrono::duration_cast<milliseconds>(kHousekeeping).count()));
        pollfd watched{mosquitto_socket(session_.client()), POLLIN, 0};
        if (watched.fd < 0) {
            std::lock_guard lock(mutex_);
            lose("the connection has no socket");
            settleLocked();
            return;
        }
        if (mosquitto_want_write(session_.client())) watched.events |= POLLOUT;
        const int n = ::poll(&watched, 1, wait);
        const bool readable = n > 0 && (watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        const bool writable = n > 0 && (watched.revents & POLLOUT) != 0;
        stepLocked(readable, writable, true);
    }

    // Under handleMutex_, the client adopted: one read and one write as the socket allows,
    // the housekeeping when asked; a failure loses the connection.
    void stepLocked(bool read, bool write, bool housekeeping) {
        int rc = MOSQ_ERR_SUCCESS;
        if (read) rc = mosquitto_loop_read(session_.client(), 1);
        if (rc == MOSQ_ERR_SUCCESS && write) rc = mosquitto_loop_write(session_.client(), 1);
        if (rc == MOSQ_ERR_SUCCESS && housekeeping) rc = mosquitto_loop_misc(session_.client());
        const std::string reason = rc != MOSQ_ERR_SUCCESS ? ResultText(rc) : std::string();
        if (read) trimAfterDrop();
        std::lock_guard lock(mutex_);
        if (rc != MOSQ_ERR_SUCCESS) lose(reason);
        settleLocked();
    }

    // The host's loop: the socket can be read or written.
    void onReady(bool writable) {
        std::vector<Note> notes;
        {
            std::lock_guard handleLock(handleMutex_);
            if (!adopted_) return;
            stepLocked(!writable, writable, false);
            std::lock_guard lock(mutex_);
            notes.swap(pending_);
        }
        // Straight from the host's loop: the notifications are raised now, on its thread.
        for (const Note& note : notes) raise(note);
    }

    // The host's loop: the client's housekeeping (keep-alive, the broker's silence).
    void onHousekeeping() {
        std::vector<Note> notes;
        {
            std::lock_guard handleLock(handleMutex_);
            if (!adopted_) return;
            stepLocked(false, false, true);
            std::lock_guard lock(mutex_);
            notes.swap(pending_);
        }
        for (const Note& note : notes) raise(note);
    }

    // The host's loop: lets go of a lost client (which the connecting thread asked for).
    void settle() {
        std::lock_guard handleLock(handleMutex_);
        std::lock_guard lock(mutex_);
        settleLocked();
    }

    // Under both locks, on the host's thread: takes over the client of a new connection
    // from the connecting thread once it has handed it over. Answers whether the host
    // drives it now.
    bool adoptLocked() {
        if (adopted_) return true;
        if (!handedOver_ || phase_ != Phase::Connected || session_.client() == nullptr || stop_)
            return false;
        // The client stays in its threaded mode, which queues what it sends instead of
        // writing it at once: the write watch sends it once the loop comes round, so that the
        // acknowledgement of a notification's message goes after the notification is raised.
        const int fd = mosquitto_socket(session_.client());
        if (fd < 0) {
            lose("the connection has no socket");
            return false;
        }
        const std::weak_ptr<Connection> self = weak_from_this();
        try {
            socketWatch_ = loop_->watch(fd, [self](bool writable) {
                if (const auto c = self.lock()) c->onReady(writable);
            });
            housekeeping_ = loop_->every(kHousekeeping, [self] {
                if (const auto c = self.lock()) c->onHousekeeping();
            });
        } catch (const std::exception& e) {
            socketWatch_.reset();
            housekeeping_.reset();
            lose(std::string("the host cannot watch the connection: ") + e.what());
            return false;
        }
        adopted_ = true;
        adoptedEpoch_ = epoch_;
        socketWatch_->wantWrite(mosquitto_want_write(session_.client()));
        return true;
    }

    // Under both locks, on the host's thread: lets go of a client whose connection is
    // lost (the connecting thread waits for that before it replaces the client); else
    // keeps the write watch in step with what the client has to send.
    void settleLocked() {
        if (!adopted_) return;
        if (phase_ == Phase::Connected && epoch_ == adoptedEpoch_ && !stop_) {
            socketWatch_->wantWrite(mosquitto_want_write(session_.client()));
            return;
        }
        letGoLocked();
    }

    // Under both locks, on the host's thread.
    void letGoLocked() {
        socketWatch_.reset();
        housekeeping_.reset();
        adopted_ = false;
        cv_.notify_all();
    }

    // Notifications taken inside an operation: through the event queues, later.
    void post(const std::vector<Note>& notes) {
        for (const Note& note : notes)
            if (const auto state = note.state.lock()) notify(state, note.topic, note.path);
    }

    // Raises Notify on the host's thread unless the object or the registration is gone.
    void raise(const Note& note) {
        const auto state = note.state.lock();
        if (!state || !isRegistered(*state, note.topic)) return;
        const NotifySink sink = state->sink;
        if (sink) sink(note.path);
    }

    // The receiving thread: runs the client while connected; otherwise waits for the
    // next round of attempts (or a request for one) and makes it.
    void run() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (phase_ == Phase::Connected && loop_ != nullptr) {
                // The host drives the standing connection.
                cv_.wait(lock, [&] { return stop_ || phase_ != Phase::Connected; });
                continue;
            }
            if (adopted_) {
                // The host still holds the lost client: it lets go from its loop.
                if (!settleAsked_) {
                    settleAsked_ = true;
                    const std::weak_ptr<Connection> self = weak_from_this();
                    loop_->post([self] {
                        if (const auto c = self.lock()) c->settle();
                    });
                }
                cv_.wait(lock, [&] { return stop_ || !adopted_; });
                continue;
            }
            settleAsked_ = false;
            if (phase_ == Phase::Connected) {
                mosquitto* m = session_.client();  // replaced on this thread only
                lock.unlock();
                const int rc = mosquitto_loop(m, kLoopWaitMs, 1);
                std::string reason;
                if (rc != MOSQ_ERR_SUCCESS) reason = ResultText(rc);
                trimAfterDrop();
                lock.lock();
                if (rc != MOSQ_ERR_SUCCESS && !stop_) lose(reason);
                continue;
            }
            if (!attemptNow_ && !plan_.due()) {
                cv_.wait_until(lock, plan_.nextRound(), [&] { return stop_ || attemptNow_; });
                continue;
            }
            attemptNow_ = false;
            lock.unlock();
            std::optional<Failure> failure;
            try {
                failure = round();
            } catch (const std::exception& e) {
                failure = Failure{error::kConnection, std::string("no attempt: ") + e.what()};
            }
            lock.lock();
            ++roundsDone_;
            attemptNow_ = false;
            if (failure) {
                roundError_ = failure->number;
                roundReason_ = failure->reason;
                if (phase_ != Phase::Connected) {
                    phase_ = Phase::Lost;
                    lostReason_ = failure->reason;
                }
                plan_.roundFailed();
            } else if (loop_ != nullptr && phase_ == Phase::Connected) {
                // This thread is done with the client: the host takes it over.
                handedOver_ = true;
                const std::weak_ptr<Connection> self = weak_from_this();
                loop_->post([self] {
                    if (const auto c = self.lock()) c->adoptNow();
                });
            }
            cv_.notify_all();
        }
    }

    // The host's loop: takes over the new connection's client.
    void adoptNow() {
        std::lock_guard handleLock(handleMutex_);
        std::lock_guard lock(mutex_);
        adoptLocked();
    }

    // Tries the brokers in turn, from the one last connected; nothing when one connects.
    std::optional<Failure> round() {
        std::vector<std::size_t> order;
        {
            std::lock_guard lock(mutex_);
            order = plan_.startRound();
        }
        const std::vector<BrokerAddress>& brokers = plan_.brokers();  // never changes
        Failure all;
        bool refused = false;
        bool silent = true;
        for (const std::size_t index : order) {
            {
                std::lock_guard lock(mutex_);
                if (stop_) return Failure{error::kConnection, kEnding};
                plan_.trying(index);
            }
            const auto failure = attempt(brokers[index]);
            if (!failure) return std::nullopt;
            refused = refused || failure->number == error::kRefused;
            silent = silent && failure->number == error::kTimeout;
            if (!all.reason.empty()) all.reason += "; ";
            all.reason += (brokers.size() > 1 ? Name(brokers[index]) + ": " : "") + failure->reason;
        }
        if (brokers.size() > 1) all.reason = "no broker answers: " + all.reason;
        all.number = refused ? error::kRefused : silent ? error::kTimeout : error::kConnection;
        return all;
    }

    // One attempt on one broker with a new client, within the connect time-out.
    std::optional<Failure> attempt(const BrokerAddress& broker) {
        struct Forget {
            ~Forget() { ClientSession::endAttempt(); }
        } forget;
        std::optional<Failure> failure;
        {
            std::lock_guard handleLock(handleMutex_);
            {
                std::lock_guard lock(mutex_);
                phase_ = phase_ == Phase::Idle ? Phase::Connecting : phase_;
                session_.beginAttempt(broker);
                topics_.attemptBegins();
                connecting_ = true;
                handedOver_ = false;
            }
            failure = session_.create(this, kCallbacks);
            if (!failure)
                if (auto text = session_.connect(broker, kKeepAliveSeconds)) {
                    std::lock_guard lock(mutex_);
                    failure = session_.failed(std::move(*text));
                }
        }
        mosquitto* m = session_.client();  // replaced on this thread only
        const auto deadline = DeadlineAfter(settings_.connectTimeoutSeconds);
        while (!failure) {
            {
                std::lock_guard lock(mutex_);
                if (phase_ == Phase::Connected && !connecting_) return std::nullopt;
                if (auto refused = session_.refusal())
                    failure = std::move(refused);
                else if (stop_)
                    failure = Failure{error::kConnection, kEnding};
            }
            if (failure) break;
            if (Clock::now() >= deadline) {
                failure = Failure{
                    error::kTimeout,
                    "no answer within " + std::to_string(settings_.connectTimeoutSeconds) + " s"};
                break;
            }
            const int rc = mosquitto_loop(m, kLoopWaitMs, 1);
            trimAfterDrop();
            if (rc != MOSQ_ERR_SUCCESS) {
                std::string text = ResultText(rc);
                if (rc == MOSQ_ERR_CONN_LOST) text = session_.closedWithoutAnswer();
                std::lock_guard lock(mutex_);
                failure = session_.failed(std::move(text));
            }
        }
        std::lock_guard lock(mutex_);
        connecting_ = false;
        if (phase_ == Phase::Connected) lose(failure->reason);
        if (failure->reason != kEnding) {
            // A refused login or handshake is the link's failure under its report's number.
            const std::int32_t number =
                failure->report == error::kLost ? failure->number : failure->report;
            link_.failed(number, failure->report, Name(broker), failure->reason);
        }
        return failure;
    }

    // Under the mutex: a broker that let a call wait out its time-out is taken for gone,
    // so that the calls after it fail at once instead of waiting out theirs, until a new
    // connection (on this broker or the next) gets an answer.
    void giveUp(const std::string& reason) {
        lose(reason);
    }

    // Under the mutex: marks a standing connection lost; values may have changed unseen
    // since. The first round of attempts follows within the first back-off delay.
    void lose(const std::string& reason) {
        if (phase_ != Phase::Connected) return;
        phase_ = Phase::Lost;
        ++epoch_;
        try {
            lostReason_ = reason;
            link_.failed(error::kConnection, error::kLost, where(), reason);
        } catch (...) {
        }
        topics_.lost();
        plan_.lost();
        cv_.notify_all();
    }

    static Connection& Of(void* obj) {
        return *static_cast<Connection*>(obj);
    }

    // On a new connection: subscribes every topic in use again and announces the bridge,
    // then lets the callers in.
    static void OnConnect(mosquitto* m, void* obj, int rc) {
        try {
            Of(obj).onConnected(m, rc);
        } catch (...) {
        }
    }

    void onConnected(mosquitto* m, int rc) {
        std::vector<std::string> topics;
        bool presence = false;
        {
            std::lock_guard lock(mutex_);
            if (!connecting_) return;
            if (rc != 0) {
                session_.loginAnswered(rc);
                return;
            }
            topics = topics_.held();
            presence = presenceWanted_;
            topics_.connected();
        }
        std::vector<std::pair<int, std::string>> subscribes;
        for (auto& topic : topics) {
            int mid = 0;
            if (mosquitto_subscribe(m, &mid, topic.c_str(), kQos) == MOSQ_ERR_SUCCESS)
                subscribes.emplace_back(mid, std::move(topic));
        }
        int presenceMid = 0;
        const bool announced =
            presence && mosquitto_publish(m, &presenceMid, bridgeTopic().c_str(),
                                          static_cast<int>(OnlinePayload().size()),
                                          OnlinePayload().data(), kQos, true) == MOSQ_ERR_SUCCESS;
        std::lock_guard lock(mutex_);
        for (const auto& [mid, topic] : subscribes) topics_.resubscribing(mid, topic);
        if (announced) topics_.abandonPublish(presenceMid);
        phase_ = Phase::Connected;
        connecting_ = false;
        ++epoch_;
        plan_.connected();
        link_.succeeded(where());
        cv_.notify_all();
    }

    static void OnDisconnect(mosquitto*, void* obj, int rc) {
        try {
            if (rc == 0) return;
            Connection& c = Of(obj);
            std::lock_guard lock(c.mutex_);
            c.lose("the broker closed the connection");
        } catch (...) {
        }
    }

    // The library's own account of a failed TLS handshake, for the attempt's reason.
    static void OnLog(mosquitto*, void* obj, int level, const char* text) {
        try {
            Connection& c = Of(obj);
            std::lock_guard lock(c.mutex_);
            if (c.connecting_) c.session_.logged(level, text);
        } catch (...) {
        }
    }

    static void OnPublish(mosquitto*, void* obj, int mid) {
        Connection& c = Of(obj);
        std::lock_guard lock(c.mutex_);
        try {
            c.topics_.publishAcknowledged(mid);
            c.link_.succeeded(c.where());
        } catch (...) {
        }
        c.cv_.notify_all();
    }

    static void OnSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted) {
        Connection& c = Of(obj);
        bool ok = count > 0;
        for (int i = 0; i < count; ++i)
            if (granted[i] < 0 || granted[i] > 2) ok = false;
        std::lock_guard lock(c.mutex_);
        try {
            c.link_.succeeded(c.where());
            c.topics_.subscribeAcknowledged(mid, ok, Clock::now());
        } catch (...) {
        }
        c.cv_.notify_all();
    }

    // Runs on the receiving thread, inside the library: nothing may escape from it. A
    // message that cannot be kept (no memory) is dropped like one that never came.
    static void OnMessage(mosquitto*, void* obj, const mosquitto_message* message) {
        try {
            Of(obj).receive(message);
        } catch (...) {
        }
    }

    void receive(const mosquitto_message* message) {
        if (message == nullptr || message->topic == nullptr) return;
        const std::string topic = message->topic;
        const std::size_t size =
            message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0;
        std::vector<std::pair<std::weak_ptr<AccessState>, std::string>> notify;
        {
            std::lock_guard lock(mutex_);
            link_.succeeded(where());
            const auto arrival = topics_.receive(
                topic, message->payload, size, static_cast<std::size_t>(settings_.maxPayloadBytes));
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
        for (auto& [weak, path] : notify)
            if (const auto state = weak.lock()) this->notify(state, topic, path);
    }

    // Hands a notification to the access object's queue; on the host's thread it raises
    // Notify unless the object or the registration is gone by then.
    void notify(const std::shared_ptr<AccessState>& state, const std::string& topic,
                const std::string& path) {
        const std::weak_ptr<Connection> self = weak_from_this();
        const std::weak_ptr<AccessState> weak = state;
        state->events.post([self, weak, topic, path] {
            const auto connection = self.lock();
            const auto state = weak.lock();
            if (!connection || !state) return;
            if (!connection->isRegistered(*state, topic)) return;
            const NotifySink sink = state->sink;
            if (sink) sink(path);
        });
    }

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

namespace {

class MqttServerObject : public ServerObject {
  public:
    explicit MqttServerObject(std::shared_ptr<Connection> c) : connection_(std::move(c)) {}

  private:
    std::shared_ptr<Connection> connection_;
};

// Reads an item's value, reporting a payload it cannot take (error 475) once per payload.
Variant ReadValue(Connection& connection, ReportSink& sink, const std::string& topic,
                  int timeoutSeconds, std::set<std::string>& held, const char* procedure) {
    std::uint64_t tooLarge = 0;
    std::string payload;
    try {
        payload = connection.read(topic, timeoutSeconds, held, tooLarge);
    } catch (const Error& e) {
        if (e.number() == error::kMalformed && tooLarge != 0)
            sink.payloadFault(topic, tooLarge, e.description(), procedure);
        throw;
    }
    try {
        Variant value = ValueFromJson(payload);
        sink.payloadTaken(topic);
        return value;
    } catch (const Error& e) {
        const std::string text = "topic \"" + topic + "\": " + e.description();
        if (e.number() == error::kMalformed)
            sink.payloadFault(topic, PayloadKey(payload.data(), payload.size()), text, procedure);
        throw Error(e.number(), text, kSource);
    }
}

class MqttStatusObject : public StatusObject {
  public:
    MqttStatusObject(std::shared_ptr<Connection> c, std::shared_ptr<ReportSink> sink)
        : connection_(std::move(c)), sink_(std::move(sink)) {}
    ~MqttStatusObject() override {
        for (const auto& topic : held_) connection_->release(topic);
    }

    void Start() override { connection_->start(); }

    Variant ErrorStatus(const std::string& instanceKey, std::int16_t timeout) override {
        const std::string topic =
            TopicOf(connection_->settings().topicPrefix, instanceKey + "\\Status");
        return ReadValue(*connection_, *sink_, topic, timeout, held_, kStatusProcedure);
    }

  private:
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<ReportSink> sink_;
    std::set<std::string> held_;
};

class MqttDataAccess : public DataAccess {
  public:
    MqttDataAccess(std::shared_ptr<Connection> c, EventQueue& events,
                   std::shared_ptr<ReportSink> sink)
        : connection_(std::move(c)),
          sink_(std::move(sink)),
          state_(std::make_shared<AccessState>(events)) {
        connection_->attach(state_);
    }

    ~MqttDataAccess() override {
        for (const auto& topic : connection_->registeredTopics(*state_))
            connection_->release(topic);
        for (const auto& topic : held_) connection_->release(topic);
    }

    Variant ReadItem(const std::string& path, std::int32_t timeout) override {
        return ReadValue(*connection_, *sink_, topicOf(path), timeout, held_, kReadProcedure);
    }

    void Connect() override { connection_->connect(); }

    void RegisterItem(const std::string& path) override {
        connection_->registerItem(state_, topicOf(path), path);
    }

    void UnregisterItem(const std::string& path) override {
        connection_->unregisterItem(*state_, topicOf(path));
    }

    void SetValueWithTimeout(const std::string& path, std::int16_t timeout,
                             const Variant& value) override {
        const std::string topic = topicOf(path);
        std::string payload;
        try {
            payload = ValueToJson(value);
        } catch (const Error& e) {
            throw Error(e.number(), "item path \"" + path + "\": " + e.description(), kSource);
        }
        connection_->write(topic, payload, timeout);
    }

    void SetNotifySink(NotifySink sink) override { state_->sink = std::move(sink); }

  private:
    std::string topicOf(const std::string& path) const {
        return TopicOf(connection_->settings().topicPrefix, path);
    }

    std::shared_ptr<Connection> connection_;
    std::shared_ptr<ReportSink> sink_;
    std::shared_ptr<AccessState> state_;
    std::set<std::string> held_;  // topics subscribed for reading
};

}  // namespace

MqttServerFactory::MqttServerFactory(MqttSettings settings, EventQueue& events, Reactor* loop)
    : MqttServerFactory(std::make_shared<Connection>(std::move(settings), loop), events) {}

MqttServerFactory::~MqttServerFactory() = default;

std::shared_ptr<ServerObject> MqttServerFactory::CreateServerObject() {
    return std::make_shared<MqttServerObject>(connection_);
}

std::shared_ptr<StatusObject> MqttServerFactory::CreateStatusObject() {
    return std::make_shared<MqttStatusObject>(connection_, sink_);
}

std::shared_ptr<DataAccess> MqttServerFactory::CreateDataAccess() {
    return std::make_shared<MqttDataAccess>(connection_, events_, sink_);
}

bool MqttServerFactory::connected() const {
    return connection_->connected();
}

adapters::LinkStatus MqttServerFactory::link() const {
    return connection_->link();
}

void MqttServerFactory::setReports(adapters::ComponentReports* reports) {
    sink_->setReports(reports);
}

MqttServerFactory::MqttServerFactory(std::shared_ptr<Connection> connection, EventQueue& events)
    : connection_(std::move(connection)),
      events_(events),
      sink_(std::make_shared<ReportSink>(events)) {
    connection_->attach(sink_);
}

bool MqttServerFactory::sharesConnectionWith(const MqttServerFactory& other) const {
    return connection_ == other.connection_;
}

std::unique_ptr<MqttServerFactory> ConnectionPool::factory(const MqttSettings& settings,
                                                           EventQueue& events, Reactor* loop) {
    std::lock_guard lock(mutex_);
    std::erase_if(byClientId_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = byClientId_[settings.clientId];
    std::shared_ptr<Connection> connection = slot.lock();
    if (connection && !(connection->settings() == settings))
        throw MqttSettingsError("[" + std::string(kSettingsSection) + "] ClientId \"" +
                                settings.clientId +
                                "\" is already used by another control with other broker "
                                "settings (they differ in " +
                                SettingsDifference(connection->settings(), settings) +
                                "); each broker setting needs a ClientId of its own");
    if (!connection) {
        connection = std::make_shared<Connection>(settings, loop);
        slot = connection;
    }
    return std::unique_ptr<MqttServerFactory>(new MqttServerFactory(connection, events));
}

std::optional<MqttSettings> ConnectionPool::settingsOf(const std::string& clientId) {
    std::lock_guard lock(mutex_);
    const auto it = byClientId_.find(clientId);
    if (it == byClientId_.end()) return std::nullopt;
    const std::shared_ptr<Connection> connection = it->second.lock();
    if (!connection) return std::nullopt;
    return connection->settings();
}

BrokerAddress MqttServerFactory::broker() const {
    return connection_->broker();
}

std::string MqttServerFactory::bridgeTopic() const {
    return connection_->bridgeTopic();
}

}  // namespace ravonel::mqtt
