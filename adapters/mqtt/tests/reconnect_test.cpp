// The connection keeps itself: a broker that goes away and comes back, a network cut
// while the broker runs on, and a list of brokers with the first one gone. No test calls
// Connect again after the first connection.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "Broker.h"
#include "Helpers.h"
#include "JsonValue.h"

namespace ravonel::mqtt {
namespace {

using testing::Broker;
using testing::Forwarder;
using testing::PumpQueue;
using Clock = std::chrono::steady_clock;

const std::string kStatusTopic = "plant/line1/M1_Ravonel_2/Status";
const std::string kBridgeTopic = "plant/line1/bridge/Bridge";

// The bridge's objects as a control holds them: the status object started, the data
// access connected with the record item registered.
struct Bridge {
    Bridge(const MqttSettings& settings, PumpQueue& queue) : factory(settings, queue) {
        status = factory.CreateStatusObject();
        access = factory.CreateDataAccess();
        access->SetNotifySink(notes.sink());
        status->Start();
        access->Connect();
        access->RegisterItem(kToPlc);
    }

    // Pumps the host's queue until a notification for the record item has come and the
    // item reads `counter`.
    bool receives(PumpQueue& queue, std::int16_t counter) {
        return Eventually(
            [&] {
                const auto before = notes.names.size();
                queue.pump();
                if (notes.names.size() == before && !seen) return false;
                seen = true;
                return ErrorOf([&] {
                           if (access->ReadItem(kToPlc, 1) != Record(counter)) throw 0;
                       }) == 0;
            },
            5s);
    }

    MqttServerFactory factory;
    std::shared_ptr<StatusObject> status;
    std::shared_ptr<DataAccess> access;
    Notes notes;
    bool seen = false;
};

TEST(ReconnectDelay, FirstRoundWithinHalfASecondGrowingToTenSeconds) {
    struct Case {
        int rounds;
        double draw;
        std::chrono::milliseconds low, high;
    };
    const Case cases[] = {
        {0, 0.0, 250ms, 250ms},   {0, 1.0, 500ms, 500ms},   {1, 1.0, 1000ms, 1000ms},
        {2, 0.5, 1500ms, 1500ms}, {4, 1.0, 8000ms, 8000ms}, {5, 1.0, 10s, 10s},
        {5, 0.0, 5s, 5s},         {1000, 1.0, 10s, 10s},    {-3, 2.0, 500ms, 500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rounds) + " rounds, draw " + std::to_string(c.draw));
        const auto d = ReconnectDelay(c.rounds, c.draw);
        EXPECT_GE(d, c.low);
        EXPECT_LE(d, c.high);
    }
}

TEST(Reconnect, ComesBackByItselfAfterEachOutageOfTheBroker) {
    Broker broker;
    PumpQueue queue;
    broker.publish(kStatusTopic, ValueToJson(Variant::I2(1)));
    broker.publish(kToPlcTopic, ValueToJson(Record(1)));
    Bridge bridge(broker.settings(), queue);
    ASSERT_TRUE(bridge.receives(queue, 1));

    for (std::int16_t outage = 1; outage <= 3; ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage));
        broker.stop();
        ASSERT_TRUE(Eventually([&] { return !bridge.factory.connected(); }));
        broker.start();
        const auto back = Clock::now();
        ASSERT_TRUE(Eventually([&] { return bridge.factory.connected(); }, 3s));
        // The first round of attempts comes within half a second of the loss, and the
        // broker was gone for less than that round and the next one.
        EXPECT_LT(Clock::now() - back, 2s);
        // Presence again (the broker kept nothing), the status word, both directions.
        EXPECT_TRUE(Eventually([&] {
            return broker.retained(kBridgeTopic, 1) == ValueToJson(Variant::Str("online"));
        }));
        broker.publish(kStatusTopic, ValueToJson(Variant::I2(1)));
        EXPECT_EQ(bridge.status->ErrorStatus("M1_Ravonel_2", 3), Variant::I2(1));
        bridge.seen = false;
        broker.publish(kToPlcTopic, ValueToJson(Record(outage + 1)));
        EXPECT_TRUE(bridge.receives(queue, outage + 1));
        bridge.access->SetValueWithTimeout(kFromPlc, 3, Record(100 + outage));
        EXPECT_EQ(broker.retained(kFromPlcTopic), ValueToJson(Record(100 + outage)));
    }
}

TEST(Reconnect, EveryCallFailsAtOnceWhileTheBrokerIsKnownToBeGone) {
    Broker broker;
    PumpQueue queue;
    broker.publish(kStatusTopic, ValueToJson(Variant::I2(1)));
    MqttSettings settings = broker.settings();
    settings.connectTimeoutSeconds = 5;
    Bridge bridge(settings, queue);
    broker.stop();
    ASSERT_TRUE(Eventually([&] { return !bridge.factory.connected(); }));

    // Each call is given 5 s; it must answer before that.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"ReadItem", [&] { bridge.access->ReadItem(kFromPlc, 5); }},
        {"ReadItem of a registered item", [&] { bridge.access->ReadItem(kToPlc, 5); }},
        {"ErrorStatus", [&] { bridge.status->ErrorStatus("M1_Ravonel_2", 5); }},
        {"ValueWithTimeout", [&] { bridge.access->SetValueWithTimeout(kFromPlc, 5, Record(2)); }},
        {"RegisterItem", [&] { bridge.access->RegisterItem(kFromPlc); }},
        {"Start", [&] { bridge.status->Start(); }},
        {"Connect", [&] { bridge.access->Connect(); }},
    };
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(std::string(name) + ", pass " + std::to_string(pass));
            std::string description;
            const auto started = Clock::now();
            EXPECT_EQ(ErrorOf(call, &description), error::kConnection);
            const auto took = Clock::now() - started;
            EXPECT_LT(took, 5s);
            EXPECT_NE(description.find("127.0.0.1:" + std::to_string(broker.port())),
                      std::string::npos)
                << description;
        }
    }
    // UnregisterItem needs no broker: it always succeeds.
    bridge.access->UnregisterItem(kToPlc);
}

TEST(Reconnect, ARecordRetainedWhileTheBridgeWasAwayArrivesThroughTheNotification) {
    Broker broker;
    Forwarder network(broker.port());
    PumpQueue queue;
    MqttSettings settings = broker.settings();
    settings.port = network.port();
    broker.publish(kToPlcTopic, ValueToJson(Record(1)));
    Bridge bridge(settings, queue);
    ASSERT_TRUE(bridge.receives(queue, 1));

    for (std::int16_t cut = 1; cut <= 3; ++cut) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        network.cut();
        ASSERT_TRUE(Eventually([&] { return !bridge.factory.connected(); }));
        broker.publish(kToPlcTopic, ValueToJson(Record(cut + 1)));
        // The broker marked the vanished bridge offline by its last will.
        EXPECT_TRUE(Eventually([&] {
            return broker.retained(kBridgeTopic, 1) == ValueToJson(Variant::Str("offline"));
        }));
        bridge.seen = false;
        network.restore();
        EXPECT_TRUE(bridge.receives(queue, cut + 1));
        EXPECT_EQ(broker.retained(kBridgeTopic), ValueToJson(Variant::Str("online")));
    }
}

TEST(Failover, MovesToTheNextBrokerWhenTheFirstIsGone) {
    Broker first;
    Broker second;
    PumpQueue queue;
    MqttSettings settings = first.settings();
    settings.failover = {{"127.0.0.1", second.port()}};
    first.publish(kToPlcTopic, ValueToJson(Record(1)));
    first.publish(kStatusTopic, ValueToJson(Variant::I2(1)));
    // The second broker holds another record and status word, retained while the bridge
    // was on the first.
    second.publish(kToPlcTopic, ValueToJson(Record(2)));
    second.publish(kStatusTopic, ValueToJson(Variant::I2(3)));

    Bridge bridge(settings, queue);
    EXPECT_EQ(bridge.factory.broker(), (BrokerAddress{"127.0.0.1", first.port()}));
    ASSERT_TRUE(bridge.receives(queue, 1));
    EXPECT_EQ(bridge.status->ErrorStatus("M1_Ravonel_2", 3), Variant::I2(1));

    first.stop();
    ASSERT_TRUE(Eventually([&] { return bridge.factory.connected(); }, 5s) &&
                Eventually([&] { return bridge.factory.broker().port == second.port(); }, 5s));
    bridge.seen = false;
    EXPECT_TRUE(bridge.receives(queue, 2));
    EXPECT_EQ(bridge.status->ErrorStatus("M1_Ravonel_2", 3), Variant::I2(3));
    EXPECT_EQ(second.retained(kBridgeTopic), ValueToJson(Variant::Str("online")));
    bridge.access->SetValueWithTimeout(kFromPlc, 3, Record(7));
    EXPECT_EQ(second.retained(kFromPlcTopic), ValueToJson(Record(7)));

    // A first connection with the first broker gone goes to the second at once.
    PumpQueue otherQueue;
    MqttSettings other = settings;
    other.clientId = "bridge2";
    MqttServerFactory late(other, otherQueue);
    const auto started = Clock::now();
    late.CreateDataAccess()->Connect();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(other.connectTimeoutSeconds));
    EXPECT_EQ(late.broker().port, second.port());

    // Neither broker: Connect names both.
    second.stop();
    MqttServerFactory none(other, otherQueue);
    std::string description;
    EXPECT_EQ(ErrorOf([&] { none.CreateDataAccess()->Connect(); }, &description),
              error::kConnection);
    EXPECT_NE(description.find(":" + std::to_string(first.port())), std::string::npos)
        << description;
    EXPECT_NE(description.find(":" + std::to_string(second.port())), std::string::npos)
        << description;
}

// A broker whose connection stands but which answers nothing any more: the first call
// that waits out its time-out gives it up, and the connection moves on to the next one.
TEST(Failover, MovesOnFromABrokerThatStopsAnswering) {
    Broker first;
    Broker second;
    PumpQueue queue;
    MqttSettings settings = first.settings();
    settings.failover = {{"127.0.0.1", second.port()}};
    settings.connectTimeoutSeconds = 2;
    second.publish(kToPlcTopic, ValueToJson(Record(5)));
    Bridge bridge(settings, queue);
    first.pause();
    EXPECT_EQ(ErrorOf([&] { bridge.access->SetValueWithTimeout(kFromPlc, 1, Record(1)); }),
              error::kTimeout);
    ASSERT_TRUE(Eventually([&] { return bridge.factory.connected(); }, 10s));
    EXPECT_EQ(bridge.factory.broker().port, second.port());
    EXPECT_TRUE(bridge.receives(queue, 5));
    first.resume();
}

// Several controls of one process on one broker connection: each gets the notifications
// of its own registrations in its own queue, and one control released leaves the others
// working.
TEST(ConnectionPool, ControlsWithOneBrokerSettingShareOneConnection) {
    Broker broker;
    PumpQueue queueOne, queueTwo, queueOther;
    ConnectionPool pool;
    const MqttSettings settings = broker.settings();
    auto one = pool.factory(settings, queueOne);
    auto two = pool.factory(settings, queueTwo);
    MqttSettings otherLine = settings;
    otherLine.clientId = "bridge-line2";
    otherLine.topicPrefix = "plant/line2";
    auto other = pool.factory(otherLine, queueOther);
    EXPECT_TRUE(one->sharesConnectionWith(*two));
    EXPECT_FALSE(one->sharesConnectionWith(*other));

    // One client id with other settings would throw the two connections off each other.
    MqttSettings clash = settings;
    clash.topicPrefix = "plant/line9";
    try {
        pool.factory(clash, queueOther);
        ADD_FAILURE() << "accepted";
    } catch (const MqttSettingsError& e) {
        EXPECT_NE(std::string(e.what()).find("ClientId \"bridge\""), std::string::npos) << e.what();
    }

    const std::string second = "M2_Ravonel_1\\Data_ToPlc";
    broker.publish(kToPlcTopic, ValueToJson(Record(1)));
    broker.publish("plant/line1/M2_Ravonel_1/Data_ToPlc", ValueToJson(Record(2)));
    auto accessOne = one->CreateDataAccess();
    auto accessTwo = two->CreateDataAccess();
    Notes notesOne, notesTwo;
    accessOne->SetNotifySink(notesOne.sink());
    accessTwo->SetNotifySink(notesTwo.sink());
    accessOne->Connect();
    accessTwo->Connect();
    accessOne->RegisterItem(kToPlc);
    accessTwo->RegisterItem(second);
    accessTwo->RegisterItem(kToPlc);
    ASSERT_TRUE(Eventually([&] {
        queueOne.pump();
        queueTwo.pump();
        return notesOne.names.size() == 1 && notesTwo.names.size() == 2;
    }));
    EXPECT_EQ(notesOne.names, std::vector<std::string>{kToPlc});
    EXPECT_EQ(accessTwo->ReadItem(second, 3), Record(2));

    // The first control goes; the second keeps the connection and its registrations.
    accessOne.reset();
    one.reset();
    broker.publish(kToPlcTopic, ValueToJson(Record(3)));
    EXPECT_TRUE(Eventually([&] {
        queueTwo.pump();
        return notesTwo.names.size() == 3;
    }));
    EXPECT_EQ(accessTwo->ReadItem(kToPlc, 3), Record(3));
    EXPECT_TRUE(two->connected());

    // Once every user is gone, the client id is free for other settings.
    accessTwo.reset();
    two.reset();
    auto again = pool.factory(clash, queueTwo);
    EXPECT_FALSE(again->sharesConnectionWith(*other));
}

}  // namespace
}  // namespace ravonel::mqtt
