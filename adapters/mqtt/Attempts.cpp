// The connecting thread: the rounds of attempts over the brokers, and the client it runs
// while no host's loop drives the standing connection.
#include <mosquitto.h>

#include <utility>

#include "Connection.h"

namespace ravonel::mqtt {

// Holds mutex_ throughout except during waits, network calls and whole rounds. Each branch ends in
// continue, so state that changed while the lock was free is examined again from the top.
void Connection::run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (phase_ == Phase::Connected && loop_ != nullptr) {
            // The host drives the standing connection.
            cv_.wait(lock, [&] { return stop_ || phase_ != Phase::Connected; });
            continue;
        }
        // No round may start while adopted_ is set, because an attempt replaces the client the
        // host still uses. settleAsked_ limits this to one post per loss, and the weak pointer
        // keeps a queued post from prolonging the connection's life.
        if (adopted_) {
            // The host still holds the lost client: it lets go from its loop.
            if (!settleAsked_) {
                settleAsked_ = true;
                const std::weak_ptr<Connection> self = weak_from_this();
                loop_->post([self] {
                    if (const auto c = self.lock()) c->settle();
                });
            }
            cv_.wait(lock, [&] { return stop_ || !adopted_; });
            continue;
        }
        settleAsked_ = false;
        if (phase_ == Phase::Connected) {
            mosquitto* m = session_.client();  // replaced on this thread only
            // The loop call can block for kLoopWaitMs, so other threads get mutex_ meanwhile.
            lock.unlock();
            const int rc = mosquitto_loop(m, kLoopWaitMs, 1);
            std::string reason;
            if (rc != MOSQ_ERR_SUCCESS) reason = ResultText(rc);
            trimAfterDrop();
            lock.lock();
            // An error that arrives while stopping is not recorded as a loss.
            if (rc != MOSQ_ERR_SUCCESS && !stop_) lose(reason);
            continue;
        }
        if (!attemptNow_ && !plan_.due()) {
            cv_.wait_until(lock, plan_.nextRound(), [&] { return stop_ || attemptNow_; });
            continue;
        }
        attemptNow_ = false;
        lock.unlock();
        std::optional<Failure> failure;
        try {
            failure = round();
        } catch (const std::exception& e) {
            // An exception counts as a failed round, so the thread survives and the plan still
            // schedules the next one.
            failure = Failure{error::kConnection, std::string("no attempt: ") + e.what()};
        }
        lock.lock();
        ++roundsDone_;
        // Cleared a second time: a request made during the round is answered by that round and
        // does not start another at once.
        attemptNow_ = false;
        if (failure) {
            roundError_ = failure->number;
            roundReason_ = failure->reason;
            if (phase_ != Phase::Connected) {
                phase_ = Phase::Lost;
                lostReason_ = failure->reason;
            }
            plan_.roundFailed();
        } else if (loop_ != nullptr && phase_ == Phase::Connected) {
            // This thread is done with the client: the host takes it over.
            handedOver_ = true;
            const std::weak_ptr<Connection> self = weak_from_this();
            loop_->post([self] {
                if (const auto c = self.lock()) c->adoptNow();
            });
        }
        cv_.notify_all();
    }
}

// Tries the brokers in the plan's order and returns nothing at the first success. Otherwise the
// reasons are joined, as in "no broker answers: A: x; B: y".
std::optional<Connection::Failure> Connection::round() {
    std::vector<std::size_t> order;
    {
        std::lock_guard lock(mutex_);
        order = plan_.startRound();
    }
    const std::vector<BrokerAddress>& brokers = plan_.brokers();  // never changes
    Failure all;
    bool refused = false;
    bool silent = true;
    for (const std::size_t index : order) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) return Failure{error::kConnection, kEnding};
            plan_.trying(index);
        }
        const auto failure = attempt(brokers[index]);
        if (!failure) return std::nullopt;
        refused = refused || failure->number == error::kRefused;
        silent = silent && failure->number == error::kTimeout;
        if (!all.reason.empty()) all.reason += "; ";
        all.reason += (brokers.size() > 1 ? Name(brokers[index]) + ": " : "") + failure->reason;
    }
    if (brokers.size() > 1) all.reason = "no broker answers: " + all.reason;
    // One refusal outweighs everything else, and a timeout is reported only if every broker timed
    // out: timeout plus refusal gives kRefused, timeout plus another error gives kConnection.
    all.number = refused ? error::kRefused : silent ? error::kTimeout : error::kConnection;
    return all;
}

std::optional<Connection::Failure> Connection::attempt(const BrokerAddress& broker) {
    std::optional<Failure> failure;
    {
        // handleMutex_ is taken before mutex_ and held while the client is replaced and connected;
        // keep this order, since the reverse elsewhere could deadlock.
        std::lock_guard handleLock(handleMutex_);
        {
            std::lock_guard lock(mutex_);
            // Only Idle becomes Connecting; after a loss the phase stays Lost during the retries.
            phase_ = phase_ == Phase::Idle ? Phase::Connecting : phase_;
            session_.beginAttempt(broker);
            topics_.attemptBegins();
            connecting_ = true;
            handedOver_ = false;
        }
        failure = session_.create(this, kCallbacks);
        if (!failure)
            if (auto text = session_.connect(broker, kKeepAliveSeconds)) {
                std::lock_guard lock(mutex_);
                failure = session_.failed(std::move(*text));
            }
    }
    mosquitto* m = session_.client();  // replaced on this thread only
    const auto deadline = DeadlineAfter(settings_.connectTimeoutSeconds);
    while (!failure) {
        {
            std::lock_guard lock(mutex_);
            // Connected alone is not enough: while connecting_ is still set, the loop goes on
            // driving the client until the deadline.
            if (phase_ == Phase::Connected && !connecting_) return std::nullopt;
            if (auto refused = session_.refusal())
                failure = std::move(refused);
            else if (stop_)
                failure = Failure{error::kConnection, kEnding};
        }
        if (failure) break;
        if (Clock::now() >= deadline) {
            failure = Failure{
                error::kTimeout,
                "no answer within " + std::to_string(settings_.connectTimeoutSeconds) + " s"};
            break;
        }
        const int rc = mosquitto_loop(m, kLoopWaitMs, 1);
        trimAfterDrop();
        if (rc != MOSQ_ERR_SUCCESS) {
            std::string text = ResultText(rc);
            if (rc == MOSQ_ERR_CONN_LOST) text = session_.closedWithoutAnswer();
            std::lock_guard lock(mutex_);
            failure = session_.failed(std::move(text));
        }
    }
    std::lock_guard lock(mutex_);
    connecting_ = false;
    // The attempt can fail after the phase became Connected but before connecting_ was cleared;
    // the phase must then go back to Lost.
    if (phase_ == Phase::Connected) lose(failure->reason);
    // Ending on request is not a link failure, so nothing is reported for it.
    if (failure->reason != kEnding) {
        // A refused login or handshake is the link's failure under its report's number.
        const std::int32_t number =
            failure->report == error::kLost ? failure->number : failure->report;
        link_.failed(number, failure->report, Name(broker), failure->reason);
    }
    return failure;
}

void Connection::giveUp(const std::string& reason) {
    lose(reason);
}

// Takes no lock itself; run and attempt call it with mutex_ held. A second call for the same loss
// returns at once, so epoch_ rises once per loss.
void Connection::lose(const std::string& reason) {
    if (phase_ != Phase::Connected) return;
    phase_ = Phase::Lost;
    ++epoch_;
    // Storing the reason or reporting it may throw; the topics, the plan and the waiting threads
    // must learn of the loss even then.
    try {
        lostReason_ = reason;
        link_.failed(error::kConnection, error::kLost, where(), reason);
    } catch (...) {
    }
    topics_.lost();
    plan_.lost();
    cv_.notify_all();
}

}  // namespace ravonel::mqtt
