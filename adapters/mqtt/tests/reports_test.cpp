// The broker connection's link and its reports: a broker that goes away is one report
// naming the broker and the reason, its return one more, however many calls fail
// between; every control on a shared connection gets them, on its host's thread.
#include <gtest/gtest.h>

#include <memory>

#include "Broker.h"
#include "Helpers.h"
#include "JsonValue.h"

namespace ravonel::mqtt {
namespace {

using testing::Broker;
using testing::PumpQueue;

// Pumps the queue until the condition holds.
bool PumpedUntil(PumpQueue& queue, const std::function<bool()>& condition,
                 std::chrono::milliseconds wait = 5s) {
    return Eventually(
        [&] {
            // Pumping comes before the check, so a report waiting in the queue is delivered on the
            // calling thread and counted in the same try.
            queue.pump();
            return condition();
        },
        wait);
}

TEST(LinkReports, ABrokerOutageIsOneReportAndItsEndAnotherOnTheHostsThread) {
    Broker broker;
    PumpQueue queue;
    // Declared before the factory, so it is destroyed after it: the factory is given its address.
    ReportLog reports;
    MqttServerFactory factory(broker.settings(), queue, &queue);
    factory.setReports(&reports);
    auto access = factory.CreateDataAccess();
    access->Connect();
    access->SetValueWithTimeout(kFromPlc, 3, Record(1));
    auto link = factory.link();
    EXPECT_TRUE(link.up);
    EXPECT_FALSE(link.simulated);
    EXPECT_NE(link.lastSuccess, 0);
    EXPECT_EQ(link.lastFailure, 0);
    const std::string where = "broker 127.0.0.1:" + std::to_string(broker.port());

    // The outage number is also the running total expected of each kind of report: in round 2
    // there must be exactly 2 losses and 2 returns, so a repeated report breaks the equality.
    for (int outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage));
        broker.stop();
        ASSERT_TRUE(PumpedUntil(queue, [&] { return reports.count(error::kLost) == outage; }));
        // The control goes on failing while the rounds of attempts fail in the background.
        for (int call = 0; call < 5; ++call) {
            EXPECT_EQ(ErrorOf([&] { access->ReadItem(kToPlc, 1); }), error::kConnection);
            // Pumping after each failed call gives a surplus report the chance to arrive before
            // the count below is checked.
            queue.pumpWithin(200ms);
        }
        EXPECT_EQ(reports.count(error::kLost), outage);
        const auto lost = reports.last(error::kLost);
        // rfind with position 0 matches only at the start of the text, so the wording up to the
        // bracket is fixed while the reason inside it may vary.
        EXPECT_EQ(lost.description.rfind(where + ": the connection to the broker is lost (", 0), 0u)
            << lost.description;
        EXPECT_EQ(lost.source, kSource);
        EXPECT_EQ(lost.procedure, "Connection");
        link = factory.link();
        EXPECT_FALSE(link.up);
        EXPECT_NE(link.failingSince, 0);
        // Equality is allowed, since the failure that began the outage may also be the latest one.
        EXPECT_GE(link.lastFailure, link.failingSince);
        EXPECT_TRUE(Has(link.lastError, where)) << link.lastError;

        broker.start();
        ASSERT_TRUE(PumpedUntil(queue, [&] { return reports.count(error::kBack) == outage; }));
        EXPECT_EQ(reports.last(error::kBack).description,
                  where + ": the connection to the broker stands again");
        link = factory.link();
        EXPECT_TRUE(link.up);
        // The return clears failingSince but not the time of the last failure, which the next line
        // compares with the newer success.
        EXPECT_EQ(link.failingSince, 0);
        EXPECT_GE(link.lastSuccess, link.lastFailure);
    }
    queue.pumpWithin(300ms);
    // Two outages with one loss and one return each make 4; a late duplicate or a report of
    // another kind would raise the total.
    EXPECT_EQ(reports.entries.size(), 4u);
    for (const auto& r : reports.entries) EXPECT_EQ(r.thread, std::this_thread::get_id());
}

TEST(LinkReports, ABrokerThatNeverAnsweredIsReportedOnceAsNoConnection) {
    Broker broker;
    const MqttSettings settings = broker.settings();
    broker.stop();
    PumpQueue queue;
    ReportLog reports;
    MqttServerFactory factory(settings, queue, &queue);
    factory.setReports(&reports);
    auto access = factory.CreateDataAccess();
    // Each attempt fails and is pumped, yet the three together may leave only one report.
    for (int call = 0; call < 3; ++call) {
        EXPECT_NE(ErrorOf([&] { access->Connect(); }), 0);
        queue.pump();
    }
    EXPECT_EQ(reports.count(error::kLost), 1);
    // The number is the same as for a lost connection; only the text tells that none had stood
    // before.
    EXPECT_TRUE(Has(reports.last(error::kLost).description, ": no connection to the broker ("));
    broker.start();
    access->Connect();
    ASSERT_TRUE(PumpedUntil(queue, [&] { return reports.count(error::kBack) == 1; }));
    // This fragment also matches the longer "stands again", so the test accepts either wording.
    EXPECT_TRUE(Has(reports.last(error::kBack).description, "the connection to the broker stands"));
}

TEST(LinkReports, EveryControlOnASharedConnectionGetsItsReports) {
    Broker broker;
    ConnectionPool pool;
    // Each control has its host queue; the connection receives on a thread of its own.
    PumpQueue first, second;
    ReportLog firstReports, secondReports;
    auto a = pool.factory(broker.settings(), first);
    auto b = pool.factory(broker.settings(), second);
    ASSERT_TRUE(a->sharesConnectionWith(*b));
    a->setReports(&firstReports);
    b->setReports(&secondReports);
    auto access = a->CreateDataAccess();
    auto other = b->CreateDataAccess();
    // Only the first control connects; the second must get the reports through the shared
    // connection alone.
    access->Connect();
    broker.stop();
    const auto both = [&](std::int32_t number) {
        return Eventually([&] {
            first.pump();
            second.pump();
            // Both counts must be exactly 1 in the same try, so a control that got a duplicate
            // could not satisfy this.
            return firstReports.count(number) == 1 && secondReports.count(number) == 1;
        });
    };
    EXPECT_TRUE(both(error::kLost));
    broker.start();
    EXPECT_TRUE(both(error::kBack));
    EXPECT_EQ(a->link().up, b->link().up);
    // A released control hears no more.
    b.reset();
    other.reset();
    broker.stop();
    EXPECT_TRUE(Eventually([&] {
        first.pump();
        // The released control's queue is still pumped, so a report wrongly posted there would
        // reach its log and show in the count below.
        second.pump();
        return firstReports.count(error::kLost) == 2;
    }));
    EXPECT_EQ(secondReports.count(error::kLost), 1);
}

}  // namespace
}  // namespace ravonel::mqtt
