// The data server's other side in the benchmarks: a plain libmosquitto client with a
// network thread of its own, not the adapter under measure, that publishes items retained
// with QoS 1 as ravonel-machine does. Publishing does not wait for the broker's
// acknowledgement.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>

#include "JsonValue.h"
#include "Topic.h"
#include "outside/Variant.h"

namespace ravonel::bench {

class PlainPublisher {
  public:
    // `unlimited`: no limit on the messages in flight, so that a flood is not held back.
    PlainPublisher(int brokerPort, std::string prefix, const char* clientId, bool unlimited = false)
        : prefix_(std::move(prefix)) {
        mosquitto_lib_init();
        client_ = mosquitto_new(clientId, true, this);
        if (client_ == nullptr) throw std::runtime_error("publisher: no client");
        mosquitto_publish_callback_set(client_, [](mosquitto*, void* self, int) {
            static_cast<PlainPublisher*>(self)->acknowledged_.fetch_add(1);
        });
        if (unlimited) mosquitto_max_inflight_messages_set(client_, 0);
        if (mosquitto_connect(client_, "127.0.0.1", brokerPort, 30) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(client_);
            throw std::runtime_error("publisher: cannot connect to the broker");
        }
    }
    ~PlainPublisher() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, true);
        mosquitto_destroy(client_);
        mosquitto_lib_cleanup();
    }
    PlainPublisher(const PlainPublisher&) = delete;
    PlainPublisher& operator=(const PlainPublisher&) = delete;

    // Publishes `value` as the item `path`; false when the client refuses it.
    bool set(const std::string& path, const Variant& value) {
        const std::string topic = mqtt::TopicOf(prefix_, path);
        const std::string payload = mqtt::ValueToJson(value);
        return mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                 payload.data(), 1, true) == MOSQ_ERR_SUCCESS;
    }

    // How many of its messages the broker has acknowledged so far.
    long acknowledged() const { return acknowledged_.load(); }

  private:
    std::string prefix_;
    std::atomic<long> acknowledged_{0};
    mosquitto* client_ = nullptr;
};

}  // namespace ravonel::bench
