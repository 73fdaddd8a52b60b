// Payloads the data server cannot take: a malformed one is reported (475, topic and byte)
// once per payload, one larger than MaxPayloadBytes is dropped unread, reported with its
// size and read as a failed read, and neither bloats the process; the next good record
// comes through.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "Broker.h"
#include "Helpers.h"
#include "JsonValue.h"

namespace ravonel::mqtt {
namespace {

using testing::Broker;
using testing::BrokerOptions;
using testing::PumpQueue;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long StatusKb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// A record of about `bytes` bytes, well formed but far too large, written a piece at a
// time so that the test itself never holds it.
std::size_t WriteHugeRecord(const std::string& path, std::size_t bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::string piece;
    for (int i = 0; i < 4096; ++i) piece += ",1";
    std::size_t written = 0;
    written += std::fwrite("{\"type\":\"i2\",\"lower\":0,\"values\":[0", 1, 35, f);
    while (written + 2 < bytes) written += std::fwrite(piece.data(), 1, piece.size(), f);
    written += std::fwrite("]}", 1, 2, f);
    std::fclose(f);
    return written;
}

// The bridge's objects as a control holds them, on the test's loop.
struct Bridge {
    // With `hostLoop` the test's loop drives the connection, else its own thread receives.
    Bridge(const MqttSettings& settings, PumpQueue& q, bool hostLoop = true)
        : queue(q), factory(settings, q, hostLoop ? &q : nullptr) {
        factory.setReports(&reports);
        status = factory.CreateStatusObject();
        access = factory.CreateDataAccess();
        access->SetNotifySink(notes.sink());
        status->Start();
        access->Connect();
        access->RegisterItem(kToPlc);
    }

    // The error of a read of the item (0: none), pumping until `done` says it is the one
    // waited for.
    bool readsUntil(
        const std::string& path,
        const std::function<bool(std::int32_t, const Variant&, const std::string&)>& done) {
        return Eventually(
            [&] {
                queue.pump();
                Variant value;
                std::string description;
                const auto number =
                    ErrorOf([&] { value = access->ReadItem(path, 1); }, &description);
                return done(number, value, description);
            },
            30s);
    }

    bool reads(const std::string& path, const Variant& expected) {
        return readsUntil(path, [&](std::int32_t number, const Variant& value, const std::string&) {
            return number == 0 && value == expected;
        });
    }

    PumpQueue& queue;
    MqttServerFactory factory;
    ReportLog reports;
    std::shared_ptr<StatusObject> status;
    std::shared_ptr<DataAccess> access;
    Notes notes;
};

TEST(Payloads, AMalformedPayloadIsReportedOncePerPayloadWithTopicAndByte) {
    Broker broker;
    PumpQueue queue;
    broker.publish(kToPlcTopic, ValueToJson(Record(1)));
    Bridge bridge(broker.settings(), queue);
    ASSERT_TRUE(bridge.reads(kToPlc, Record(1)));
    const std::string bad[] = {
        R"({"type":"i2","lower":0,"values":[1,2)",                     // truncated
        R"({"type":"r8","value":NaN})",                                // no number of JSON's
        "{\"type\":\"str\",\"value\":\"\xff\xfe\"}",                   // not UTF-8
        R"({"type":"i2","value":[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]})",  // nesting
        R"({"type":"i2","value":7} trailing)",                         // text after the value
    };
    int expected = 0;
    for (const auto& payload : bad) {
        SCOPED_TRACE(payload);
        broker.publish(kToPlcTopic, payload);
        std::string seen;
        ASSERT_TRUE(
            bridge.readsUntil(kToPlc, [&](std::int32_t n, const Variant&, const std::string& d) {
                seen = d;
                return n == error::kMalformed;
            }));
        // The control's reads fail each time; the report comes once.
        for (int again = 0; again < 3; ++again)
            EXPECT_EQ(ErrorOf([&] { bridge.access->ReadItem(kToPlc, 1); }), error::kMalformed);
        queue.pumpWithin(100ms);
        ++expected;
        ASSERT_EQ(bridge.reports.count(error::kMalformed), expected);
        const auto report = bridge.reports.last(error::kMalformed);
        EXPECT_EQ(report.description, seen);
        EXPECT_TRUE(Has(report.description, "topic \"" + kToPlcTopic + "\"")) << report.description;
        EXPECT_TRUE(Has(report.description, " at byte ")) << report.description;
        EXPECT_EQ(report.procedure, "ReadItem");
        EXPECT_EQ(report.source, kSource);
    }
    // The same payload again is no new report; after a good value it is.
    broker.publish(kToPlcTopic, bad[4]);
    queue.pumpWithin(300ms);
    EXPECT_EQ(ErrorOf([&] { bridge.access->ReadItem(kToPlc, 1); }), error::kMalformed);
    queue.pumpWithin(100ms);
    EXPECT_EQ(bridge.reports.count(error::kMalformed), expected);
    broker.publish(kToPlcTopic, ValueToJson(Record(2)));
    ASSERT_TRUE(bridge.reads(kToPlc, Record(2)));
    broker.publish(kToPlcTopic, bad[4]);
    ASSERT_TRUE(bridge.readsUntil(kToPlc, [&](std::int32_t n, const Variant&, const std::string&) {
        return n == error::kMalformed;
    }));
    queue.pumpWithin(100ms);
    EXPECT_EQ(bridge.reports.count(error::kMalformed), expected + 1);
    // A faulty status word is reported by the status query.
    broker.publish("plant/line1/M1_Ravonel_2/Status", R"({"type":"i2","value":1)");
    EXPECT_TRUE(Eventually([&] {
        queue.pump();
        return ErrorOf([&] { bridge.status->ErrorStatus("M1_Ravonel_2", 1); }) == error::kMalformed;
    }));
    queue.pumpWithin(100ms);
    EXPECT_EQ(bridge.reports.last(error::kMalformed).procedure, "ErrorStatus");
    // Nothing of it is a fault of the connection.
    EXPECT_TRUE(bridge.factory.link().up);
    EXPECT_EQ(bridge.reports.count(error::kLost), 0);
}

TEST(Payloads, AMessageLargerThanMaxPayloadBytesIsDroppedUnreadAndReportedWithItsSize) {
    // The broker takes messages up to the protocol's largest.
    BrokerOptions options;
    options.config = {"message_size_limit 268435455"};
    Broker broker(options);
    char pattern[] = "/tmp/ravonel-payload-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    struct Huge {
        std::string file;
        std::size_t size;
    };
    const Huge huge[] = {
        {folder + "/10MB.json", WriteHugeRecord(folder + "/10MB.json", 10u << 20)},
        {folder + "/100MB.json", WriteHugeRecord(folder + "/100MB.json", 100u << 20)},
    };

    for (const bool hostLoop : {true, false}) {
        SCOPED_TRACE(hostLoop ? "driven by the host's loop" : "received on its own thread");
        PumpQueue queue;
        broker.publish(kToPlcTopic, ValueToJson(Record(1)));
        Bridge bridge(broker.settings(), queue, hostLoop);
        ASSERT_TRUE(bridge.reads(kToPlc, Record(1)));
        bridge.access->SetValueWithTimeout(kFromPlc, 3, Record(2));
        ASSERT_TRUE(bridge.reads(kFromPlc, Record(2)));
        queue.pumpWithin(200ms);
        const long idle = StatusKb("VmRSS");

        std::int16_t counter = 10;
        int reported = 0;
        for (const auto& h : huge) {
            for (const auto& item :
                 {std::pair{kToPlc, kToPlcTopic}, std::pair{kFromPlc, kFromPlcTopic}}) {
                const std::string& path = item.first;
                const std::string& topic = item.second;
                SCOPED_TRACE(topic + ", " + std::to_string(h.size) + " bytes");
                const auto notified = bridge.notes.names.size();
                broker.publishFile(topic, h.file);
                std::string seen;
                ASSERT_TRUE(bridge.readsUntil(path, [&](std::int32_t n, const Variant&,
                                                        const std::string& d) {
                    seen = d;
                    return n == error::kMalformed;
                })) << seen;
                EXPECT_TRUE(Has(
                    seen, std::to_string(h.size) + " bytes is larger than MaxPayloadBytes (65536)"))
                    << seen;
                EXPECT_EQ(ErrorOf([&] { bridge.access->ReadItem(path, 1); }), error::kMalformed);
                queue.pumpWithin(100ms);
                ++reported;
                EXPECT_EQ(bridge.reports.count(error::kMalformed), reported);
                const auto report = bridge.reports.last(error::kMalformed);
                EXPECT_TRUE(Has(report.description, "topic \"" + topic + "\""))
                    << report.description;
                EXPECT_TRUE(Has(report.description, std::to_string(h.size) + " bytes"));
                // The registered item notifies, so that the control reads it and fails.
                if (path == kToPlc) {
                    EXPECT_GT(bridge.notes.names.size(), notified);
                }

                // The next good record comes through.
                ++counter;
                broker.publish(topic, ValueToJson(Record(counter)));
                ASSERT_TRUE(bridge.reads(path, Record(counter)));
                queue.pumpWithin(100ms);
                const long now = StatusKb("VmRSS");
                RecordProperty(std::string(hostLoop ? "loop_" : "thread_") + topic + "_" +
                                   std::to_string(h.size) + "_rss_kb",
                               std::to_string(now));
                // The sanitizer's allocator keeps freed memory for its checks. On a
                // thread of its own the library's buffers come from that thread's heap,
                // whose top glibc keeps up to its largest mapping threshold (32 MiB): the
                // memory stays bounded whatever the payload, but not at idle.
                const long slack = hostLoop ? 5 * 1024 : (5 + 32) * 1024;
                if (!kSanitized) {
                    EXPECT_LE(now, idle + slack) << "idle " << idle << " kB";
                }
            }
        }
        EXPECT_TRUE(bridge.factory.link().up);
        RecordProperty(std::string(hostLoop ? "loop_" : "thread_") + "idle_rss_kb",
                       std::to_string(idle));
    }
    RecordProperty("peak_rss_kb", std::to_string(StatusKb("VmHWM")));
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace ravonel::mqtt
