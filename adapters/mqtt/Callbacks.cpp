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

}  // namespace ravonel::mqtt
