// The library's callbacks: the outcome of a connection, its loss, the broker's answers
// and the messages that arrive.
#include <mosquitto.h>

#include <utility>

#include "Connection.h"

namespace ravonel::mqtt {

Connection& Connection::Of(void* obj) {
    return *static_cast<Connection*>(obj);
}

void Connection::OnConnect(mosquitto* m, void* obj, int rc) {
    try {
        Of(obj).onConnected(m, rc);
    } catch (...) {
    }
}

void Connection::onConnected(mosquitto* m, int rc) {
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

void Connection::OnDisconnect(mosquitto*, void* obj, int rc) {
    try {
        if (rc == 0) return;
        Connection& c = Of(obj);
        std::lock_guard lock(c.mutex_);
        c.lose("the broker closed the connection");
    } catch (...) {
    }
}

void Connection::OnLog(mosquitto*, void* obj, int level, const char* text) {
    try {
        Connection& c = Of(obj);
        std::lock_guard lock(c.mutex_);
        if (c.connecting_) c.session_.logged(level, text);
    } catch (...) {
    }
}

void Connection::OnPublish(mosquitto*, void* obj, int mid) {
    Connection& c = Of(obj);
    std::lock_guard lock(c.mutex_);
    try {
        c.topics_.publishAcknowledged(mid);
        c.link_.succeeded(c.where());
    } catch (...) {
    }
    c.cv_.notify_all();
}

void Connection::OnSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted) {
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

void Connection::OnMessage(mosquitto*, void* obj, const mosquitto_message* message) {
    try {
        Of(obj).receive(message);
    } catch (...) {
    }
}

void Connection::receive(const mosquitto_message* message) {
    if (message == nullptr || message->topic == nullptr) return;
    const std::string topic = message->topic;
    const std::size_t size =
        message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0;
    std::vector<std::pair<std::weak_ptr<AccessState>, std::string>> notify;
    {
        std::lock_guard lock(mutex_);
        link_.succeeded(where());
        const auto arrival = topics_.receive(topic, message->payload, size,
                                             static_cast<std::size_t>(settings_.maxPayloadBytes));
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

void Connection::notify(const std::shared_ptr<AccessState>& state, const std::string& topic,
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

}  // namespace ravonel::mqtt
