// The connection driven by the host's own loop: a notification is raised from the loop on
// the host's thread with nothing handed over through a queue, an operation called from
// inside it runs the client itself, and a value that arrives while an operation waits is
// notified only later, through the event queue, never inside the operation.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "Broker.h"
#include "Helpers.h"
#include "JsonValue.h"

namespace ravonel::mqtt {
namespace {

using testing::Broker;
using testing::PumpQueue;

// An event queue that keeps its work until the test runs it, counting what was posted.
struct HeldQueue : EventQueue {
    void post(std::function<void()> work) override { held.push_back(std::move(work)); }
    void run() {
        auto work = std::move(held);
        held.clear();
        for (auto& w : work) w();
    }
    std::deque<std::function<void()>> held;
};

class HostLoop : public ::testing::Test {
  protected:
    HostLoop() {
        access->SetNotifySink(notes.sink());
        access->Connect();
    }

    // Pumps the loop until `count` notifications have been raised.
    bool raised(std::size_t count) {
        return Eventually([&] {
            loop.pump();
            return notes.names.size() >= count;
        });
    }

    Broker broker;
    PumpQueue loop;
    HeldQueue events;
    MqttServerFactory factory{broker.settings(), events, &loop};
    std::shared_ptr<DataAccess> access = factory.CreateDataAccess();
    Notes notes;
};

TEST_F(HostLoop, ANotificationIsRaisedFromTheLoopWithNothingQueued) {
    access->RegisterItem(kToPlc);
    broker.publish(kToPlcTopic, ValueToJson(Record(1)));
    ASSERT_TRUE(raised(1));
    EXPECT_EQ(notes.names, std::vector<std::string>{kToPlc});
    EXPECT_EQ(notes.threads.front(), std::this_thread::get_id());
    EXPECT_TRUE(events.held.empty());
    EXPECT_EQ(access->ReadItem(kToPlc, 3), Record(1));
}

TEST_F(HostLoop, OperationsInsideANotificationRunTheClientThemselves) {
    access->RegisterItem(kToPlc);
    std::int32_t failure = -1;
    Variant seen;
    access->SetNotifySink([&](const std::string& path) {
        notes.names.push_back(path);
        failure = ErrorOf([&] {
            seen = access->ReadItem(kToPlc, 3);
            // Waits for the broker's acknowledgement inside the loop's own callback.
            access->SetValueWithTimeout(kFromPlc, 3, seen);
            // Waits for a value that comes only with a subscription.
            EXPECT_EQ(access->ReadItem("M1_Ravonel_2\\Status", 3), Variant::I2(1));
        });
    });
    broker.publish("plant/line1/M1_Ravonel_2/Status", ValueToJson(Variant::I2(1)));
    broker.publish(kToPlcTopic, ValueToJson(Record(2)));
    ASSERT_TRUE(raised(1));
    EXPECT_EQ(failure, 0);
    EXPECT_EQ(seen, Record(2));
    EXPECT_EQ(broker.retained(kFromPlcTopic), ValueToJson(Record(2)));
}

TEST_F(HostLoop, AValueArrivingWhileAnOperationWaitsIsNotifiedLaterThroughTheQueue) {
    access->RegisterItem(kToPlc);
    // The record reaches the connection before the status word that the read waits for,
    // so the read's wait takes it from the socket.
    broker.publish(kToPlcTopic, ValueToJson(Record(3)));
    broker.publish("plant/line1/M1_Ravonel_2/Status", ValueToJson(Variant::I2(2)));
    EXPECT_EQ(access->ReadItem("M1_Ravonel_2\\Status", 3), Variant::I2(2));
    EXPECT_TRUE(notes.names.empty());
    ASSERT_EQ(events.held.size(), 1u);
    events.run();
    EXPECT_EQ(notes.names, std::vector<std::string>{kToPlc});

    // Released before the host runs it, the object is notified no more.
    broker.publish(kToPlcTopic, ValueToJson(Record(4)));
    broker.publish(kFromPlcTopic, ValueToJson(Record(9)));
    EXPECT_EQ(access->ReadItem(kFromPlc, 3), Record(9));
    ASSERT_EQ(events.held.size(), 1u);
    access.reset();
    events.run();
    EXPECT_EQ(notes.names.size(), 1u);
}

}  // namespace
}  // namespace ravonel::mqtt
