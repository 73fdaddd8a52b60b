/*
 * Connects to one of the configured brokers, keeps that connection running and retries after a
 * failure. A round takes the plan's brokers in turn: startRound() leads through tryNext() to
 * attempt(), and a failure goes through attemptFailed() back to tryNext() until the order is used
 * up and roundFailed() sets the next round's timer. A granted login arrives through answered() and
 * ends the round in standing(). The client is run by step(), called from the reactor's watches or
 * from runOnce(). While attemptEnds_ is set an attempt is under way, and state_.phase tells
 * whether a connection stands.
 */
#include "BrokerLink.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <utility>

#include "MqttError.h"
#include "outside/Error.h"

namespace ravonel::mqtt {

namespace {

using std::chrono::milliseconds;

// Only these results end a standing connection in called(); after another error it is kept.
bool Gone(int rc) {
    return rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO;
}

// Rounds up, so that a wait does not end just before its moment: 0.4 ms left gives 1 ms, where 0
// would make poll() return at once, again and again. A moment already past gives 0, because poll()
// takes a negative timeout as no limit.
milliseconds Until(Clock::time_point when) {
    const auto left = std::chrono::ceil<milliseconds>(when - Clock::now());
    return std::max(left, milliseconds(0));
}

// What was read is acknowledged at once when the client has nothing to send back (an
// answer to a subscription or a publication, a ping's answer), rather than after the
// kernel's delayed acknowledgement (~40 ms). A broker that holds small packets back while
// one it sent is unacknowledged (Nagle's algorithm, Mosquitto's default) would hold the
// next packet that long: the retained value behind the answer to a subscription, a record
// behind the answer to a publication. A packet with an answer (a QoS 1 delivery) is
// acknowledged with the answer.
void AcknowledgeUnanswered(mosquitto* m) {
    const int fd = mosquitto_socket(m);
    if (fd < 0 || mosquitto_want_write(m)) return;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);  // a hint: a failure is harmless
}

}  // namespace

void Fail(std::int32_t number, const std::string& description) {
    throw Error(number, description, kSource);
}

std::string Name(const BrokerAddress& b) {
    // A colon in the host means an IPv6 address, bracketed to set it apart from the port: "::1"
    // with port 1883 gives "broker [::1]:1883".
    const bool v6 = b.host.find(':') != std::string::npos;
    return "broker " + (v6 ? "[" + b.host + "]" : b.host) + ":" + std::to_string(b.port);
}

BrokerLink::BrokerLink(const MqttSettings& settings, std::string willTopic, std::string willPayload,
                       Reactor& loop, LinkHooks hooks, const ClientCallbacks& callbacks,
                       void* owner)
    : settings_(settings),
      loop_(loop),
      hooks_(std::move(hooks)),
      callbacks_(callbacks),
      owner_(owner),
      session_(settings, std::move(willTopic), std::move(willPayload)),
      plan_(settings.brokers()) {}

void BrokerLink::require() const {
    if (state_.phase == Phase::Connected) return;
    if (state_.phase == Phase::Lost) failLost();
    if (state_.phase == Phase::Connecting)
        Fail(error::kConnection, where() + ": not connected; a connection is being made");
    Fail(error::kConnection, where() + ": not connected");
}

void BrokerLink::failLost() const {
    Fail(error::kConnection, where() + ": the connection is lost (" + state_.lostReason +
                                 "); it is being made again in the background");
}

void BrokerLink::roundNow() {
    if (connected() || round_) return;
    watches_.nextRound.reset();
    startRound();
}

void BrokerLink::called(int rc) {
    if (rc != MOSQ_ERR_SUCCESS && Gone(rc)) {
        lose(ResultText(rc));
        return;
    }
    if (connected() && watches_.socket) watches_.socket->wantWrite(mosquitto_want_write(client()));
}

// Does nothing unless a connection stands, so one loss may be told twice: the disconnect callback
// can call this inside a library call whose error then makes step() call it again. The first
// reason is kept and the epoch moves once.
void BrokerLink::lose(const std::string& reason) {
    if (state_.phase != Phase::Connected) return;
    state_.phase = Phase::Lost;
    ++state_.epoch;
    state_.lostReason = reason;
    try {
        reports_.failed(error::kConnection, error::kLost, where(), reason);
    } catch (...) {
        // The loss stands even when it cannot be reported.
    }
    hooks_.lost();
    plan_.lost();
    watches_.socket.reset();
    watches_.housekeeping.reset();
    scheduleRound();
}

void BrokerLink::close() {
    round_.reset();
    attemptEnds_.reset();
    if (connected() && client() != nullptr) {
        mosquitto_disconnect(client());
        // The client only queued its goodbye: send it now.
        mosquitto_loop_write(client(), 1);
    }
    watches_ = Watches{};
}

// A refusal is only noted here, inside the library's call. step() acts on it after that call
// returns, because trying the next broker destroys this client.
void BrokerLink::answered(int rc) {
    if (!attemptEnds_) return;
    if (rc != 0) {
        session_.loginAnswered(rc);
        return;
    }
    standing();
}

// Zero is the answer to a disconnect the link asked for. During an attempt lose() ignores the
// call, and step() judges the attempt by the library's result.
void BrokerLink::closed(int rc) {
    if (rc != 0) lose("the broker closed the connection");
}

void BrokerLink::logged(int level, const char* text) {
    if (attemptEnds_) session_.logged(level, text);
}

bool BrokerLink::runOnce(Clock::time_point deadline) {
    mosquitto* m = client();
    if (m == nullptr || !(connected() || attemptEnds_)) return false;
    pollfd watched{mosquitto_socket(m), POLLIN, 0};
    if (watched.fd < 0) {
        if (attemptEnds_)
            attemptFailed(AttemptFailure{error::kConnection, "the connection has no socket"});
        else
            lose("the connection has no socket");
        return true;
    }
    auto until = std::min(deadline, Clock::now() + kHousekeeping);
    // The shortest limit wins: with 5 s to the caller's deadline and 300 ms to the attempt's end,
    // poll() waits at most 300 ms, not the housekeeping second.
    if (attemptEnds_) until = std::min(until, *attemptEnds_);
    if (mosquitto_want_write(m)) watched.events |= POLLOUT;
    const int n = ::poll(&watched, 1, static_cast<int>(Until(until).count()));
    // A hang-up or socket error counts as readable, so that the library's read meets it and
    // returns the reason.
    const bool readable = n > 0 && (watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    const bool writable = n > 0 && (watched.revents & POLLOUT) != 0;
    step(readable, writable, true);
    return true;
}

void BrokerLink::step(bool read, bool write, bool housekeeping) {
    mosquitto* m = client();
    if (m == nullptr) return;
    const bool attempting = attemptEnds_.has_value();
    int rc = MOSQ_ERR_SUCCESS;
    // With all three flags false, as from the deadline timer, the library is not run and only the
    // checks below are made.
    if (attempting && (read || write || housekeeping)) {
        // The library's own loop without a wait: it completes a pending connect and the
        // TLS handshake as well.
        rc = mosquitto_loop(m, 0, 1);
    } else if (!attempting) {
        if (read) rc = readAll(m);
        if (rc == MOSQ_ERR_SUCCESS && write) rc = mosquitto_loop_write(m, 1);
        if (rc == MOSQ_ERR_SUCCESS && housekeeping) rc = mosquitto_loop_misc(m);
    }
    // Taken straight after the library's call, since the text may come from errno, which later
    // calls can change.
    std::string text = rc != MOSQ_ERR_SUCCESS ? ResultText(rc) : std::string();
    // Tests attemptEnds_ again instead of `attempting`: the login may have been granted inside the
    // call above, and an error is then the loss of a standing connection. Each failure returns at
    // once, because attemptFailed() may already have destroyed the client that `m` points to.
    if (attemptEnds_) {
        if (auto refused = session_.refusal()) return attemptFailed(std::move(*refused));
        if (rc != MOSQ_ERR_SUCCESS) {
            if (rc == MOSQ_ERR_CONN_LOST) text = session_.closedWithoutAnswer();
            return attemptFailed(session_.failed(std::move(text)));
        }
        if (Clock::now() >= *attemptEnds_)
            return attemptFailed(AttemptFailure{
                error::kTimeout,
                "no answer within " + std::to_string(settings_.connectTimeoutSeconds) + " s"});
    } else if (rc != MOSQ_ERR_SUCCESS) {
        lose(text);
        return;
    }
    if (watches_.socket) watches_.socket->wantWrite(mosquitto_want_write(m));
}

int BrokerLink::readAll(mosquitto* m) {
    // The library reads about one packet a call: what has come is read in one go, so that
    // a burst is raised once and acknowledged at once (a broker drops what a slow
    // subscriber leaves queued).
    int rc = MOSQ_ERR_SUCCESS;
    // Of 300 waiting packets, about 256 are read now and the rest are left to a later call, so one
    // busy connection cannot hold the thread.
    for (int i = 0; i < kReadsAtOnce && rc == MOSQ_ERR_SUCCESS; ++i) {
        rc = mosquitto_loop_read(m, 1);
        int waiting = 0;
        const int fd = mosquitto_socket(m);
        if (fd < 0 || ::ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) break;
    }
    if (rc == MOSQ_ERR_SUCCESS) AcknowledgeUnanswered(m);
    return rc;
}

void BrokerLink::startRound() {
    round_ = Round{};
    round_->order = plan_.startRound();
    tryNext();
}

void BrokerLink::tryNext() {
    if (!round_) return;
    if (round_->next < round_->order.size()) {
        // `next` moves on before the attempt, because an attempt that fails at once comes back
        // here through attemptFailed(). This nesting is no deeper than the number of brokers in
        // the order.
        attempt(round_->order[round_->next++]);
        return;
    }
    roundFailed();
}

void BrokerLink::attempt(std::size_t index) {
    plan_.trying(index);
    // Only an idle link becomes Connecting. After a loss or a failed round the phase stays Lost
    // during new attempts, so require() goes on giving the reason.
    if (state_.phase == Phase::Idle) state_.phase = Phase::Connecting;
    const BrokerAddress& broker = plan_.brokers()[index];
    session_.beginAttempt(broker);
    hooks_.attemptBegins();
    attemptEnds_ =
        Clock::now() + std::chrono::seconds(std::max(settings_.connectTimeoutSeconds, 0));
    std::optional<AttemptFailure> failure = session_.create(owner_, callbacks_);
    if (!failure)
        if (auto text = session_.connect(broker, kKeepAliveSeconds))
            failure = session_.failed(std::move(*text));
    if (!failure && mosquitto_socket(client()) < 0)
        failure = AttemptFailure{error::kConnection, "the connection has no socket"};
    if (failure) return attemptFailed(std::move(*failure));
    watchClient();
}

void BrokerLink::watchClient() {
    const auto seconds = std::chrono::seconds(std::max(settings_.connectTimeoutSeconds, 0));
    watches_.socket = loop_.watch(mosquitto_socket(client()), [this](bool writable) {
        step(!writable, writable, false);
        hooks_.stepped();
    });
    watches_.housekeeping = loop_.every(kHousekeeping, [this] { housekeep(); });
    // Armed after attemptEnds_ was set and with the same length, so a full period ends no earlier
    // than the attempt's deadline.
    watches_.deadline = loop_.every(seconds, [this] { step(false, false, false); });
    watches_.socket->wantWrite(mosquitto_want_write(client()));
}

void BrokerLink::attemptFailed(AttemptFailure failure) {
    attemptEnds_.reset();
    watches_.socket.reset();
    watches_.housekeeping.reset();
    watches_.deadline.reset();
    if (failure.reason != kEnding) {
        // A refused login or handshake is the link's failure under its report's number.
        const std::int32_t number =
            failure.report == error::kLost ? failure.number : failure.report;
        reports_.failed(number, failure.report, where(), failure.reason);
    }
    if (!round_) return;
    Round& r = *round_;
    // One refusal marks the whole round refused, while silent survives only if every attempt timed
    // out. A refusal and a timeout give kRefused, two timeouts give kTimeout, and a timeout with
    // an unreachable broker gives kConnection.
    r.refused = r.refused || failure.number == error::kRefused;
    r.silent = r.silent && failure.number == error::kTimeout;
    if (!r.reasons.empty()) r.reasons += "; ";
    // where() still names the broker that failed; tryNext() moves the plan to the next one, so the
    // text is built first.
    r.reasons += (plan_.brokers().size() > 1 ? where() + ": " : "") + failure.reason;
    tryNext();
}

void BrokerLink::roundFailed() {
    const Round r = std::move(*round_);
    round_.reset();
    ++state_.roundsDone;
    state_.lastRound.reason =
        plan_.brokers().size() > 1 ? "no broker answers: " + r.reasons : r.reasons;
    state_.lastRound.number = r.refused  ? error::kRefused
                              : r.silent ? error::kTimeout
                                         : error::kConnection;
    if (state_.phase != Phase::Connected) {
        state_.phase = Phase::Lost;
        state_.lostReason = state_.lastRound.reason;
    }
    // The plan must learn of the failure before scheduleRound() asks it for the time of the next
    // round.
    plan_.roundFailed();
    scheduleRound();
}

void BrokerLink::standing() {
    state_.phase = Phase::Connected;
    ++state_.epoch;
    ++state_.roundsDone;
    round_.reset();
    attemptEnds_.reset();
    // Only the deadline goes: the socket watch made for the attempt goes on serving the standing
    // connection.
    watches_.deadline.reset();
    plan_.connected();
    reports_.succeeded(where());
    housekeepOnTheSecond();
    hooks_.connected(client());
}

void BrokerLink::housekeepOnTheSecond() {
    const auto into =
        std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()) % kHousekeeping;
    // At 12.300 s on the clock, `into` is 300 ms, so the first run comes after 700 ms, at 13.000
    // s, and then a timer of whole seconds takes over.
    watches_.housekeeping = loop_.every(kHousekeeping - into, [this] {
        watches_.housekeeping = loop_.every(kHousekeeping, [this] { housekeep(); });
        housekeep();
    });
}

void BrokerLink::housekeep() {
    step(false, false, true);
    hooks_.stepped();
}

void BrokerLink::scheduleRound() {
    watches_.nextRound = loop_.every(Until(plan_.nextRound()), [this] {
        // Dropping the repeating timer on its first firing makes it a single wait; a further
        // failed round sets a new one.
        watches_.nextRound.reset();
        if (!connected() && !round_) startRound();
    });
}

}  // namespace ravonel::mqtt
