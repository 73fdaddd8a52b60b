// The poll loop's take(): queued work and due timers every time; the sockets polled unless
// a poll less than `fresh` ago showed them, so a host that takes once per control pays one
// poll per `fresh`, and a socket that became ready since is seen by the next poll.
#include "PollLoop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>

namespace ravonel::mqtt {
namespace {

using std::chrono::hours;

// Runs what the loop handed over; counts the events.
int RunAll(std::deque<PollLoop::Event> events) {
    for (auto& e : events) e.work();
    return static_cast<int>(events.size());
}

TEST(PollLoop, ATakeWithinFreshOfTheLastPollRunsTheQueueButPollsNoSocket) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    PollLoop loop;
    int readable = 0;
    const auto watch = loop.watch(pair[0], [&](bool) {
        char c = 0;
        if (::read(pair[0], &c, 1) == 1) ++readable;
    });
    EXPECT_EQ(RunAll(loop.take()), 0);  // polls: nothing ready

    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    int posted = 0;
    loop.post([&] { ++posted; });
    // The last poll was a moment ago: the queued work runs, the socket waits.
    EXPECT_EQ(RunAll(loop.take(hours(1))), 1);
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(readable, 0);
    // Without the allowance the socket is polled, and seen.
    EXPECT_EQ(RunAll(loop.take()), 1);
    EXPECT_EQ(readable, 1);

    // A wait polls too: what it showed is taken, whatever the allowance.
    ASSERT_EQ(::write(pair[1], "y", 1), 1);
    loop.waitUntil(PollLoop::Clock::now() + std::chrono::seconds(5));
    EXPECT_EQ(RunAll(loop.take(hours(1))), 1);
    EXPECT_EQ(readable, 2);
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
}  // namespace ravonel::mqtt
