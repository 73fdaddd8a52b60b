// The link of a broker connection: its client session, its reconnection plan, the rounds
// of attempts and the standing connection, all driven by the connection's reactor on the
// reactor's thread and never blocking it. An attempt connects without waiting (the
// library's non-blocking connect); the reactor watches its socket, its deadline and the
// wait before the next round. An operation that waits for the broker runs the client
// itself meanwhile, on the same thread (wait).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ClientSession.h"
#include "MqttServer.h"
#include "MqttSettings.h"
#include "ReconnectPlan.h"
#include "Reports.h"

namespace ravonel::mqtt {

using Clock = std::chrono::steady_clock;

inline constexpr int kKeepAliveSeconds = 10;
// How often the client's housekeeping (keep-alive) runs while it has a socket; a tenth of
// the keep-alive keeps its checks close to time.
inline constexpr std::chrono::milliseconds kHousekeeping{1000};
// The packets one read of the socket takes at most before the loop comes round again.
inline constexpr int kReadsAtOnce = 256;
// The reason of an attempt that ended because the connection itself ends: no failure of
// the link.
inline constexpr const char* kEnding = "the connection is ending";

// Raises the data server's error.
[[noreturn]] void Fail(std::int32_t number, const std::string& description);

// "broker HOST:PORT", as messages name a broker.
std::string Name(const BrokerAddress& b);

// What the link tells its owner, on the reactor's thread.
struct LinkHooks {
    // An attempt begins: no answer of an earlier client counts.
    std::function<void()> attemptBegins;
    // A connection stands (inside the client's callback): the owner subscribes again and
    // announces the bridge on `client`.
    std::function<void(mosquitto* client)> connected;
    // The standing connection is lost.
    std::function<void()> lost;
    // The reactor ran the client (a read, a write or its housekeeping): what arrived can
    // be raised now, the library's call being over.
    std::function<void()> stepped;
};

// How the link stands: a plain record.
struct LinkState {
    enum class Phase { Idle, Connecting, Connected, Lost };
    Phase phase = Phase::Idle;
    // Counts the connections made and lost: a call begun on one connection ends with it.
    std::uint64_t epoch = 0;
    std::string lostReason;
    // The rounds of attempts ended, and how the last one that failed ended.
    std::uint64_t roundsDone = 0;
    AttemptFailure lastRound;
};

class BrokerLink {
  public:
    using Phase = LinkState::Phase;

    // The client's callbacks go to `owner`; `loop` must outlive the link.
    BrokerLink(const MqttSettings& settings, std::string willTopic, std::string willPayload,
               Reactor& loop, LinkHooks hooks, const ClientCallbacks& callbacks, void* owner);
    BrokerLink(const BrokerLink&) = delete;
    BrokerLink& operator=(const BrokerLink&) = delete;

    const LinkState& state() const { return state_; }
    bool connected() const { return state_.phase == Phase::Connected; }
    // The client of the standing connection.
    mosquitto* client() const { return session_.client(); }
    // The broker the connection stands on, is being tried, or was connected last.
    const BrokerAddress& broker() const { return plan_.current(); }
    std::string where() const { return Name(plan_.current()); }
    LinkReports& reports() { return reports_; }
    const LinkReports& reports() const { return reports_; }

    // Raises unless the connection stands.
    void require() const;
    [[noreturn]] void failLost() const;

    // A round of attempts at once (bypassing the back-off), unless one is under way or
    // the connection stands.
    void roundNow();

    // One wait on the client's socket on this thread, up to the deadline and the next
    // housekeeping, then what it allows: for an operation that waits for the broker.
    // False when there is nothing to wait for (no connection stands and no attempt is
    // under way).
    bool runOnce(Clock::time_point deadline);

    // After a library call on the standing client: a call that found the connection gone
    // loses it; the write watch follows what the client has to send.
    void called(int rc);
    // Marks a standing connection lost; the first round of attempts follows within the
    // first back-off delay.
    void lose(const std::string& reason);
    // Ends the link: a standing connection says goodbye; no watch or timer is left.
    void close();

    // From the client's callbacks: the broker's answer to the login, the broker closing
    // the connection, a line of the library's log.
    void answered(int rc);
    void closed(int rc);
    void logged(int level, const char* text);

  private:
    // The round under way: its brokers in order, the next one to try, and what failed.
    struct Round {
        std::vector<std::size_t> order;
        std::size_t next = 0;
        std::string reasons;
        bool refused = false;
        bool silent = true;
    };
    // The reactor's watches of the client and its timers.
    struct Watches {
        std::unique_ptr<Reactor::Watch> socket;
        std::unique_ptr<Reactor::Watch> housekeeping;
        std::unique_ptr<Reactor::Watch> deadline;   // of the attempt under way
        std::unique_ptr<Reactor::Watch> nextRound;  // the back-off before the next round
    };

    // Runs the client once: a read and a write as its socket allows, the housekeeping when
    // asked; then an attempt under way is checked for its outcome and its deadline.
    void step(bool read, bool write, bool housekeeping);
    // Runs the client of an attempt under way once: its connect, its TLS handshake, its
    // login, whatever the number of its socket.
    int attemptStep(mosquitto* m, bool read, bool write);
    // Reads what the socket holds, up to kReadsAtOnce packets.
    int readAll(mosquitto* m);
    void startRound();
    void tryNext();
    void attempt(std::size_t index);
    void attemptFailed(AttemptFailure failure);
    void roundFailed();
    // The broker granted the login.
    void standing();
    // The keep-alive of a standing connection runs on the whole second of the steady
    // clock, so that a loop with many connections wakes once a second for all of them.
    void housekeepOnTheSecond();
    void housekeep();
    void watchClient();
    void scheduleRound();

    const MqttSettings& settings_;
    Reactor& loop_;
    const LinkHooks hooks_;
    const ClientCallbacks callbacks_;
    void* const owner_;
    ClientSession session_;
    ReconnectPlan plan_;
    LinkReports reports_;
    LinkState state_;
    std::optional<Round> round_;                    // while a round is under way
    std::optional<Clock::time_point> attemptEnds_;  // while an attempt is under way
    Watches watches_;
};

}  // namespace ravonel::mqtt
