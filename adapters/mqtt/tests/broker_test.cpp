// The data server against a real broker, with the broker's own command-line clients as
// the other side: what they publish the server objects read, what the objects write
// they see.
#include "Broker.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "Helpers.h"
#include "JsonValue.h"
#include "MqttError.h"
#include "outside/Error.h"

namespace ravonel::mqtt {
namespace {

using namespace std::chrono_literals;
using testing::Broker;
using testing::PumpQueue;

class MqttBroker : public ::testing::Test {
  protected:
    std::shared_ptr<DataAccess> connected() {
        auto access = factory->CreateDataAccess();
        access->Connect();
        return access;
    }

    Broker broker;
    PumpQueue queue;
    std::unique_ptr<MqttServerFactory> factory =
        std::make_unique<MqttServerFactory>(broker.settings(), queue);
};

TEST_F(MqttBroker, ReadItemAnswersTheNewestRetainedValueAndWaitsForOne) {
    broker.publish(kToPlcTopic, ValueToJson(Record(5)));
    auto access = connected();
    EXPECT_EQ(access->ReadItem(kToPlc, 3), Record(5));

    broker.publish(kToPlcTopic, ValueToJson(Record(6)));
    EXPECT_TRUE(Eventually([&] { return access->ReadItem(kToPlc, 3) == Record(6); }));

    // A value that arrives while the read waits.
    std::thread later([&] {
        std::this_thread::sleep_for(300ms);
        broker.publish(kFromPlcTopic, ValueToJson(Variant::I4(12)));
    });
    EXPECT_EQ(access->ReadItem(kFromPlc, 5), Variant::I4(12));
    later.join();

    // No value at all: the read fails after its time-out.
    std::string description;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf([&] { access->ReadItem("M9_Ravonel_1\\Data_ToPlc", 1); }, &description),
              error::kTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_NE(description.find("plant/line1/M9_Ravonel_1/Data_ToPlc"), std::string::npos);
}

TEST_F(MqttBroker, RegisteredItemsNotifyOnlyThroughTheHostsQueue) {
    broker.publish(kToPlcTopic, ValueToJson(Record(1)));
    auto access = connected();
    auto other = factory->CreateDataAccess();
    Notes notes;
    Notes otherNotes;
    access->SetNotifySink(notes.sink());
    other->SetNotifySink(otherNotes.sink());

    // The retained value arrives on subscribing; it waits in the queue for the host.
    access->RegisterItem(kToPlc);
    ASSERT_TRUE(Eventually([&] { return queue.pending() > 0; }));
    EXPECT_TRUE(notes.names.empty());
    queue.pump();
    ASSERT_EQ(notes.names, std::vector<std::string>{kToPlc});
    EXPECT_EQ(notes.threads.front(), std::this_thread::get_id());

    broker.publish(kToPlcTopic, ValueToJson(Record(2)));
    EXPECT_EQ(queue.pumpWithin(5s), 1);
    EXPECT_EQ(notes.names.size(), 2u);
    EXPECT_EQ(access->ReadItem(kToPlc, 3), Record(2));

    // A value on an item nobody registered notifies nobody. The broker keeps the order of
    // what it receives, so once a later value on a registered item (the sentinel) has come
    // through, anything the first value caused would have come before it.
    broker.publish(kFromPlcTopic, ValueToJson(Record(3)));
    broker.publish(kToPlcTopic, ValueToJson(Record(30)));
    ASSERT_TRUE(Eventually([&] {
        queue.pump();
        return notes.names.size() >= 3;
    }));
    EXPECT_EQ(notes.names, (std::vector<std::string>{kToPlc, kToPlc, kToPlc}));
    EXPECT_TRUE(otherNotes.names.empty());

    // After UnregisterItem no notification comes; the other object's item is the sentinel.
    access->UnregisterItem(kToPlc);
    other->RegisterItem(kFromPlc);
    ASSERT_TRUE(Eventually([&] {
        queue.pump();
        return otherNotes.names.size() == 1;  // its retained value
    }));
    broker.publish(kToPlcTopic, ValueToJson(Record(4)));
    broker.publish(kFromPlcTopic, ValueToJson(Record(5)));
    ASSERT_TRUE(Eventually([&] {
        queue.pump();
        return otherNotes.names.size() == 2;
    }));
    EXPECT_EQ(notes.names.size(), 3u);
    other->UnregisterItem(kFromPlc);

    // A notification still queued when its object is released is dropped.
    access->RegisterItem(kToPlc);
    ASSERT_TRUE(Eventually([&] { return queue.pending() > 0; }));
    access.reset();
    queue.pump();
    EXPECT_EQ(notes.names.size(), 3u);
}

// Values that come while the host is busy: each item's notification waits in the queue
// once and stands for every value after it, so the host handles the item once, with its
// newest value; two items are two notifications, in the order they first came.
TEST_F(MqttBroker, NotificationsWaitingForAnItemAreHandledOnceWithItsNewestValue) {
    broker.publish(kToPlcTopic, ValueToJson(Record(1)));
    broker.publish(kFromPlcTopic, ValueToJson(Record(100)));
    auto access = connected();
    std::vector<std::pair<std::string, Variant>> seen;
    access->SetNotifySink(
        [&](const std::string& name) { seen.emplace_back(name, access->ReadItem(name, 3)); });
    access->RegisterItem(kToPlc);
    access->RegisterItem(kFromPlc);
    ASSERT_TRUE(Eventually([&] {
        queue.pump();
        return seen.size() == 2;
    }));
    seen.clear();

    for (std::int16_t i = 2; i <= 6; ++i) broker.publish(kToPlcTopic, ValueToJson(Record(i)));
    for (std::int16_t i = 101; i <= 103; ++i) broker.publish(kFromPlcTopic, ValueToJson(Record(i)));
    // Reads run on the connection's own loop, not through the host's queue.
    ASSERT_TRUE(Eventually([&] {
        return access->ReadItem(kToPlc, 3) == Record(6) &&
               access->ReadItem(kFromPlc, 3) == Record(103);
    }));
    EXPECT_TRUE(seen.empty());
    queue.pump();
    const std::vector<std::pair<std::string, Variant>> once = {{kToPlc, Record(6)},
                                                               {kFromPlc, Record(103)}};
    EXPECT_EQ(seen, once);

    // A value after that notifies again.
    broker.publish(kToPlcTopic, ValueToJson(Record(7)));
    ASSERT_TRUE(Eventually([&] {
        queue.pump();
        return seen.size() == 3;
    }));
    EXPECT_EQ(seen.back(), std::make_pair(kToPlc, Record(7)));
}

TEST_F(MqttBroker, WrittenValuesAreAcknowledgedAndRetained) {
    auto access = connected();
    access->SetValueWithTimeout(kFromPlc, 3, Record(9));
    const auto seen = broker.retained(kFromPlcTopic);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, ValueToJson(Record(9)));

    std::string description;
    EXPECT_EQ(ErrorOf([&] { access->SetValueWithTimeout(kToPlc, 3, Variant::Date(46000)); },
                      &description),
              err::kTypeMismatch);
    EXPECT_NE(description.find(kToPlc), std::string::npos);
    EXPECT_FALSE(broker.retained(kToPlcTopic, 1).has_value());

    // A broker that answers nothing within the time-out fails the write; it is taken for
    // gone, so the next calls fail at once instead of waiting out their time-outs too.
    broker.pause();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf([&] { access->SetValueWithTimeout(kFromPlc, 1, Record(10)); }),
              error::kTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_FALSE(factory->connected());
    const auto next = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf([&] { access->SetValueWithTimeout(kFromPlc, 5, Record(10)); }),
              error::kConnection);
    EXPECT_EQ(ErrorOf([&] { access->ReadItem(kFromPlc, 5); }), error::kConnection);
    EXPECT_LT(std::chrono::steady_clock::now() - next, 5s);
    // Answering again, it is connected again by itself.
    broker.resume();
    ASSERT_TRUE(Eventually([&] { return factory->connected(); }, 10s));
    access->SetValueWithTimeout(kFromPlc, 3, Record(11));
    EXPECT_EQ(broker.retained(kFromPlcTopic), ValueToJson(Record(11)));
}

TEST_F(MqttBroker, StatusWordAndBridgePresence) {
    auto status = factory->CreateStatusObject();
    status->Start();
    const std::string bridge = "plant/line1/bridge/Bridge";
    EXPECT_EQ(factory->bridgeTopic(), bridge);
    EXPECT_EQ(broker.retained(bridge), ValueToJson(Variant::Str("online")));

    broker.publish("plant/line1/M1_Ravonel_2/Status", ValueToJson(Variant::I2(1)));
    EXPECT_EQ(status->ErrorStatus("M1_Ravonel_2", 3), Variant::I2(1));
    broker.publish("plant/line1/M1_Ravonel_2/Status", ValueToJson(Variant::I2(3)));
    EXPECT_TRUE(
        Eventually([&] { return status->ErrorStatus("M1_Ravonel_2", 3) == Variant::I2(3); }));

    std::string description;
    EXPECT_EQ(ErrorOf([&] { status->ErrorStatus("M2_Ravonel_1", 1); }, &description),
              error::kTimeout);
    EXPECT_NE(description.find("plant/line1/M2_Ravonel_1/Status"), std::string::npos);
    EXPECT_EQ(ErrorOf([&] { status->ErrorStatus("M#", 1); }), error::kTopic);

    // Ending in order marks the bridge offline.
    status.reset();
    factory.reset();
    EXPECT_EQ(broker.retained(bridge), ValueToJson(Variant::Str("offline")));
}

TEST_F(MqttBroker, LastWillMarksABridgeOfflineThatVanished) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A bridge that announces itself and then dies without a word.
        PumpQueue childQueue;
        auto childFactory =
            new MqttServerFactory(broker.settings("vanishing"), childQueue);  // never ended
        int code = 1;
        try {
            childFactory->CreateStatusObject()->Start();
            code = 0;
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string bridge = "plant/line1/vanishing/Bridge";
    EXPECT_TRUE(Eventually(
        [&] { return broker.retained(bridge, 1) == ValueToJson(Variant::Str("offline")); }));
}

TEST_F(MqttBroker, PathsThatWouldBeWildcardsAreRefusedBeforeTheBroker) {
    auto access = connected();
    Notes notes;
    access->SetNotifySink(notes.sink());
    const std::string paths[] = {"M1\\#", "M1\\+", "M1\\\\Data", "M1\\"};
    const std::pair<const char*, std::function<void(DataAccess&, const std::string&)>> calls[] = {
        {"ReadItem", [](DataAccess& a, const std::string& p) { a.ReadItem(p, 1); }},
        {"RegisterItem", [](DataAccess& a, const std::string& p) { a.RegisterItem(p); }},
        {"UnregisterItem", [](DataAccess& a, const std::string& p) { a.UnregisterItem(p); }},
        {"ValueWithTimeout",
         [](DataAccess& a, const std::string& p) { a.SetValueWithTimeout(p, 1, Variant::I2(1)); }},
    };
    for (const auto& path : paths) {
        for (const auto& call : calls) {
            SCOPED_TRACE(std::string(call.first) + " " + path);
            EXPECT_EQ(ErrorOf([&] { call.second(*access, path); }), error::kTopic);
        }
    }
    // Nothing was subscribed in their place.
    broker.publish("plant/line1/M1/Data", ValueToJson(Variant::I2(1)));
    EXPECT_EQ(queue.pumpWithin(500ms), 0);
    EXPECT_TRUE(notes.names.empty());
}

TEST_F(MqttBroker, MalformedPayloadFailsTheRead) {
    broker.publish(kToPlcTopic, "{\"type\":\"i2\",\"lower\":0,\"values\":[1,");
    auto access = connected();
    Notes notes;
    access->SetNotifySink(notes.sink());
    access->RegisterItem(kToPlc);
    EXPECT_EQ(queue.pumpWithin(5s), 1);
    EXPECT_EQ(notes.names, std::vector<std::string>{kToPlc});
    std::string description;
    EXPECT_EQ(ErrorOf([&] { access->ReadItem(kToPlc, 3); }, &description), error::kMalformed);
    EXPECT_NE(description.find(kToPlcTopic), std::string::npos);

    broker.publish(kToPlcTopic, ValueToJson(Record(3)));
    EXPECT_TRUE(Eventually([&] { return ErrorOf([&] { access->ReadItem(kToPlc, 3); }) == 0; }));
    EXPECT_EQ(access->ReadItem(kToPlc, 3), Record(3));
}

TEST(MqttLogin, AdmitsTheRightPasswordAndRefusesAWrongOne) {
    Broker broker(std::vector<std::pair<std::string, std::string>>{{"bridge", "right horse"}});
    PumpQueue queue;
    struct Case {
        std::string password;
        std::int32_t error;
    };
    const Case cases[] = {
        {"right horse", 0}, {"wrong staple", error::kRefused}, {"", error::kRefused}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        MqttSettings settings = broker.settings();
        settings.userName = "bridge";
        settings.password = c.password;
        MqttServerFactory factory(settings, queue);
        std::string description;
        EXPECT_EQ(ErrorOf([&] { factory.CreateDataAccess()->Connect(); }, &description), c.error);
        if (c.error != 0) {
            EXPECT_NE(description.find("refused"), std::string::npos) << description;
            EXPECT_EQ(description.find("wrong staple"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace ravonel::mqtt
