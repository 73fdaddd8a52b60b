// Qt's loop as the reactor of the MQTT adapter: against a broker of the test's own, a
// notification reaches the sink on the application's thread straight from the loop, with
// nothing handed over through the event queue, and after the broker went away and came
// back the new connection is driven by the loop again.
#include "QtLoop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Broker.h"
#include "JsonValue.h"
#include "MqttServer.h"
#include "QtHost.h"

namespace ravonel::panel {
namespace {

using namespace std::chrono_literals;

// Runs Qt's loop until `done` or `ms` have passed.
bool RunUntil(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// An event queue that only counts: with the loop driving the connection, a notification
// that comes from the loop needs none.
struct CountingQueue : mqtt::EventQueue {
    void post(std::function<void()> work) override {
        ++posted;
        QueueOnUiThread(std::move(work));
    }
    int posted = 0;
};

const std::string kItem = "M1_Ravonel_1\\Data_ToPlc";
const std::string kTopic = "plant/line1/M1_Ravonel_1/Data_ToPlc";

std::string RecordJson(std::int16_t counter) {
    Variant record = Variant::Array(VarType::I2, 0, 39);
    record.set(0, Variant::I2(counter));
    return mqtt::ValueToJson(record);
}

TEST(QtLoop, DrivesTheBrokerConnectionOnTheApplicationsThread) {
    mqtt::testing::Broker broker;
    QtLoop loop;
    CountingQueue events;
    mqtt::MqttServerFactory factory(broker.settings(), events, &loop);
    auto access = factory.CreateDataAccess();
    std::vector<std::string> seen;
    bool elsewhere = false;
    access->SetNotifySink([&](const std::string& item) {
        elsewhere = elsewhere || QThread::currentThread() != QCoreApplication::instance()->thread();
        seen.push_back(item);
    });
    access->Connect();
    access->RegisterItem(kItem);

    broker.publish(kTopic, RecordJson(1));
    ASSERT_TRUE(RunUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(events.posted, 0);
    EXPECT_EQ(access->ReadItem(kItem, 3).at(0), Variant::I2(1));

    // The broker goes and comes back: the loop finds the loss, lets go of the old socket,
    // and takes over the new connection, whose retained record notifies again.
    broker.stop();
    ASSERT_TRUE(RunUntil([&] { return !factory.connected(); }));
    broker.start();
    broker.publish(kTopic, RecordJson(2));
    ASSERT_TRUE(RunUntil([&] { return factory.connected(); }, 10000));
    ASSERT_TRUE(RunUntil([&] { return seen.size() >= 2; }));
    EXPECT_EQ(access->ReadItem(kItem, 3).at(0), Variant::I2(2));
    access->SetValueWithTimeout("M1_Ravonel_1\\Data_FromPlc", 3, Variant::I2(5));
    EXPECT_EQ(broker.retained("plant/line1/M1_Ravonel_1/Data_FromPlc"),
              mqtt::ValueToJson(Variant::I2(5)));
    EXPECT_FALSE(elsewhere);
}

}  // namespace
}  // namespace ravonel::panel
