// The data server's own reports (MqttError.h): the broker connection lost and back, a
// refused login, a failed TLS handshake, a payload that cannot be taken in. They go to the
// host's report path (adapters::ComponentReports) on the host's thread, once per change
// and never per call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Link.h"
#include "MqttServer.h"

namespace ravonel::mqtt {

// The procedure names the reports carry: the connection's own events, and the reads that
// met a payload they cannot take.
inline constexpr const char* kConnectionProcedure = "Connection";
inline constexpr const char* kReadProcedure = "ReadItem";
inline constexpr const char* kStatusProcedure = "ErrorStatus";

// Where the reports of one factory go: its host's report path, reached through the
// factory's event queue. `post` may be called from any thread; everything else on the
// host's thread.
class ReportSink : public std::enable_shared_from_this<ReportSink> {
  public:
    explicit ReportSink(EventQueue& events) : events_(events) {}

    // Null: the reports go nowhere.
    void setReports(adapters::ComponentReports* reports) { reports_ = reports; }

    // Hands the report to the host's thread; it is made there unless the sink is gone.
    void post(std::int32_t number, const std::string& description, const std::string& procedure);

    // A payload on `topic` that a read could not take, `key` telling one payload from
    // another: reported once while the topic keeps that payload.
    void payloadFault(const std::string& topic, std::uint64_t key, const std::string& description,
                      const std::string& procedure);
    // A read of `topic` took its payload: the next faulty one is reported again.
    void payloadTaken(const std::string& topic) { faults_.erase(topic); }

  private:
    EventQueue& events_;
    adapters::ComponentReports* reports_ = nullptr;
    std::map<std::string, std::uint64_t> faults_;  // topic to its reported payload
};

// The broker connection's link (Link.h) and the reports of its changes, to every factory
// that uses the connection. Safe to call from any thread.
class LinkReports {
  public:
    void attach(const std::shared_ptr<ReportSink>& sink);

    // A call reached the broker `broker` (its name, "broker HOST:PORT").
    void succeeded(const std::string& broker);
    // A call or an attempt failed: `number` is the link's error, `report` the report it
    // makes (kLost, kRefused or kTls), `reason` what went wrong. Each report number is
    // made once between one success and the next.
    void failed(std::int32_t number, std::int32_t report, const std::string& broker,
                const std::string& reason);

    adapters::LinkStatus status() const { return monitor_.status(); }

  private:
    void post(std::int32_t number, const std::string& description);

    adapters::LinkMonitor monitor_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<ReportSink>> sinks_;
    std::set<std::int32_t> reported_;  // the report numbers made since the last success
    bool stood_ = false;               // a connection has stood
};

// A key telling one payload from another, for reporting each faulty payload once.
std::uint64_t PayloadKey(const void* data, std::size_t size);

}  // namespace ravonel::mqtt
