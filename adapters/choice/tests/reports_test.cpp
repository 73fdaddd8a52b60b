// The data server's reports reach the host through the chosen components: the host sets
// its report path once, and a broker that cannot be reached is one report on the host's
// queue and the server link's failure.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include "Choice.h"
#include "MqttError.h"
#include "support/Fakes.h"

using namespace ravonel;
using namespace ravonel::choice;

namespace {

constexpr const char* kIni = "/panel/Ravonel.ini";

// A loopback port nobody listens on.
int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The host's queue: work posted from any thread, run when the test says.
struct Queue : mqtt::EventQueue {
    void post(std::function<void()> work) override {
        std::lock_guard lock(mutex);
        work_.push_back(std::move(work));
    }
    void run() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lock(mutex);
            now.swap(work_);
        }
        for (auto& w : now) w();
    }
    std::mutex mutex;
    std::deque<std::function<void()>> work_;
};

struct Log : adapters::ComponentReports {
    void report(std::int32_t number, const std::string& description, const std::string& source,
                const std::string&) override {
        lines.push_back(std::to_string(number) + " " + source + " " + description);
    }
    std::vector<std::string> lines;
};

}  // namespace

TEST(ChoiceReports, TheDataServersReportsReachTheHostsReportPath) {
    test::World world;
    const int port = ClosedPort();
    world.system.files[kIni] =
        "[DataServer]\nKind=mqtt\nHost=127.0.0.1\nPort=" + std::to_string(port) +
        "\nClientId=panel1\nTopicPrefix=plant\nConnectTimeout=2\n[Plc]\nKind=sim\n";
    Queue queue;
    Log log;
    ChosenComponents components(world.system, kIni, world.components, queue);
    components.setReports(&log);
    EXPECT_FALSE(components.serverLink().simulated);
    EXPECT_TRUE(components.plcLink().simulated);
    auto access = components.CreateDataAccess();
    for (int call = 0; call < 3; ++call) EXPECT_ANY_THROW(access->Connect());
    // Nothing is reported on another thread: the reports wait in the host's queue.
    EXPECT_TRUE(log.lines.empty());
    queue.run();
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("476 MqttServer broker 127.0.0.1:" + std::to_string(port) +
                                     ": no connection to the broker (",
                                 0),
              0u)
        << log.lines[0];
    const auto link = components.serverLink();
    EXPECT_FALSE(link.up);
    EXPECT_EQ(link.lastErrorNumber, mqtt::error::kConnection);
    EXPECT_NE(link.failingSince, 0);
}
