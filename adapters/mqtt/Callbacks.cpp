// The library's callbacks: the outcome of a connection, its loss, the broker's answers
// and the messages that arrive. They run inside the library's calls on the connection's
// thread; nothing may escape from them.
#include <mosquitto.h>

#include <string>
#include <utility>
#include <vector>

#include "Connection.h"

namespace ravonel::mqtt {

namespace {

Connection& Of(void* obj) {
    return *static_cast<Connection*>(obj);
}

template <typename Work>
void Guarded(Work&& work) {
    try {
        work();
    } catch (...) {
        // A message that cannot be kept (no memory) is dropped like one that never came.
    }
}

}  // namespace

void ClientEvents::Resubscribe(Connection& c, mosquitto* client) {
    std::vector<std::string> topics = c.topics_.held();
    c.topics_.connected();
    for (auto& topic : topics) {
        int mid = 0;
        if (mosquitto_subscribe(client, &mid, topic.c_str(), kQos) == MOSQ_ERR_SUCCESS)
            c.answers_.resubscribing(mid, topic, c.topics_.unverified(topic));
    }
    int mid = 0;
    if (c.presenceWanted_ &&
        mosquitto_publish(client, &mid, c.bridgeTopic().c_str(),
                          static_cast<int>(OnlinePayload().size()), OnlinePayload().data(), kQos,
                          true) == MOSQ_ERR_SUCCESS)
        c.answers_.abandonPublish(mid);
}

const ClientCallbacks ClientEvents::kCallbacks{
    // connected
    [](mosquitto*, void* obj, int rc) { Guarded([&] { Of(obj).link_.answered(rc); }); },
    // disconnected
    [](mosquitto*, void* obj, int rc) { Guarded([&] { Of(obj).link_.closed(rc); }); },
    // message
    [](mosquitto*, void* obj, const mosquitto_message* message) {
        Guarded([&] {
            if (message == nullptr || message->topic == nullptr) return;
            Connection& c = Of(obj);
            c.link_.reports().succeeded(c.link_.where());
            const std::string topic = message->topic;
            const std::size_t size =
                message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0;
            const auto arrival =
                c.topics_.receive(topic, message->payload, size,
                                  static_cast<std::size_t>(c.settings_.maxPayloadBytes));
            if (arrival == Topics::Arrival::Kept) c.notices_.arrived(topic);
        });
    },
    // published
    [](mosquitto*, void* obj, int mid) {
        Guarded([&] {
            Connection& c = Of(obj);
            c.answers_.publishAcknowledged(mid);
            c.link_.reports().succeeded(c.link_.where());
        });
    },
    // subscribed
    [](mosquitto*, void* obj, int mid, int count, const int* granted) {
        Guarded([&] {
            Connection& c = Of(obj);
            bool ok = count > 0;
            for (int i = 0; i < count; ++i)
                if (granted[i] < 0 || granted[i] > 2) ok = false;
            c.link_.reports().succeeded(c.link_.where());
            if (const auto watched = c.answers_.subscribeAcknowledged(mid, ok))
                c.topics_.granted(*watched, Clock::now());
        });
    },
    // logged: the library's own account of a failed TLS handshake
    [](mosquitto*, void* obj, int level, const char* text) {
        Guarded([&] { Of(obj).link_.logged(level, text); });
    },
};

}  // namespace ravonel::mqtt
