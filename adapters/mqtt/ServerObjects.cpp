/*
 * Implements the host-facing objects as thin layers over one shared Connection. An item path
 * becomes a topic under the configured prefix, and values cross as JSON text. Reads by the status
 * object and by the data access both go through ReadValue(), which reports a bad payload to the
 * sink and still raises the error to the caller. Each of these two objects keeps its own set of
 * topics held for reading and gives them back in its destructor, so the Connection must outlive
 * them, which their shared pointers ensure.
 */
#include "ServerObjects.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "Connection.h"
#include "JsonValue.h"
#include "MqttError.h"
#include "Reports.h"
#include "Topic.h"
#include "outside/Error.h"

namespace ravonel::mqtt {

namespace {

// Adds no calls of its own: it shares ownership of the connection, which therefore lives at least
// as long as this object.
class MqttServerObject : public ServerObject {
  public:
    explicit MqttServerObject(std::shared_ptr<Connection> c) : connection_(std::move(c)) {}

  private:
    std::shared_ptr<Connection> connection_;
};

// Reads an item's value, reporting a payload it cannot take (error 475) once per payload.
Variant ReadValue(Connection& connection, ReportSink& sink, const std::string& topic,
                  int timeoutSeconds, std::set<std::string>& held, const char* procedure) {
    // Passed to read() by reference and used as the payload's key when it comes back nonzero. At 0
    // the failure is not put down to an oversized payload, and the sink's record of the topic is
    // left alone.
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
        // Done only once parsing has succeeded: forgetting the topic any earlier would have the
        // same bad payload reported at every read.
        sink.payloadTaken(topic);
        return value;
    } catch (const Error& e) {
        const std::string text = "topic \"" + topic + "\": " + e.description();
        if (e.number() == error::kMalformed)
            sink.payloadFault(topic, PayloadKey(payload.data(), payload.size()), text, procedure);
        // Raised anew to put the topic into the text; the number is kept, so callers can still
        // tell the errors apart by it.
        throw Error(e.number(), text, kSource);
    }
}

class MqttStatusObject : public StatusObject {
  public:
    MqttStatusObject(std::shared_ptr<Connection> c, std::shared_ptr<ReportSink> sink)
        : connection_(std::move(c)), sink_(std::move(sink)) {}
    ~MqttStatusObject() override {
        // An exception leaving a destructor would end the process, so a failed release is
        // swallowed, and the topics after it are skipped.
        try {
            for (const auto& topic : held_) connection_->release(topic);
        } catch (...) {
            // The subscriptions end with the connection.
        }
    }

    void Start() override { connection_->start(); }

    Variant ErrorStatus(const std::string& instanceKey, std::int16_t timeout) override {
        // With the prefix "plant" and the key "M1" the topic is "plant/M1/Status". A key that
        // gives no plain topic name raises in TopicOf() before any read.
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
          state_(std::make_shared<AccessState>(events)) {}

    ~MqttDataAccess() override {
        try {
            // Registrations are made under state_, so this one call covers them all; held_ lists
            // only the topics that reads subscribed and needs its own releases.
            connection_->unregisterAll(*state_);
            for (const auto& topic : held_) connection_->release(topic);
        } catch (...) {
            // The subscriptions end with the connection.
        }
    }

    Variant ReadItem(const std::string& path, std::int32_t timeout) override {
        return ReadValue(*connection_, *sink_, topicOf(path), timeout, held_, kReadProcedure);
    }

    void Connect() override { connection_->connect(); }

    void RegisterItem(const std::string& path) override {
        // The path goes along with the topic because it cannot be worked out from it: a "/" there
        // may have been a backslash or a slash in the path.
        connection_->registerItem(state_, topicOf(path), path);
    }

    void UnregisterItem(const std::string& path) override {
        connection_->unregisterItem(*state_, topicOf(path));
    }

    void SetValueWithTimeout(const std::string& path, std::int16_t timeout,
                             const Variant& value) override {
        // The path and the value are both converted before write() is called, so a fault in either
        // sends nothing to the broker.
        const std::string topic = topicOf(path);
        std::string payload;
        try {
            payload = ValueToJson(value);
        } catch (const Error& e) {
            throw Error(e.number(), "item path \"" + path + "\": " + e.description(), kSource);
        }
        connection_->write(topic, payload, timeout);
    }

    void SetNotifySink(NotifySink sink) override {
        // The connection is given this same state in registerItem(), so the sink is replaced under
        // the state's mutex.
        std::lock_guard lock(state_->mutex);
        state_->sink = std::move(sink);
    }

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

std::shared_ptr<ServerObject> MakeServerObject(std::shared_ptr<Connection> connection) {
    return std::make_shared<MqttServerObject>(std::move(connection));
}

std::shared_ptr<StatusObject> MakeStatusObject(std::shared_ptr<Connection> connection,
                                               std::shared_ptr<ReportSink> sink) {
    return std::make_shared<MqttStatusObject>(std::move(connection), std::move(sink));
}

std::shared_ptr<DataAccess> MakeDataAccess(std::shared_ptr<Connection> connection,
                                           EventQueue& events, std::shared_ptr<ReportSink> sink) {
    return std::make_shared<MqttDataAccess>(std::move(connection), events, std::move(sink));
}

}  // namespace ravonel::mqtt
