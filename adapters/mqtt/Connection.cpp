// The operations of a broker connection, called on the host's thread.
#include "Connection.h"

#include <malloc.h>
#include <mosquitto.h>

#include <algorithm>
#include <utility>

#include "JsonValue.h"

namespace ravonel::mqtt {

const std::string& OnlinePayload() {
    static const std::string text = ValueToJson(Variant::Str("online"));
    return text;
}

const std::string& OfflinePayload() {
    static const std::string text = ValueToJson(Variant::Str("offline"));
    return text;
}

bool ConnectionGone(int rc) {
    return rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO;
}

std::string Name(const BrokerAddress& b) {
    const bool v6 = b.host.find(':') != std::string::npos;
    return "broker " + (v6 ? "[" + b.host + "]" : b.host) + ":" + std::to_string(b.port);
}

Connection::~Connection() {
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

std::string Connection::bridgeTopic() const {
    return settings_.topicPrefix + "/" + settings_.clientId + "/Bridge";
}

bool Connection::connected() const {
    std::lock_guard lock(mutex_);
    return phase_ == Phase::Connected;
}

BrokerAddress Connection::broker() const {
    std::lock_guard lock(mutex_);
    return plan_.current();
}

void Connection::connect() {
    if (loop_ != nullptr) settle();
    std::unique_lock lock(mutex_);
    if (phase_ == Phase::Connected) return;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    attemptNow_ = true;
    cv_.notify_all();
    const auto before = roundsDone_;
    const std::size_t brokers = plan_.brokers().size();
    const int seconds = settings_.connectTimeoutSeconds * static_cast<int>(brokers) + 1;
    cv_.wait_until(lock, DeadlineAfter(seconds),
                   [&] { return phase_ == Phase::Connected || roundsDone_ != before || stop_; });
    if (phase_ == Phase::Connected) return;
    if (roundsDone_ != before)
        Fail(roundError_, brokers > 1 ? roundReason_ : where() + ": " + roundReason_);
    Fail(error::kTimeout, where() + ": no connection within " + std::to_string(seconds) + " s");
}

void Connection::start() {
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

std::string Connection::read(const std::string& topic, int timeoutSeconds,
                             std::set<std::string>& held, std::uint64_t& tooLarge) {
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

void Connection::write(const std::string& topic, const std::string& payload, int timeoutSeconds) {
    publish(topic, payload, timeoutSeconds);
    std::lock_guard lock(mutex_);
    topics_.wrote(topic, payload);
}

bool Connection::hold(const std::string& topic, bool acknowledged) {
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

void Connection::release(const std::string& topic) {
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

void Connection::publish(const std::string& topic, const std::string& payload, int timeoutSeconds) {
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

void Connection::requireConnected() const {
    if (phase_ == Phase::Connected) return;
    if (phase_ == Phase::Lost) failLost();
    if (phase_ == Phase::Connecting)
        Fail(error::kConnection, where() + ": not connected; a connection is being made");
    Fail(error::kConnection, where() + ": not connected");
}

std::optional<std::string> Connection::takenLocked(const std::string& topic,
                                                   std::uint64_t& tooLarge) {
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

void Connection::granted(const std::string& topic) {
    std::lock_guard lock(mutex_);
    topics_.granted(topic, Clock::now());
}

void Connection::trimAfterDrop() {
    bool due = false;
    {
        std::lock_guard lock(mutex_);
        due = topics_.takeTrimDue();
    }
#ifdef __GLIBC__
    if (due) ::malloc_trim(0);
#endif
}

[[noreturn]] void Connection::failLost() const {
    Fail(error::kConnection, where() + ": the connection is lost (" + lostReason_ +
                                 "); it is being made again in the background");
}

void Connection::subscribe(const std::string& topic, bool acknowledged) {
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
            Fail(error::kRefused, where() + " refused the subscription to topic \"" + topic + "\"");
        }
        topics_.abandonSubscribe(mid);
        text = where() + " did not acknowledge the subscription to topic \"" + topic +
               "\" within " + std::to_string(timeout) + " s";
        giveUp("no acknowledgement within " + std::to_string(timeout) + " s");
    }
    if (loop_ != nullptr) settle();
    Fail(error::kTimeout, text);
}

template <typename Done>
void Connection::await(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Done done) {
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

}  // namespace ravonel::mqtt
