#include "MqttServer.h"

#include <mosquitto.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "JsonValue.h"
#include "MqttError.h"
#include "Topic.h"
#include "outside/Error.h"

namespace ravonel::mqtt {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeepAliveSeconds = 10;
constexpr int kQos = 1;
constexpr int kLoopWaitMs = 100;
// The largest payload the protocol carries.
constexpr std::size_t kMaxPayload = 268435455;

Clock::time_point DeadlineAfter(int seconds) {
    return Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
}

[[noreturn]] void Fail(std::int32_t number, const std::string& description) {
    throw Error(number, description, kSource);
}

// Text of a library result; for a failed system call the system's own text (read on the
// thread that made the call).
std::string ResultText(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

const std::string& OnlinePayload() {
    static const std::string text = ValueToJson(Variant::Str("online"));
    return text;
}

const std::string& OfflinePayload() {
    static const std::string text = ValueToJson(Variant::Str("offline"));
    return text;
}

}  // namespace

// What a data access object has registered, topic to item path. Guarded by the
// connection's mutex; the sink is used on the host's thread only.
struct AccessState {
    std::map<std::string, std::string> registered;
    NotifySink sink;
};

// The broker connection shared by the objects of one factory.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(MqttSettings settings, EventQueue& events)
        : settings_(std::move(settings)), events_(events) {
        InitLibrary();
    }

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
        teardown();
    }

    const MqttSettings& settings() const { return settings_; }

    std::string bridgeTopic() const {
        return settings_.topicPrefix + "/" + settings_.clientId + "/Bridge";
    }

    bool connected() const {
        std::lock_guard lock(mutex_);
        return phase_ == Phase::Connected;
    }

    // Connects when the connection does not stand.
    void connect() {
        {
            std::lock_guard lock(mutex_);
            if (phase_ == Phase::Connected) return;
        }
        open();
        if (!resubscribe()) {
            teardown();
            Fail(error::kConnection, where() + ": the connection was lost at once");
        }
        bool announce = false;
        {
            std::lock_guard lock(mutex_);
            announce = presenceWanted_;
        }
        if (announce) publish(bridgeTopic(), OnlinePayload(), settings_.connectTimeoutSeconds);
    }

    // Announces the bridge, connecting first when needed; every later connection
    // announces it again.
    void start() {
        {
            std::lock_guard lock(mutex_);
            presenceWanted_ = true;
        }
        if (connected()) {
            publish(bridgeTopic(), OnlinePayload(), settings_.connectTimeoutSeconds);
            return;
        }
        connect();
    }

    // The newest payload of the topic. `held` is the caller's set of topics it keeps
    // subscribed; the topic joins it when it has to be subscribed for this read.
    std::string read(const std::string& topic, int timeoutSeconds, std::set<std::string>& held) {
        {
            std::lock_guard lock(mutex_);
            requireConnected();
            if (auto it = cache_.find(topic); it != cache_.end()) return it->second;
        }
        if (held.insert(topic).second) {
            try {
                hold(topic, false);
            } catch (...) {
                held.erase(topic);
                throw;
            }
        }
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, DeadlineAfter(timeoutSeconds),
                       [&] { return phase_ != Phase::Connected || cache_.count(topic) != 0; });
        requireConnected();
        if (auto it = cache_.find(topic); it != cache_.end()) return it->second;
        Fail(error::kTimeout,
             "no value on topic \"" + topic + "\" within " + std::to_string(timeoutSeconds) + " s");
    }

    // Subscribes the topic for the caller (once for all callers); with `acknowledged`
    // waits for the broker to grant the subscription.
    void hold(const std::string& topic, bool acknowledged) {
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            requireConnected();
            first = ++interest_[topic] == 1;
        }
        if (!first) return;
        try {
            subscribe(topic, acknowledged);
        } catch (...) {
            release(topic);
            throw;
        }
    }

    // Gives up the caller's interest in the topic; the last one unsubscribes it.
    void release(const std::string& topic) {
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            auto it = interest_.find(topic);
            if (it == interest_.end()) return;
            if (--it->second > 0) return;
            interest_.erase(it);
            cache_.erase(topic);
            last = phase_ == Phase::Connected;
        }
        if (last && handle_ != nullptr) mosquitto_unsubscribe(handle_, nullptr, topic.c_str());
    }

    void attach(const std::shared_ptr<AccessState>& state) {
        std::lock_guard lock(mutex_);
        std::erase_if(accesses_, [](const auto& w) { return w.expired(); });
        accesses_.push_back(state);
    }

    // Registers the path's topic for the access object and subscribes it.
    void registerItem(AccessState& state, const std::string& topic, const std::string& path) {
        {
            std::lock_guard lock(mutex_);
            requireConnected();
            if (!state.registered.emplace(topic, path).second) return;
        }
        try {
            hold(topic, true);
        } catch (...) {
            std::lock_guard lock(mutex_);
            state.registered.erase(topic);
            throw;
        }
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
        int mid = 0;
        {
            std::lock_guard lock(mutex_);
            requireConnected();
        }
        if (payload.size() > kMaxPayload)
            Fail(error::kMalformed, "the value for topic \"" + topic + "\" is too long");
        const int rc =
            mosquitto_publish(handle_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), kQos, true);
        if (rc != MOSQ_ERR_SUCCESS)
            Fail(error::kConnection,
                 where() + ": publishing on topic \"" + topic + "\" failed: " + ResultText(rc));
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, DeadlineAfter(timeoutSeconds),
                       [&] { return phase_ != Phase::Connected || published_.count(mid) != 0; });
        if (published_.erase(mid) != 0) return;
        abandonedPublishes_.insert(mid);
        requireConnected();
        Fail(error::kTimeout, "the broker did not acknowledge the value on topic \"" + topic +
                                  "\" within " + std::to_string(timeoutSeconds) + " s");
    }

  private:
    enum class Phase { Idle, Connecting, Connected, Lost };

    std::string where() const {
        return "broker " + settings_.host + ":" + std::to_string(settings_.port);
    }

    // Under the mutex: raises when the connection does not stand.
    void requireConnected() const {
        if (phase_ == Phase::Connected) return;
        if (phase_ == Phase::Lost)
            Fail(error::kConnection, where() + ": the connection is lost (" + lostReason_ + ")");
        Fail(error::kConnection, where() + ": not connected");
    }

    void subscribe(const std::string& topic, bool acknowledged) {
        int mid = 0;
        const int rc = mosquitto_subscribe(handle_, &mid, topic.c_str(), kQos);
        if (rc != MOSQ_ERR_SUCCESS)
            Fail(error::kConnection,
                 where() + ": subscribing to topic \"" + topic + "\" failed: " + ResultText(rc));
        if (!acknowledged) return;
        const int timeout = settings_.connectTimeoutSeconds;
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, DeadlineAfter(timeout),
                       [&] { return phase_ != Phase::Connected || subscribed_.count(mid) != 0; });
        if (auto it = subscribed_.find(mid); it != subscribed_.end()) {
            const bool granted = it->second;
            subscribed_.erase(it);
            if (granted) return;
            Fail(error::kRefused, where() + " refused the subscription to topic \"" + topic + "\"");
        }
        abandonedSubscribes_.insert(mid);
        requireConnected();
        Fail(error::kTimeout, where() + " did not acknowledge the subscription to topic \"" +
                                  topic + "\" within " + std::to_string(timeout) + " s");
    }

    // Subscribes every topic in use again on a new connection; false when it is lost.
    bool resubscribe() {
        std::vector<std::string> topics;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [topic, count] : interest_) topics.push_back(topic);
        }
        for (const auto& topic : topics)
            if (mosquitto_subscribe(handle_, nullptr, topic.c_str(), kQos) != MOSQ_ERR_SUCCESS)
                return false;
        return true;
    }

    // A new client, connected within the connect time-out, with its receiving thread.
    void open() {
        teardown();
        mosquitto* m = mosquitto_new(settings_.clientId.c_str(), true, this);
        if (m == nullptr)
            Fail(error::kConnection, where() + ": no client: " + std::strerror(errno));
        handle_ = m;
        mosquitto_threaded_set(m, true);
        mosquitto_connect_callback_set(m, &Connection::OnConnect);
        mosquitto_disconnect_callback_set(m, &Connection::OnDisconnect);
        mosquitto_message_callback_set(m, &Connection::OnMessage);
        mosquitto_publish_callback_set(m, &Connection::OnPublish);
        mosquitto_subscribe_callback_set(m, &Connection::OnSubscribe);
        const auto check = [&](int rc, const char* what) {
            if (rc == MOSQ_ERR_SUCCESS) return;
            const std::string text = ResultText(rc);
            teardown();
            Fail(error::kConnection, where() + ": " + what + ": " + text);
        };
        if (!settings_.userName.empty())
            check(mosquitto_username_pw_set(
                      m, settings_.userName.c_str(),
                      settings_.password.empty() ? nullptr : settings_.password.c_str()),
                  "the login cannot be set");
        if (!settings_.caFile.empty())
            check(
                mosquitto_tls_set(m, settings_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr),
                "TLS cannot be set up");
        const std::string& will = OfflinePayload();
        check(mosquitto_will_set(m, bridgeTopic().c_str(), static_cast<int>(will.size()),
                                 will.data(), kQos, true),
              "the last will cannot be set");
        {
            std::lock_guard lock(mutex_);
            phase_ = Phase::Connecting;
            refused_ = false;
            lostReason_.clear();
            cache_.clear();
            published_.clear();
            abandonedPublishes_.clear();
            subscribed_.clear();
            abandonedSubscribes_.clear();
        }
        const int rc =
            mosquitto_connect_async(m, settings_.host.c_str(), settings_.port, kKeepAliveSeconds);
        if (rc != MOSQ_ERR_SUCCESS) {
            const std::string text = ResultText(rc);
            teardown();
            setPhase(Phase::Lost, text);
            Fail(error::kConnection, where() + ": " + text);
        }
        stop_ = false;
        thread_ = std::thread([this, m] { run(m); });

        const int timeout = settings_.connectTimeoutSeconds;
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, DeadlineAfter(timeout), [&] { return phase_ != Phase::Connecting; });
        if (phase_ == Phase::Connected) return;
        const bool timedOut = phase_ == Phase::Connecting;
        const bool refused = refused_;
        const std::string reason = lostReason_;
        lock.unlock();
        teardown();
        setPhase(Phase::Lost, timedOut ? "no answer" : reason);
        if (timedOut)
            Fail(error::kTimeout,
                 where() + ": no connection within " + std::to_string(timeout) + " s");
        Fail(refused ? error::kRefused : error::kConnection, where() + ": " + reason);
    }

    // Stops the receiving thread and ends the client.
    void teardown() {
        if (handle_ == nullptr) return;
        stop_ = true;
        mosquitto_disconnect(handle_);
        if (thread_.joinable()) thread_.join();
        mosquitto_destroy(handle_);
        handle_ = nullptr;
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::Connected || phase_ == Phase::Connecting) phase_ = Phase::Idle;
        cv_.notify_all();
    }

    void setPhase(Phase phase, const std::string& reason) {
        std::lock_guard lock(mutex_);
        phase_ = phase;
        lostReason_ = reason;
        cv_.notify_all();
    }

    // The receiving thread: runs the client until it is stopped or its connection fails.
    void run(mosquitto* m) {
        while (!stop_) {
            const int rc = mosquitto_loop(m, kLoopWaitMs, 1);
            if (stop_) break;
            if (rc != MOSQ_ERR_SUCCESS) {
                std::string reason;
                try {
                    reason = ResultText(rc);
                } catch (...) {
                }
                lose(reason);
                break;
            }
        }
    }

    // Marks a standing or starting connection lost; values may have changed unseen since.
    void lose(const std::string& reason) {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::Connected && phase_ != Phase::Connecting) return;
        phase_ = Phase::Lost;
        try {
            lostReason_ = reason;
        } catch (...) {
        }
        cache_.clear();
        cv_.notify_all();
    }

    static Connection& Of(void* obj) { return *static_cast<Connection*>(obj); }

    static void OnConnect(mosquitto*, void* obj, int rc) {
        Connection& c = Of(obj);
        std::lock_guard lock(c.mutex_);
        if (c.phase_ != Phase::Connecting) return;
        if (rc == 0) {
            c.phase_ = Phase::Connected;
        } else {
            c.phase_ = Phase::Lost;
            c.refused_ = true;
            try {
                c.lostReason_ = std::string("login refused: ") + mosquitto_connack_string(rc);
            } catch (...) {
            }
        }
        c.cv_.notify_all();
    }

    static void OnDisconnect(mosquitto*, void* obj, int rc) {
        try {
            if (rc != 0) Of(obj).lose("the broker closed the connection");
        } catch (...) {
        }
    }

    static void OnPublish(mosquitto*, void* obj, int mid) {
        Connection& c = Of(obj);
        std::lock_guard lock(c.mutex_);
        try {
            if (c.abandonedPublishes_.erase(mid) == 0) c.published_.insert(mid);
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
            if (c.abandonedSubscribes_.erase(mid) == 0) c.subscribed_[mid] = ok;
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
        Connection& c = *this;
        if (message == nullptr || message->topic == nullptr) return;
        const std::string topic = message->topic;
        std::vector<std::pair<std::weak_ptr<AccessState>, std::string>> notify;
        {
            std::lock_guard lock(c.mutex_);
            if (c.interest_.count(topic) == 0) return;
            if (message->payloadlen <= 0) {
                // An empty retained message removes the item's value.
                c.cache_.erase(topic);
                return;
            }
            c.cache_[topic].assign(static_cast<const char*>(message->payload),
                                   static_cast<std::size_t>(message->payloadlen));
            c.cv_.notify_all();
            for (const auto& weak : c.accesses_)
                if (auto state = weak.lock())
                    if (auto it = state->registered.find(topic); it != state->registered.end())
                        notify.emplace_back(weak, it->second);
        }
        const std::weak_ptr<Connection> self = c.weak_from_this();
        for (auto& [weak, path] : notify) {
            c.events_.post([self, weak = std::move(weak), topic, path = std::move(path)] {
                const auto connection = self.lock();
                const auto state = weak.lock();
                if (!connection || !state) return;
                if (!connection->isRegistered(*state, topic)) return;
                const NotifySink sink = state->sink;
                if (sink) sink(path);
            });
        }
    }

    const MqttSettings settings_;
    EventQueue& events_;

    // Used on the host's thread only (created and ended there).
    mosquitto* handle_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    Phase phase_ = Phase::Idle;
    bool refused_ = false;
    std::string lostReason_;
    bool presenceWanted_ = false;
    std::map<std::string, std::string> cache_;  // topic to its newest payload
    std::map<std::string, int> interest_;       // subscribed topics and their users
    std::set<int> published_;                   // acknowledged publications not yet seen
    std::set<int> abandonedPublishes_;          // publications no longer waited for
    std::map<int, bool> subscribed_;            // acknowledged subscriptions: granted?
    std::set<int> abandonedSubscribes_;
    std::vector<std::weak_ptr<AccessState>> accesses_;
};

namespace {

class MqttServerObject : public ServerObject {
  public:
    explicit MqttServerObject(std::shared_ptr<Connection> c) : connection_(std::move(c)) {}

  private:
    std::shared_ptr<Connection> connection_;
};

class MqttStatusObject : public StatusObject {
  public:
    explicit MqttStatusObject(std::shared_ptr<Connection> c) : connection_(std::move(c)) {}
    ~MqttStatusObject() override {
        for (const auto& topic : held_) connection_->release(topic);
    }

    void Start() override { connection_->start(); }

    Variant ErrorStatus(const std::string& instanceKey, std::int16_t timeout) override {
        const std::string topic =
            TopicOf(connection_->settings().topicPrefix, instanceKey + "\\Status");
        return ValueOn(topic, connection_->read(topic, timeout, held_));
    }

    static Variant ValueOn(const std::string& topic, const std::string& payload) {
        try {
            return ValueFromJson(payload);
        } catch (const Error& e) {
            throw Error(e.number(), "topic \"" + topic + "\": " + e.description(), kSource);
        }
    }

  private:
    std::shared_ptr<Connection> connection_;
    std::set<std::string> held_;
};

class MqttDataAccess : public DataAccess {
  public:
    explicit MqttDataAccess(std::shared_ptr<Connection> c)
        : connection_(std::move(c)), state_(std::make_shared<AccessState>()) {
        connection_->attach(state_);
    }

    ~MqttDataAccess() override {
        for (const auto& topic : connection_->registeredTopics(*state_))
            connection_->release(topic);
        for (const auto& topic : held_) connection_->release(topic);
    }

    Variant ReadItem(const std::string& path, std::int32_t timeout) override {
        const std::string topic = topicOf(path);
        return MqttStatusObject::ValueOn(topic, connection_->read(topic, timeout, held_));
    }

    void Connect() override { connection_->connect(); }

    void RegisterItem(const std::string& path) override {
        connection_->registerItem(*state_, topicOf(path), path);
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
        connection_->publish(topic, payload, timeout);
    }

    void SetNotifySink(NotifySink sink) override { state_->sink = std::move(sink); }

  private:
    std::string topicOf(const std::string& path) const {
        return TopicOf(connection_->settings().topicPrefix, path);
    }

    std::shared_ptr<Connection> connection_;
    std::shared_ptr<AccessState> state_;
    std::set<std::string> held_;  // topics subscribed for reading
};

}  // namespace

MqttServerFactory::MqttServerFactory(MqttSettings settings, EventQueue& events)
    : connection_(std::make_shared<Connection>(std::move(settings), events)) {}

MqttServerFactory::~MqttServerFactory() = default;

std::shared_ptr<ServerObject> MqttServerFactory::CreateServerObject() {
    return std::make_shared<MqttServerObject>(connection_);
}

std::shared_ptr<StatusObject> MqttServerFactory::CreateStatusObject() {
    return std::make_shared<MqttStatusObject>(connection_);
}

std::shared_ptr<DataAccess> MqttServerFactory::CreateDataAccess() {
    return std::make_shared<MqttDataAccess>(connection_);
}

bool MqttServerFactory::connected() const {
    return connection_->connected();
}

std::string MqttServerFactory::bridgeTopic() const {
    return connection_->bridgeTopic();
}

}  // namespace ravonel::mqtt
