// An event loop over poll(2): work handed over from any thread, socket watches and
// periodic timers, for a host that has no event loop of its own to drive its broker
// connections. Its owner runs it: waitUntil() sleeps until there is something to do,
// take() hands over what to run, in order. StandaloneLoop runs one on a thread of its own.
#pragma once

#include <poll.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "MqttServer.h"

namespace ravonel::mqtt {

class PollLoop : public EventQueue, public Reactor {
  public:
    using Clock = std::chrono::steady_clock;
    // A timer due this soon runs with those due now, in the same wake-up.
    static constexpr std::chrono::milliseconds kTimerSlack{2};

    // Work to run, with the moment it was handed over (or its socket seen ready, or its
    // timer due).
    struct Event {
        Clock::time_point posted;
        std::function<void()> work;
    };

    PollLoop();
    ~PollLoop() override;
    PollLoop(const PollLoop&) = delete;
    PollLoop& operator=(const PollLoop&) = delete;

    // From any thread.
    void post(std::function<void()> work) override;
    // From any thread: ends the wait at once.
    void wake();

    // On the owner's thread.
    std::unique_ptr<Watch> watch(int fd, std::function<void(bool)> ready) override;
    std::unique_ptr<Watch> every(std::chrono::milliseconds period,
                                 std::function<void()> due) override;

    // Waits until work is queued, a watched socket is ready, a timer is due, wake() is
    // called or `until` has come.
    void waitUntil(Clock::time_point until);

    // How much work is queued.
    std::size_t queued() const;

    // The work queued, then the callbacks of the sockets that are ready and of the timers
    // that are due, in the order to run them. The sockets are polled unless a poll since
    // the last take() showed them, or one was made less than `fresh` ago: a host that
    // takes often (a yield per control) then pays one poll per `fresh`, and a socket
    // that became ready since waits at most that long.
    std::deque<Event> take(Clock::duration fresh = Clock::duration::zero());

  private:
    // A watched socket or a timer; `alive` ends with its handle.
    struct Entry {
        int fd = -1;  // a timer when negative
        bool write = false;
        short revents = 0;
        std::function<void(bool)> ready;
        std::chrono::milliseconds period{0};
        Clock::time_point due{};
        std::function<void()> tick;
        bool alive = true;
    };
    class Handle;

    // Polls the wake-up and the watched sockets and keeps what they showed for take().
    void poll(int timeoutMs);

    mutable std::mutex mutex_;
    std::deque<Event> events_;
    int wake_;
    // On the owner's thread only.
    std::vector<std::shared_ptr<Entry>> entries_;
    std::vector<pollfd> fds_;
    bool polled_ = false;  // what the last poll showed is still to be taken
    Clock::time_point seen_{};
};

}  // namespace ravonel::mqtt
