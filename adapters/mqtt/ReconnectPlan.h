// The reconnection plan of a broker connection: which broker to try next and when the
// next round of attempts is due. A pure schedule: the clock and the random draw are given,
// so that a test can run it as a table.
//
// A round tries the brokers in turn from the current one (the one connected last, or the
// first of the list). After a loss the first round is due within kFirstReconnect; each
// failed round doubles the wait up to kLongestReconnect, the wait drawn within the upper
// half of its step (ReconnectDelay).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "MqttServer.h"
#include "MqttSettings.h"

namespace ravonel::mqtt {

class ReconnectPlan {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    using Draw = std::function<double()>;  // 0 to 1

    // `brokers` must not be empty. Without `now` the steady clock, without `draw` a
    // random draw of its own.
    explicit ReconnectPlan(std::vector<BrokerAddress> brokers, Now now = {}, Draw draw = {});

    const std::vector<BrokerAddress>& brokers() const { return brokers_; }
    // The broker the connection stands on, is being tried, or was connected last.
    const BrokerAddress& current() const { return brokers_[current_]; }
    std::size_t currentIndex() const { return current_; }

    // A round begins: its brokers, by index, in the order they are tried.
    std::vector<std::size_t> startRound();
    // An attempt on the broker of that index begins.
    void trying(std::size_t index);
    // The round failed on every broker: the next one starts where it started, after the
    // next wait.
    void roundFailed();
    // The connection stands: the waits start over.
    void connected();
    // The standing connection is lost: the first round is due within kFirstReconnect.
    void lost();

    // When the next round is due; a round is due at once before any loss.
    Clock::time_point nextRound() const { return next_; }
    bool due() const { return now_() >= next_; }

  private:
    void schedule();

    std::vector<BrokerAddress> brokers_;
    Now now_;
    Draw draw_;
    std::size_t current_ = 0;
    std::size_t roundStart_ = 0;
    int failedRounds_ = 0;  // since the last connection or loss
    Clock::time_point next_{};
};

}  // namespace ravonel::mqtt
