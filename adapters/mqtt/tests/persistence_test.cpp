// The data server keeps what it wrote: a broker that comes back without the retained
// value of an item the bridge wrote last gets that value again before the bridge's next
// read of it answers, so that the exchange resumes; an item another writer wrote last is
// left as the broker has it.
#include <gtest/gtest.h>

#include <chrono>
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

// The control's objects, made as its connection step makes them.
struct Objects {
    explicit Objects(MqttServerFactory& factory)
        : status(factory.CreateStatusObject()), access(factory.CreateDataAccess()) {
        status->Start();
        access->Connect();
        access->RegisterItem(kToPlc);
    }
    std::shared_ptr<StatusObject> status;
    std::shared_ptr<DataAccess> access;
};

class ItemPersistence : public ::testing::Test {
  protected:
    ItemPersistence() : factory_(broker_.settings(), queue_, &queue_) {
        factory_.setReports(&reports_);
        standIn();
    }

    // The data server's stand-in publishes its own items again, never Data_FromPlc.
    void standIn() {
        broker_.publish(kStatusTopic, ValueToJson(Variant::I2(1)));
        broker_.publish(kToPlcTopic, ValueToJson(Record(1)));
    }

    // The broker restarts without persistence; answers when the connection is back.
    Clock::time_point restart() {
        broker_.stop();
        EXPECT_TRUE(Eventually([&] {
            queue_.pump();
            return !factory_.connected();
        }));
        broker_.start();
        standIn();
        EXPECT_TRUE(Eventually(
            [&] {
                queue_.pump();
                return factory_.connected();
            },
            5s));
        return Clock::now();
    }

    Broker broker_;
    PumpQueue queue_;
    ReportLog reports_;
    MqttServerFactory factory_;
};

TEST_F(ItemPersistence, TheValueTheBridgeWroteLastIsPublishedAgainBeforeItsNextRead) {
    auto objects = std::make_unique<Objects>(factory_);
    objects->access->SetValueWithTimeout(kFromPlc, 3, Record(4));
    ASSERT_EQ(objects->access->ReadItem(kFromPlc, 3), Record(4));
    for (int outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage));
        const auto back = restart();
        if (outage == 2) objects = std::make_unique<Objects>(factory_);  // made again
        EXPECT_EQ(objects->access->ReadItem(kFromPlc, 3), Record(4));
        EXPECT_LT(Clock::now() - back, 2s);
        EXPECT_EQ(broker_.retained(kFromPlcTopic), ValueToJson(Record(4)));
        // The exchange goes on both ways.
        EXPECT_EQ(objects->status->ErrorStatus("M1_Ravonel_2", 3), Variant::I2(1));
        EXPECT_EQ(objects->access->ReadItem(kToPlc, 3), Record(1));
        objects->access->SetValueWithTimeout(kFromPlc, 3, Record(4));
    }
}

TEST_F(ItemPersistence, AnItemAnotherWriterWroteLastIsNotPublishedAgain) {
    Objects objects(factory_);
    objects.access->SetValueWithTimeout(kFromPlc, 3, Record(4));
    ASSERT_EQ(objects.access->ReadItem(kFromPlc, 3), Record(4));
    broker_.publish(kFromPlcTopic, ValueToJson(Record(9)));
    ASSERT_TRUE(Eventually([&] {
        queue_.pump();
        return objects.access->ReadItem(kFromPlc, 3) == Record(9);
    }));
    restart();
    EXPECT_EQ(ErrorOf([&] { objects.access->ReadItem(kFromPlc, 1); }), error::kTimeout);
    EXPECT_EQ(broker_.retained(kFromPlcTopic, 1), std::nullopt);
}

TEST(ItemPersistenceOverACut, AValueAnotherWriterLeftOnTheBrokerMeanwhileIsTheOneRead) {
    // The broker runs on and keeps its retained messages while the network is cut.
    Broker broker;
    Forwarder network(broker.port());
    PumpQueue queue;
    MqttSettings settings = broker.settings();
    settings.port = network.port();
    MqttServerFactory factory(settings, queue, &queue);
    Objects objects(factory);
    objects.access->SetValueWithTimeout(kFromPlc, 3, Record(4));
    ASSERT_EQ(objects.access->ReadItem(kFromPlc, 3), Record(4));
    network.cut();
    ASSERT_TRUE(Eventually([&] {
        queue.pump();
        return !factory.connected();
    }));
    broker.publish(kFromPlcTopic, ValueToJson(Record(9)));
    network.restore();
    ASSERT_TRUE(Eventually(
        [&] {
            queue.pump();
            return factory.connected();
        },
        5s));
    EXPECT_EQ(objects.access->ReadItem(kFromPlc, 3), Record(9));
    queue.pumpWithin(1s);
    EXPECT_EQ(broker.retained(kFromPlcTopic), ValueToJson(Record(9)));
}

}  // namespace
}  // namespace ravonel::mqtt
