// The reconnection plan as a table: a clock and a draw of the test's own, the events of a
// connection (lost, a round failed, connected) and when the next round is due after each,
// and the order in which a round tries the brokers.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ReconnectPlan.h"

namespace ravonel::mqtt {
namespace {

using namespace std::chrono_literals;
using Clock = ReconnectPlan::Clock;
using std::chrono::milliseconds;

std::vector<BrokerAddress> Brokers(int n) {
    std::vector<BrokerAddress> list;
    for (int i = 0; i < n; ++i) list.push_back({"b" + std::to_string(i), 1883});
    return list;
}

// A plan on a clock that stands still unless the test moves it, with a fixed draw.
struct Fixture {
    explicit Fixture(double d, int brokers = 1)
        : plan(
              Brokers(brokers), [this] { return now; }, [this] { return draw; }),
          draw(d) {}
    milliseconds wait() const {
        return std::chrono::duration_cast<milliseconds>(plan.nextRound() - now);
    }
    Clock::time_point now = Clock::time_point{} + 1h;
    ReconnectPlan plan;
    double draw;
};

enum class Event { Lost, RoundFailed, Connected };

TEST(ReconnectPlan, WaitsFromHalfASecondDoublingToTenSecondsInTheUpperHalf) {
    struct Step {
        Event event;
        milliseconds low, high;  // the wait after it, for draws 0 and 1
    };
    const Step steps[] = {
        {Event::Lost, 250ms, 500ms},           {Event::RoundFailed, 500ms, 1000ms},
        {Event::RoundFailed, 1000ms, 2000ms},  {Event::RoundFailed, 2000ms, 4000ms},
        {Event::RoundFailed, 4000ms, 8000ms},  {Event::RoundFailed, 5000ms, 10000ms},
        {Event::RoundFailed, 5000ms, 10000ms}, {Event::Connected, 5000ms, 10000ms},
        {Event::Lost, 250ms, 500ms},           {Event::RoundFailed, 500ms, 1000ms},
    };
    for (const double draw : {0.0, 0.25, 1.0}) {
        Fixture f(draw);
        int n = 0;
        for (const Step& s : steps) {
            SCOPED_TRACE("draw " + std::to_string(draw) + ", step " + std::to_string(n++));
            f.plan.startRound();
            if (s.event == Event::Lost) f.plan.lost();
            if (s.event == Event::RoundFailed) f.plan.roundFailed();
            if (s.event == Event::Connected) {
                f.plan.connected();
                continue;  // connected, the plan has no round due to change
            }
            const auto expected = milliseconds(static_cast<milliseconds::rep>(
                static_cast<double>(s.low.count()) +
                static_cast<double>((s.high - s.low).count()) * draw));
            EXPECT_EQ(f.wait(), expected);
            EXPECT_FALSE(f.plan.due());
            f.now += f.wait() - 1ms;
            EXPECT_FALSE(f.plan.due());
            f.now += 1ms;
            EXPECT_TRUE(f.plan.due());
        }
    }
}

TEST(ReconnectPlan, FirstRoundIsDueAtOnceAndADrawOutOfRangeStaysInTheUpperHalf) {
    Fixture f(0.0);
    EXPECT_TRUE(f.plan.due());
    for (const double draw : {-1.0, 2.0, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(draw);
        f.draw = draw;
        f.plan.lost();
        EXPECT_GE(f.wait(), 250ms);
        EXPECT_LE(f.wait(), 500ms);
    }
}

TEST(ReconnectPlan, ARoundTriesTheBrokersInTurnFromTheCurrentOne) {
    struct Case {
        int brokers;
        std::size_t connectedOn;  // the broker tried, and connected, before the round
        std::vector<std::size_t> round;
    };
    const Case cases[] = {
        {1, 0, {0}}, {3, 0, {0, 1, 2}}, {3, 1, {1, 2, 0}}, {3, 2, {2, 0, 1}}, {4, 3, {3, 0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.brokers) + " brokers, on " + std::to_string(c.connectedOn));
        Fixture f(0.5, c.brokers);
        f.plan.startRound();
        f.plan.trying(c.connectedOn);
        f.plan.connected();
        f.plan.lost();
        EXPECT_EQ(f.plan.currentIndex(), c.connectedOn);
        const auto round = f.plan.startRound();
        EXPECT_EQ(round, c.round);
        // Tried in turn, every one failing: the next round starts where this one did.
        for (const std::size_t index : round) {
            f.plan.trying(index);
            EXPECT_EQ(f.plan.current(), f.plan.brokers()[index]);
        }
        f.plan.roundFailed();
        EXPECT_EQ(f.plan.currentIndex(), c.connectedOn);
        EXPECT_EQ(f.plan.startRound(), c.round);
    }
}

TEST(ReconnectPlan, NeedsABroker) {
    EXPECT_THROW(ReconnectPlan({}), std::invalid_argument);
}

}  // namespace
}  // namespace ravonel::mqtt
