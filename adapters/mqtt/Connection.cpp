// The operations of a broker connection, run on the connection's thread.
#include "Connection.h"

#include <malloc.h>
#include <mosquitto.h>

#include <algorithm>
#include <utility>

#include "JsonValue.h"
#include "MqttError.h"

namespace ravonel::mqtt {

namespace {

// Zero and negative counts give a deadline that has already come: with -5 as with 0, await() tests
// its condition once and returns without running the client.
Clock::time_point DeadlineAfter(int seconds) {
    return Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
}

}  // namespace

const std::string& OnlinePayload() {
    static const std::string text = ValueToJson(Variant::Str("online"));
    return text;
}

const std::string& OfflinePayload() {
    static const std::string text = ValueToJson(Variant::Str("offline"));
    return text;
}

// The order of the members matters here: link_ is declared last because its arguments read
// settings_ and own_ and its hooks reach topics_, answers_ and notices_. It is also destroyed
// first, while those still exist.
Connection::Connection(MqttSettings settings, Reactor* loop)
    : settings_(std::move(settings)),
      own_(loop == nullptr ? std::make_unique<StandaloneLoop>() : nullptr),
      notices_(own_ != nullptr),
      link_(settings_, bridgeTopic(), OfflinePayload(), own_ ? own_->reactor() : *loop, hooks(),
            ClientEvents::kCallbacks, this) {}

// Nothing may be thrown out of a destructor, so both levels catch. The inner one lets
// link_.close() run even when the offline payload could not be published or was not acknowledged
// in time.
Connection::~Connection() {
    try {
        onLoop([this] {
            try {
                // A connection ended in order leaves no last will behind.
                if (link_.connected() && presenceWanted_)
                    publish(bridgeTopic(), OfflinePayload(), settings_.connectTimeoutSeconds);
            } catch (...) {
                // The connection ends anyway.
            }
            link_.close();
        });
    } catch (...) {
        // The connection ends anyway.
    }
}

std::string Connection::bridgeTopic() const {
    return settings_.topicPrefix + "/" + settings_.clientId + "/Bridge";
}

adapters::LinkStatus Connection::link() const {
    return link_.reports().status();
}

bool Connection::connected() {
    return onLoop([this] { return link_.connected(); });
}

BrokerAddress Connection::broker() {
    return onLoop([this] { return link_.broker(); });
}

void Connection::connect() {
    onLoop([this] {
        if (link_.connected()) return;
        // The count of finished rounds tells a failed round from one still running: it has moved
        // on in the first case and is unchanged in the second.
        const auto before = link_.state().roundsDone;
        const std::size_t brokers = settings_.brokers().size();
        // Room for one full time-out per broker and a second to spare: three brokers at 5 s give
        // 16 s.
        const int seconds = settings_.connectTimeoutSeconds * static_cast<int>(brokers) + 1;
        link_.roundNow();
        await(DeadlineAfter(seconds),
              [&] { return link_.connected() || link_.state().roundsDone != before; });
        if (link_.connected()) return;
        if (link_.state().roundsDone != before) {
            const AttemptFailure& round = link_.state().lastRound;
            Fail(round.number, brokers > 1 ? round.reason : link_.where() + ": " + round.reason);
        }
        Fail(error::kTimeout,
             link_.where() + ": no connection within " + std::to_string(seconds) + " s");
    });
}

void Connection::start() {
    onLoop([this] {
        // Set before connecting and left set if connect() throws, so the wish to be announced
        // outlasts a failed first attempt. The publish below is needed for a connection that stood
        // already.
        presenceWanted_ = true;
        connect();
        publish(bridgeTopic(), OnlinePayload(), settings_.connectTimeoutSeconds);
    });
}

std::string Connection::read(const std::string& topic, int timeoutSeconds,
                             std::set<std::string>& held, std::uint64_t& tooLarge) {
    return onLoop([&]() -> std::string {
        link_.require();
        if (auto payload = taken(topic, tooLarge)) return *payload;
        // A different number after a wait means that this read's connection is gone, even if
        // another one stands by then.
        const std::uint64_t epoch = link_.state().epoch;
        const bool unverified = topics_.unverified(topic);
        // The topic is entered before subscribing and taken out again on failure, so that a later
        // read subscribes anew instead of waiting for a message that nobody asked for.
        if (held.insert(topic).second) {
            try {
                // For an item that may be lost with the broker, the grant tells when its
                // retained value, if any, has had its time to come.
                if (hold(topic, unverified) && unverified) topics_.granted(topic, Clock::now());
            } catch (...) {
                held.erase(topic);
                throw;
            }
        }
        const auto deadline = DeadlineAfter(timeoutSeconds);
        // When the item's value counts as lost with the broker; none while it is not known.
        for (;;) {
            const auto known = topics_.lostFrom(topic);
            // With a time-out of 10 s and a value that counts as lost in 2 s, the wait ends after
            // 2 s, to publish it again. A change of that moment ends the wait too, so that this
            // bound is worked out afresh.
            const auto until = known ? std::min(deadline, *known) : deadline;
            await(until, [&] {
                return link_.state().epoch != epoch || topics_.arrived(topic) ||
                       topics_.lostFrom(topic) != known;
            });
            if (link_.state().epoch == epoch)
                if (auto payload = taken(topic, tooLarge)) return *payload;
            link_.require();
            if (link_.state().epoch != epoch) link_.failLost();
            if (topics_.restoreDue(topic, Clock::now())) {
                // A copy, since publish() runs the client while it waits and topics_ may change
                // meanwhile. If it throws, verified() is not reached.
                const std::string payload = *topics_.written(topic);
                // At least 1 s, because with 0 publish() would give up before running the client
                // once.
                publish(topic, payload, std::max(timeoutSeconds, 1));
                topics_.verified(topic);
                return payload;
            }
            // Its time is up with nothing to publish again: a plain read from here on.
            if (known && Clock::now() >= *known) topics_.verified(topic);
            // Tested last, so a read with a time-out of 0 still goes through the checks above
            // once.
            if (Clock::now() >= deadline) break;
        }
        Fail(error::kTimeout,
             "no value on topic \"" + topic + "\" within " + std::to_string(timeoutSeconds) + " s");
    });
}

void Connection::write(const std::string& topic, const std::string& payload, int timeoutSeconds) {
    onLoop([&] {
        publish(topic, payload, timeoutSeconds);
        // Reached once the broker has acknowledged; a failed write leaves the previous value as
        // the one to restore.
        topics_.wrote(topic, payload);
    });
}

void Connection::publish(const std::string& topic, const std::string& payload, int timeoutSeconds) {
    onLoop([&] {
        if (payload.size() > static_cast<std::size_t>(kLargestPayloadBytes))
            Fail(error::kMalformed, "the value for topic \"" + topic + "\" is too long");
        link_.require();
        const std::uint64_t epoch = link_.state().epoch;
        int mid = 0;
        const int rc =
            mosquitto_publish(link_.client(), &mid, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), kQos, true);
        // Taken before called(), since the text of a failed system call hangs on errno, which
        // later calls may overwrite.
        const std::string text = rc != MOSQ_ERR_SUCCESS ? ResultText(rc) : std::string();
        link_.called(rc);
        if (rc != MOSQ_ERR_SUCCESS)
            Fail(error::kConnection,
                 link_.where() + ": publishing on topic \"" + topic + "\" failed: " + text);
        await(DeadlineAfter(timeoutSeconds),
              [&] { return link_.state().epoch != epoch || answers_.published(mid); });
        // The epoch comes before the answer: message ids start over with a new client, so the same
        // mid could belong to another message.
        if (link_.state().epoch != epoch) link_.failLost();
        if (answers_.takePublished(mid)) return;
        answers_.abandonPublish(mid);
        const std::string late = "the broker did not acknowledge the value on topic \"" + topic +
                                 "\" within " + std::to_string(timeoutSeconds) + " s";
        // A broker that let a call wait out its time-out is taken for gone, so that the
        // calls after it fail at once instead of waiting out theirs.
        if (timeoutSeconds > 0)
            link_.lose("no acknowledgement within " + std::to_string(timeoutSeconds) + " s");
        Fail(error::kTimeout, late);
    });
}

bool Connection::hold(const std::string& topic, bool acknowledged) {
    link_.require();
    if (!topics_.hold(topic)) return false;
    try {
        subscribe(topic, acknowledged);
    } catch (...) {
        // Takes back the interest counted above, or the topic would be subscribed again on later
        // connections for no one.
        release(topic);
        throw;
    }
    return true;
}

void Connection::release(const std::string& topic) {
    onLoop([&] {
        // Nothing goes out while others still hold the topic, or without a connection, since a new
        // one subscribes just the topics still in use.
        if (!topics_.release(topic) || !link_.connected()) return;
        link_.called(mosquitto_unsubscribe(link_.client(), nullptr, topic.c_str()));
    });
}

void Connection::subscribe(const std::string& topic, bool acknowledged) {
    const std::uint64_t epoch = link_.state().epoch;
    int mid = 0;
    const int rc = mosquitto_subscribe(link_.client(), &mid, topic.c_str(), kQos);
    const std::string text = rc != MOSQ_ERR_SUCCESS ? ResultText(rc) : std::string();
    link_.called(rc);
    if (rc != MOSQ_ERR_SUCCESS)
        Fail(error::kConnection,
             link_.where() + ": subscribing to topic \"" + topic + "\" failed: " + text);
    // Nobody waits for this answer: one that is in already is taken out, one still to come is
    // given up.
    if (!acknowledged) {
        if (!answers_.takeSubscribed(mid)) answers_.abandonSubscribe(mid);
        return;
    }
    const int timeout = settings_.connectTimeoutSeconds;
    await(DeadlineAfter(timeout),
          [&] { return link_.state().epoch != epoch || answers_.subscribed(mid); });
    if (link_.state().epoch != epoch) link_.failLost();
    // Three outcomes: true is a grant, false a refusal by the broker, and no value means that no
    // answer came in time.
    if (const auto granted = answers_.takeSubscribed(mid)) {
        if (*granted) return;
        Fail(error::kRefused,
             link_.where() + " refused the subscription to topic \"" + topic + "\"");
    }
    answers_.abandonSubscribe(mid);
    const std::string late = link_.where() + " did not acknowledge the subscription to topic \"" +
                             topic + "\" within " + std::to_string(timeout) + " s";
    link_.lose("no acknowledgement within " + std::to_string(timeout) + " s");
    Fail(error::kTimeout, late);
}

std::optional<std::string> Connection::taken(const std::string& topic, std::uint64_t& tooLarge) {
    if (const std::string* payload = topics_.newest(topic)) {
        link_.reports().succeeded(link_.where());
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

void Connection::afterCall() {
    notices_.post();
#ifdef __GLIBC__
    // The memory of a dropped message goes back to the system.
    if (topics_.takeTrimDue()) ::malloc_trim(0);
#else
    topics_.takeTrimDue();
#endif
}

LinkHooks Connection::hooks() {
    LinkHooks h;
    h.attemptBegins = [this] { answers_.clear(); };
    h.connected = [this](mosquitto* client) { ClientEvents::Resubscribe(*this, client); };
    h.lost = [this] { topics_.lost(); };
    h.stepped = [this] {
        // Straight from the reactor: raised now. A notification may end the connection's
        // last user; it ends once this is done.
        const auto self = weak_from_this().lock();
        // Empty once the destructor runs, as no owner is left by then; nothing is raised for a
        // connection that is ending.
        if (!self) return;
#ifdef __GLIBC__
        if (topics_.takeTrimDue()) ::malloc_trim(0);
#endif
        notices_.raise();
    };
    return h;
}

}  // namespace ravonel::mqtt
