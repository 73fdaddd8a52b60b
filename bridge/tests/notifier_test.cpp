// The notifications the bridge sends to the service manager, read from a socket of the
// test's own.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Service.h"

namespace {

namespace fs = std::filesystem;
using ravonel::bridge::Notifier;

class NotifierTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/ravonel-notify-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (dir_ / "notify").c_str());
        ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::setenv("NOTIFY_SOCKET", a.sun_path, 1);
    }
    void TearDown() override {
        ::unsetenv("NOTIFY_SOCKET");
        if (fd_ >= 0) ::close(fd_);
        fs::remove_all(dir_);
    }
    // The messages sent so far, in order.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) return out;
            out.emplace_back(buffer, static_cast<std::size_t>(n));
        }
    }

    fs::path dir_;
    int fd_ = -1;
};

TEST_F(NotifierTest, TheStatusStaysStoppingOnceTheBridgeStops) {
    Notifier n;
    ASSERT_TRUE(n.active());
    n.ready("2 machines");
    n.status("2 of 2 machines healthy");
    n.stopping();
    n.status("0 of 2 machines healthy");  // the controls ending: not sent
    n.ready("again");
    n.stopping();  // once
    n.watchdog();  // the watchdog goes on
    const std::vector<std::string> expected = {"READY=1\nSTATUS=2 machines",
                                               "STATUS=2 of 2 machines healthy",
                                               "STOPPING=1\nSTATUS=stopping", "WATCHDOG=1"};
    EXPECT_EQ(messages(), expected);
}

// A service starts with a soft limit of descriptors far below its hard one (1024 under
// systemd): the bridge raises it to the hard one.
TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max < 64) GTEST_SKIP() << "the hard limit is " << before.rlim_max;
    rlimit low = before;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const auto problem = ravonel::bridge::RaiseDescriptorLimit();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_FALSE(problem.has_value()) << *problem;
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    // Once raised, nothing is left to do.
    EXPECT_FALSE(ravonel::bridge::RaiseDescriptorLimit().has_value());
}

}  // namespace
