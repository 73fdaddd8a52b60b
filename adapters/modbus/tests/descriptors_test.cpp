// The PLC access in a process with many descriptors open, as a bridge with many machines
// has: its connection's socket above 1023 (beyond what an fd_set holds) connects, reads
// and writes, and a refused connection there fails as anywhere else and leaves no
// descriptor behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "Child.h"
#include "ModbusPlc.h"
#include "ModbusServer.h"
#include "TagFile.h"
#include "outside/Error.h"
#include "support/ErrorOf.h"

using namespace ravonel;
using namespace ravonel::modbus;

namespace {

// The lowest descriptor the connection's socket may get.
constexpr int kFloor = 1100;

constexpr const char* kTags =
    "Ch1.M1_T_ravonel<.mM1_rv_datazs>     0x100 i2 40\n"
    "Ch1.M1_T_ravonel<.mM1_rv_datazsauf>  0x200 i2\n";

std::unique_ptr<ModbusPlc> Plc(int port) {
    ChannelSettings c;
    c.name = "Ch1";
    c.host = "127.0.0.1";
    c.port = port;
    c.tagFile = "test.tags";
    c.tags = ParseTagFile(kTags, c.tagFile, "Ch1");
    std::vector<ChannelSettings> channels;
    channels.push_back(std::move(c));
    return std::make_unique<ModbusPlc>(std::move(channels));
}

// Our Modbus server in a process of its own, whose descriptors stay low: its libmodbus
// receive waits with select(). It ends when the test drops it.
class ServerProcess {
  public:
    ServerProcess() {
        int ports[2], stop[2];
        if (::pipe2(ports, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ports[0]);
            ::close(stop[1]);
            Serve(ports[1], stop[0]);
        }
        ::close(ports[1]);
        ::close(stop[0]);
        stop_ = stop[1];
        pollfd p{ports[0], POLLIN, 0};
        if (::poll(&p, 1, 10000) == 1 && ::read(ports[0], &port_, sizeof port_) != sizeof port_)
            port_ = 0;
        ::close(ports[0]);
    }
    ~ServerProcess() {
        if (stop_ >= 0) ::close(stop_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }

  private:
    [[noreturn]] static void Serve(int ports, int stop) {
        try {
            ModbusServer server("127.0.0.1", 0);
            const int port = server.port();
            if (::write(ports, &port, sizeof port) != sizeof port) ::_exit(1);
            for (;;) {
                pollfd p{stop, POLLIN, 0};
                if (::poll(&p, 1, 0) != 0) break;  // the test dropped it
                server.poll(5);
            }
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int stop_ = -1;
    int port_ = 0;
};

// Holds every free descriptor below `floor`, so that the next socket gets `floor` or
// above; the soft limit is raised to the hard one for it, and restored.
class LowDescriptorsTaken {
  public:
    explicit LowDescriptorsTaken(int floor) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit raised = saved_;
        raised.rlim_cur = raised.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &raised);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            if (fd >= floor) {
                ::close(fd);
                taken_ = true;
                break;
            }
            held_.push_back(fd);
        }
    }
    ~LowDescriptorsTaken() {
        for (int fd : held_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    LowDescriptorsTaken(const LowDescriptorsTaken&) = delete;
    LowDescriptorsTaken& operator=(const LowDescriptorsTaken&) = delete;

    bool taken() const { return taken_; }

  private:
    rlimit saved_{};
    std::vector<int> held_;
    bool taken_ = false;
};

// The descriptor the next open gets.
int NextDescriptor() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd;
}

// How many descriptors the process holds.
int OpenDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n;
}

Variant Record(int base) {
    Variant a = Variant::Array(VarType::I2, 0, 39);
    for (int i = 0; i < 40; ++i) a.set(i, Variant::I2(static_cast<std::int16_t>(base + i)));
    return a;
}

using test::FailureOf;

}  // namespace

TEST(ModbusPlcDescriptors, ConnectionAbove1023ReadsAndWrites) {
    ServerProcess server;
    ASSERT_GT(server.port(), 0);
    LowDescriptorsTaken low(kFloor);
    if (!low.taken()) GTEST_SKIP() << "the descriptor limit does not reach " << kFloor;
    ASSERT_GE(NextDescriptor(), kFloor);

    auto plc = Plc(server.port());
    const std::string record = "Ch1.M1_T_ravonel<.mM1_rv_datazs>";
    const std::string counter = "Ch1.M1_T_ravonel<.mM1_rv_datazsauf>";
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(plc->WriteVariable(record, Record(100 * round)), 0);
        EXPECT_EQ(plc->WriteVariable(counter, Variant::I2(static_cast<std::int16_t>(round))), 0);
        EXPECT_TRUE(plc->ReadVariable(record) == Record(100 * round));
        EXPECT_TRUE(plc->ReadVariable(counter) == Variant::I2(static_cast<std::int16_t>(round)));
    }
    // The connection's socket holds a descriptor at the floor or above.
    EXPECT_GT(NextDescriptor(), kFloor);
    plc.reset();
    EXPECT_EQ(NextDescriptor(), NextDescriptor());
}

TEST(ModbusPlcDescriptors, RefusedConnectionAbove1023FailsAndLeavesNoDescriptor) {
    ravonel::testing::RefusingPort refusing;
    LowDescriptorsTaken low(kFloor);
    if (!low.taken()) GTEST_SKIP() << "the descriptor limit does not reach " << kFloor;
    const int next = NextDescriptor();
    ASSERT_GE(next, kFloor);
    const int open = OpenDescriptors();

    auto plc = Plc(refusing.port());
    const std::string name = "Ch1.M1_T_ravonel<.mM1_rv_datazsauf>";
    for (bool write : {false, true, false}) {
        SCOPED_TRACE(write ? "write" : "read");
        const auto e = FailureOf([&] {
            if (write)
                plc->WriteVariable(name, Variant::I2(1));
            else
                plc->ReadVariable(name);
        });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->number(), error::kConnection);
        EXPECT_EQ(e->description(), name + ": " + (write ? "write" : "read") +
                                        ": the connection to 127.0.0.1:" +
                                        std::to_string(refusing.port()) + " was refused");
        EXPECT_EQ(OpenDescriptors(), open);
        EXPECT_EQ(NextDescriptor(), next);
    }
}
