/*
 * Works out the order in which brokers are tried and how long to wait before the next round.
 * startRound() remembers where the round began, trying() moves the current broker along, and
 * roundFailed() puts it back, while connected() leaves it on the broker last tried. Both lost()
 * and roundFailed() set the due time through schedule(), which also steps the count behind the
 * growing wait.
 */
#include "ReconnectPlan.h"

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>

namespace ravonel::mqtt {

// With 3 failed rounds and a draw of 0.5 the step is 8 times kFirstReconnect, if that is under the
// cap, and the wait is 0.75 of it.
std::chrono::milliseconds ReconnectDelay(int failedRounds, double draw) {
    using std::chrono::milliseconds;
    milliseconds delay = kFirstReconnect;
    for (int i = 0; i < failedRounds && delay < kLongestReconnect; ++i) delay *= 2;
    delay = std::min(delay, kLongestReconnect);
    // Written as a negation so that a NaN draw also becomes 0.
    if (!(draw >= 0.0)) draw = 0.0;
    if (draw > 1.0) draw = 1.0;
    const double share = 0.5 + 0.5 * draw;
    return milliseconds(static_cast<milliseconds::rep>(static_cast<double>(delay.count()) * share));
}

ReconnectPlan::ReconnectPlan(std::vector<BrokerAddress> brokers, Now now, Draw draw)
    : brokers_(std::move(brokers)), now_(std::move(now)), draw_(std::move(draw)) {
    if (brokers_.empty()) throw std::invalid_argument("a reconnection plan needs a broker");
    if (!now_) now_ = [] { return Clock::now(); };
    if (!draw_) {
        // A small engine: the draw only spreads the waits of bridges that lost the same
        // broker, and a connection of its own per machine keeps one each.
        auto random = std::make_shared<std::minstd_rand>(std::random_device{}());
        draw_ = [random] { return std::uniform_real_distribution<double>(0.0, 1.0)(*random); };
    }
}

std::vector<std::size_t> ReconnectPlan::startRound() {
    roundStart_ = current_;
    std::vector<std::size_t> order;
    order.reserve(brokers_.size());
    for (std::size_t i = 0; i < brokers_.size(); ++i)
        order.push_back((current_ + i) % brokers_.size());
    return order;
}

void ReconnectPlan::trying(std::size_t index) {
    if (index < brokers_.size()) current_ = index;
}

void ReconnectPlan::roundFailed() {
    current_ = roundStart_;
    schedule();
}

void ReconnectPlan::connected() {
    failedRounds_ = 0;
}

void ReconnectPlan::lost() {
    failedRounds_ = 0;
    schedule();
}

void ReconnectPlan::schedule() {
    // The wait uses the count before it is raised, so the first one after a loss is not doubled.
    next_ = now_() + ReconnectDelay(failedRounds_, draw_());
    if (failedRounds_ < 1000) ++failedRounds_;
}

}  // namespace ravonel::mqtt
