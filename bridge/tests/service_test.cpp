// ravonel-bridge as a service, end to end: a broker of its own, one ravonel-machine per
// machine (the PLC over Modbus TCP, the data server's other side over the broker), the
// bridge started with a notification socket of the test's own, its metrics and health
// read with curl, and its end by SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Broker.h"
#include "Child.h"
#include "Rig.h"

namespace {

namespace fs = std::filesystem;
using namespace ravonel::bridge::testing;
using ravonel::mqtt::testing::Broker;
using ravonel::mqtt::testing::RunTool;
using ravonel::testing::Child;

const char* const kNames[] = {"M1", "M2", "M3"};

// The client id every machine of the line shares: one broker setting, one connection.
constexpr const char* kClientId = "line1-bridge";

std::string MachineIni(const std::string& m, int brokerPort, int modbusPort,
                       const std::string& prefix = "plant/line1",
                       const std::string& clientId = kClientId) {
    return "[General]\nLogfileLevel=1\nTimerNewConnection=2\nTimerTestConnection=2\nTimerTimeOut="
           "2\n"
           "[DataServer]\nKind=mqtt\nHost=127.0.0.1\nPort=" +
           std::to_string(brokerPort) + "\nClientId=" + clientId + "\nTopicPrefix=" + prefix +
           "\nConnectTimeout=2\n"
           "[Plc]\nKind=modbus\n[Channel Ch1]\nHost=127.0.0.1\nPort=" +
           std::to_string(modbusPort) + "\nResponseTimeout=500\nTagFile=../" + m + ".tags\n";
}

// How many clients connected to the broker with the client id, as its log tells.
int ConnectionsOf(const Broker& broker, const std::string& clientId) {
    std::istringstream log(Slurp(fs::path(broker.folder()) / "broker.log"));
    std::string line;
    int n = 0;
    while (std::getline(log, line))
        if (line.find(": New client connected from ") != std::string::npos &&
            line.find(" as " + clientId + " (") != std::string::npos)
            ++n;
    return n;
}

std::string BridgeIni() {
    std::string ini = "[Bridge]\nMachines=M1,M2,M3\nListen=127.0.0.1:0\n";
    for (const char* m : kNames)
        ini +=
            std::string("[Machine ") + m + "]\nNumber=1\nDesignation=" + m + "\nFolder=" + m + "\n";
    return ini;
}

// Whether `line` is `head` followed by a whole number above 0.
bool CountedLine(const std::string& line, const std::string& head) {
    if (line.rfind(head, 0) != 0 || line.size() == head.size() || line[head.size()] == '0')
        return false;
    return line.find_first_not_of("0123456789", head.size()) == std::string::npos;
}

// A datagram socket standing in for the service manager's notification socket. Like the
// manager it reads at once (a sender blocks when a few datagrams wait unread).
class NotifySocket {
  public:
    explicit NotifySocket(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        timeval wait{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        reader_ = std::thread([this] {
            char buffer[4096];
            while (!stop_) {
                const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
                if (n <= 0) continue;
                std::lock_guard lock(mutex_);
                messages_.emplace_back(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    ~NotifySocket() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Every message so far, in the order they came.
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // How often a message carried the line `assignment`.
    int count(const std::string& assignment) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const std::string& m : messages_) {
            std::istringstream lines(m);
            std::string line;
            while (std::getline(lines, line))
                if (line == assignment) ++n;
        }
        return n;
    }

  private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> messages_;
    std::thread reader_;
};

class BridgeService : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/ravonel-bridge-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        work_ = pattern;
    }
    void TearDown() override {
        bridge_.stop();
        machines_.clear();
        broker_.reset();
        std::error_code ec;
        fs::remove_all(work_, ec);
    }

    // The broker and one ravonel-machine per machine, each with a new server record every
    // second and a new PLC record every two; the folders and the bridge's configuration.
    // Starts the bridge as the service manager does, with its notification socket
    // (notify.sock in the work folder) and a watchdog.
    void startUnderServiceManager() {
        ::setenv("NOTIFY_SOCKET", (work_ / "notify.sock").c_str(), 1);
        ::setenv("WATCHDOG_USEC", "400000", 1);
        bridge_.start(
            {RAVONEL_BRIDGE, "--config", (work_ / "bridge.ini").string(), "--tick-ms", "200"});
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
    }

    void StartMachines() {
        broker_ = std::make_unique<Broker>();
        broker_->start();
        Write(work_ / "bridge.ini", BridgeIni());
        for (const char* m : kNames) ASSERT_NO_FATAL_FAILURE(StartMachine(m, kClientId));
    }

    // One ravonel-machine for machine `m` on the broker, and the machine's Ravonel.ini
    // with the bridge's `clientId`.
    void StartMachine(const std::string& m, const std::string& clientId) {
        Write(work_ / (m + ".tags"), Tags(m));
        auto child =
            std::make_unique<Child>(std::vector<std::string>{RAVONEL_MACHINE,
                                                             "--tag-file",
                                                             (work_ / (m + ".tags")).string(),
                                                             "--designation",
                                                             m,
                                                             "--client-id",
                                                             "machine-" + m,
                                                             "--modbus-port",
                                                             "0",
                                                             "--broker-port",
                                                             std::to_string(broker_->port()),
                                                             "--prefix",
                                                             "plant/line1",
                                                             "--publish-every",
                                                             "1",
                                                             "--offer-every",
                                                             "2",
                                                             "--ack-after",
                                                             "0",
                                                             "--seconds",
                                                             "100"});
        const auto modbus = child->waitFor("modbus 127.0.0.1:", 10000);
        ASSERT_TRUE(modbus) << child->output();
        ASSERT_TRUE(child->waitFor("server status 1", 10000)) << child->output();
        const int port = std::atoi(modbus->c_str() + modbus->rfind(':') + 1);
        Write(work_ / m / "Ravonel.ini",
              MachineIni(m, broker_->port(), port, "plant/line1", clientId));
        machines_.push_back(std::move(child));
    }

    fs::path work_;
    std::unique_ptr<Broker> broker_;
    std::vector<std::unique_ptr<Child>> machines_;
    Child bridge_;
};

TEST_F(BridgeService, ThreeMachinesExchangeRecordsServeMetricsAndEndWithStateZero) {
    ASSERT_NO_FATAL_FAILURE(StartMachines());
    NotifySocket notify(work_ / "notify.sock");
    ASSERT_TRUE(notify.ok());
    startUnderServiceManager();

    const auto address = bridge_.waitFor("metrics http://127.0.0.1:", 10000);
    ASSERT_TRUE(address) << bridge_.output();
    const int port = std::atoi(address->c_str() + address->rfind(':') + 1);
    ASSERT_TRUE(bridge_.waitFor("ready: 3 machines started", 10000)) << bridge_.output();
    for (const char* m : kNames)
        ASSERT_TRUE(bridge_.waitFor(std::string(m) + ": data exchange", 20000)) << m << "\n"
                                                                                << bridge_.output();
    EXPECT_TRUE(Within(5, [&] { return notify.count("READY=1") == 1; }));
    EXPECT_TRUE(Within(5, [&] { return notify.count("STATUS=3 of 3 machines healthy") >= 1; }));

    // Records both ways for each machine, as its PLC and its server side see them.
    for (std::size_t i = 0; i < machines_.size(); ++i) {
        bool plc = false, server = false;
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (!(plc && server) && Clock::now() < until) {
            const auto l = machines_[i]->line(500);
            if (!l) continue;
            plc = plc || CountedLine(*l, "plc received ");
            server = server || CountedLine(*l, "server received ");
        }
        EXPECT_TRUE(plc && server) << kNames[i] << ":\n" << machines_[i]->output();
    }
    // The three machines of one broker setting are one client of the broker, announced once.
    EXPECT_EQ(ConnectionsOf(*broker_, kClientId), 1)
        << Slurp(fs::path(broker_->folder()) / "broker.log");
    EXPECT_EQ(broker_->retained(std::string("plant/line1/") + kClientId + "/Bridge"),
              "{\"type\":\"str\",\"value\":\"online\"}");

    // The metrics show the same, for each machine, once the counters have caught up.
    std::map<std::string, double> s;
    auto at = [&](const std::string& name, const char* m) {
        const auto it = s.find(name + "{machine=\"" + m + "\"}");
        return it == s.end() ? -1.0 : it->second;
    };
    const bool counted = Within(10, [&] {
        const Answer a = Get(port, "/metrics");
        if (a.status != 200) return false;
        s = Samples(a.body);
        for (const char* m : kNames)
            if (at("ravonel_records_to_plc_total", m) < 1 ||
                at("ravonel_records_to_server_total", m) < 1 ||
                at("ravonel_notify_to_plc_write_seconds_count", m) < 1)
                return false;
        return true;
    });
    EXPECT_TRUE(counted) << Get(port, "/metrics").body;
    const std::string metrics = Get(port, "/metrics").body;
    for (const char* m : kNames) {
        SCOPED_TRACE(m);
        EXPECT_EQ(at("ravonel_step", m), 30);
        EXPECT_EQ(at("ravonel_display_state", m), 1);
        EXPECT_EQ(at("ravonel_state_code", m), 3);
        EXPECT_EQ(at("ravonel_broker_up", m), 1);
        EXPECT_EQ(at("ravonel_plc_up", m), 1);
        EXPECT_GT(at("ravonel_broker_last_success_timestamp_seconds", m), 1.7e9);
        EXPECT_GT(at("ravonel_plc_last_success_timestamp_seconds", m), 1.7e9);
        EXPECT_EQ(at("ravonel_log_write_failures_total", m), 0);
        // Every number the control and the components can report is there, none came.
        for (const char* n : {"5", "13", "75", "461", "462", "466", "467", "471", "473", "475",
                              "476", "477", "478"})
            EXPECT_EQ(
                s["ravonel_reports_total{machine=\"" + std::string(m) + "\",number=\"" + n + "\"}"],
                0)
                << n;
        EXPECT_EQ(
            s.count("ravonel_reports_total{machine=\"" + std::string(m) + "\",number=\"466\"}"),
            1u);
        EXPECT_GT(at("ravonel_last_record_to_plc_timestamp_seconds", m), 1.7e9);
        EXPECT_GT(at("ravonel_last_record_to_server_timestamp_seconds", m), 1.7e9);
        EXPECT_EQ(s["ravonel_notify_to_plc_write_seconds_bucket{machine=\"" + std::string(m) +
                    "\",le=\"+Inf\"}"],
                  at("ravonel_notify_to_plc_write_seconds_count", m));
    }
    EXPECT_EQ(s["ravonel_bridge_machines"], 3);
    EXPECT_NE(metrics.find("# TYPE ravonel_notify_to_plc_write_seconds histogram"),
              std::string::npos);

    // An independent parser takes the body as the Prometheus text format.
    if (RunTool({RAVONEL_PYTHON, "-c", "import prometheus_client"}).status == 0) {
        Write(work_ / "metrics.txt", metrics);
        const auto parsed = RunTool(
            {RAVONEL_PYTHON, "-c",
             "import sys\nfrom prometheus_client.parser import text_string_to_metric_families\n"
             "fams = {f.name: f for f in "
             "text_string_to_metric_families(open(sys.argv[1]).read())}\n"
             "h = fams['ravonel_notify_to_plc_write_seconds']\nassert h.type == 'histogram'\n"
             "print(len(fams), len([s for s in h.samples if s.name.endswith('_count')]))\n",
             (work_ / "metrics.txt").string()});
        EXPECT_EQ(parsed.status, 0) << parsed.out;
        EXPECT_NE(parsed.out.find(" 3"), std::string::npos) << parsed.out;
    }

    Answer health = Get(port, "/healthz");
    EXPECT_EQ(health.status, 200) << health.body;
    EXPECT_EQ(health.body, "ok: 3 machines in data exchange\n");

    // A bad status word for M2 takes it out of data exchange, and /healthz names it alone.
    broker_->publish("plant/line1/M2_Ravonel_1/Status", "{\"type\":\"i2\",\"value\":2}");
    EXPECT_TRUE(Within(15, [&] {
        health = Get(port, "/healthz");
        return health.status == 503;
    })) << health.body;
    EXPECT_NE(health.body.find("M2: not in data exchange: step"), std::string::npos) << health.body;
    EXPECT_EQ(health.body.find("M1:"), std::string::npos) << health.body;
    EXPECT_EQ(health.body.find("M3:"), std::string::npos) << health.body;
    broker_->publish("plant/line1/M2_Ravonel_1/Status", "{\"type\":\"i2\",\"value\":1}");
    EXPECT_TRUE(Within(15,
                       [&] {
                           health = Get(port, "/healthz");
                           return health.status == 200;
                       }))
        << health.body << Get(port, "/metrics").body << bridge_.output();

    // What the machines said until now is read; SIGTERM ends every control.
    for (auto& m : machines_)
        while (m->line(300)) {
        }
    EXPECT_GE(notify.count("WATCHDOG=1"), 2);
    ASSERT_EQ(::kill(bridge_.pid(), SIGTERM), 0);
    const auto status = bridge_.wait(20000);
    ASSERT_TRUE(status) << "the bridge did not end after SIGTERM\n" << bridge_.output();
    EXPECT_EQ(*status, 0) << bridge_.output();
    while (bridge_.line(500)) {
    }
    EXPECT_NE(bridge_.output().find("stopped"), std::string::npos) << bridge_.output();
    for (std::size_t i = 0; i < machines_.size(); ++i)
        EXPECT_TRUE(machines_[i]->waitFor("plc state 0", 5000)) << kNames[i] << ":\n"
                                                                << machines_[i]->output();
    EXPECT_TRUE(Within(5, [&] { return notify.count("STOPPING=1") == 1; }));
    // Nothing replaces the status "stopping" while the controls end.
    const auto sent = notify.messages();
    const auto stopping = std::find(sent.begin(), sent.end(), "STOPPING=1\nSTATUS=stopping");
    ASSERT_NE(stopping, sent.end());
    for (auto later = stopping + 1; later != sent.end(); ++later)
        EXPECT_EQ(later->find("STATUS="), std::string::npos) << *later;

    // Each machine kept its own log in its own folder; the control's reports were none.
    for (const char* m : kNames)
        EXPECT_TRUE(fs::exists(work_ / m / (std::string("Ravonel-") + m + "_1.log"))) << m;
    EXPECT_EQ(bridge_.output().find(": report "), std::string::npos) << bridge_.output();
}

// Five machines on three loops: M1 and M2 share a ClientId, so one broker connection and
// one loop; M3 and M4 have their own; S5 asks for the simulated machine. Every machine
// exchanges records on its own loop, the metrics and the health are one view over all
// loops, and SIGTERM ends every loop's controls and says "stopped" once.
TEST_F(BridgeService, MachinesOnSeveralLoopsExchangeRecordsAndAreOneViewToTheMonitoring) {
    broker_ = std::make_unique<Broker>();
    broker_->start();
    const std::vector<std::pair<std::string, std::string>> real = {
        {"M1", kClientId}, {"M2", kClientId}, {"M3", "bridge-M3"}, {"M4", "bridge-M4"}};
    for (const auto& [m, id] : real) ASSERT_NO_FATAL_FAILURE(StartMachine(m, id));
    std::string ini = "[Bridge]\nMachines=M1,M2,M3,M4,S5\nListen=127.0.0.1:0\nThreads=3\n";
    for (const char* m : {"M1", "M2", "M3", "M4", "S5"})
        ini +=
            std::string("[Machine ") + m + "]\nNumber=1\nDesignation=" + m + "\nFolder=" + m + "\n";
    Write(work_ / "bridge.ini", ini);
    Write(work_ / "S5" / "Ravonel.ini",
          "[General]\nTimerNewConnection=1\n[DataServer]\nKind=sim\n[Plc]\nKind=sim\n");
    NotifySocket notify(work_ / "notify.sock");
    ASSERT_TRUE(notify.ok());
    startUnderServiceManager();

    // The group of M1 and M2 takes the first loop; the others spread over the rest.
    const auto address = bridge_.waitFor("metrics http://127.0.0.1:", 10000);
    ASSERT_TRUE(address) << bridge_.output();
    const int port = std::atoi(address->c_str() + address->rfind(':') + 1);
    ASSERT_TRUE(bridge_.waitFor("ready: 5 machines started", 10000)) << bridge_.output();
    for (const char* placed :
         {"control loop 1 of 3: M1,M2", "control loop 2 of 3: M3,S5", "control loop 3 of 3: M4"})
        EXPECT_EQ(Lines(bridge_.output(), placed), 1) << placed << "\n" << bridge_.output();
    // The loops run side by side: their machines come into data exchange in any order.
    const bool exchanging = Within(20, [&] {
        while (bridge_.line(50)) {
        }
        for (const char* m : {"M1", "M2", "M3", "M4", "S5"})
            if (Lines(bridge_.output(), std::string(m) + ": data exchange") == 0) return false;
        return true;
    });
    ASSERT_TRUE(exchanging) << bridge_.output();
    EXPECT_TRUE(Within(5, [&] { return notify.count("READY=1") == 1; }));
    EXPECT_TRUE(Within(10, [&] { return notify.count("STATUS=5 of 5 machines healthy") >= 1; }));

    // Records both ways for each real machine, as its PLC and its server side see them.
    for (std::size_t i = 0; i < machines_.size(); ++i) {
        bool plc = false, server = false;
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (!(plc && server) && Clock::now() < until) {
            const auto l = machines_[i]->line(500);
            if (!l) continue;
            plc = plc || CountedLine(*l, "plc received ");
            server = server || CountedLine(*l, "server received ");
        }
        EXPECT_TRUE(plc && server) << real[i].first << ":\n" << machines_[i]->output();
    }
    // One client of the broker per ClientId.
    const std::string brokerLog = Slurp(fs::path(broker_->folder()) / "broker.log");
    EXPECT_EQ(ConnectionsOf(*broker_, kClientId), 1) << brokerLog;
    EXPECT_EQ(ConnectionsOf(*broker_, "bridge-M3"), 1) << brokerLog;
    EXPECT_EQ(ConnectionsOf(*broker_, "bridge-M4"), 1) << brokerLog;

    // The metrics count every machine of every loop, in the configuration's order.
    std::map<std::string, double> s;
    const bool counted = Within(15, [&] {
        const Answer a = Get(port, "/metrics");
        if (a.status != 200) return false;
        s = Samples(a.body);
        for (const char* m : {"M1", "M2", "M3", "M4", "S5"})
            if (s["ravonel_records_to_plc_total{machine=\"" + std::string(m) + "\"}"] < 1 ||
                s["ravonel_records_to_server_total{machine=\"" + std::string(m) + "\"}"] < 1 ||
                s["ravonel_data_exchange{machine=\"" + std::string(m) + "\"}"] != 1)
                return false;
        return true;
    });
    const std::string metrics = Get(port, "/metrics").body;
    EXPECT_TRUE(counted) << metrics;
    EXPECT_EQ(s["ravonel_bridge_machines"], 5);
    std::size_t last = 0;
    for (const char* m : {"M1", "M2", "M3", "M4", "S5"}) {
        const auto at = metrics.find("ravonel_step{machine=\"" + std::string(m) + "\"}");
        ASSERT_NE(at, std::string::npos) << m;
        EXPECT_GT(at, last) << m;
        last = at;
    }
    const Answer health = Get(port, "/healthz");
    EXPECT_EQ(health.status, 200) << health.body;
    EXPECT_EQ(health.body, "ok: 5 machines in data exchange\n");

    // A bad status word for M3 (the second loop) shows in the one view, M4 (the third)
    // stays healthy.
    broker_->publish("plant/line1/M3_Ravonel_1/Status", "{\"type\":\"i2\",\"value\":2}");
    Answer sick;
    EXPECT_TRUE(Within(15, [&] {
        sick = Get(port, "/healthz");
        return sick.status == 503;
    })) << sick.body;
    EXPECT_NE(sick.body.find("M3: not in data exchange"), std::string::npos) << sick.body;
    EXPECT_EQ(sick.body.find("M4:"), std::string::npos) << sick.body;
    EXPECT_TRUE(Within(10, [&] { return notify.count("STATUS=4 of 5 machines healthy") >= 1; }));

    for (auto& m : machines_)
        while (m->line(300)) {
        }
    EXPECT_GE(notify.count("WATCHDOG=1"), 2);
    ASSERT_EQ(::kill(bridge_.pid(), SIGTERM), 0);
    const auto status = bridge_.wait(20000);
    ASSERT_TRUE(status) << "the bridge did not end after SIGTERM\n" << bridge_.output();
    EXPECT_EQ(*status, 0) << bridge_.output();
    while (bridge_.line(500)) {
    }
    const std::string out = bridge_.output();
    EXPECT_EQ(Lines(out, "ravonel-bridge: stopped"), 1) << out;
    EXPECT_EQ(Lines(out, "stopping: ending 5 controls"), 1) << out;
    EXPECT_LT(out.find("stopping: ending 5 controls"), out.find("ravonel-bridge: stopped")) << out;
    for (std::size_t i = 0; i < machines_.size(); ++i)
        EXPECT_TRUE(machines_[i]->waitFor("plc state 0", 5000)) << real[i].first << ":\n"
                                                                << machines_[i]->output();
    EXPECT_TRUE(Within(5, [&] { return notify.count("STOPPING=1") == 1; }));
    const auto sent = notify.messages();
    const auto stopping = std::find(sent.begin(), sent.end(), "STOPPING=1\nSTATUS=stopping");
    ASSERT_NE(stopping, sent.end());
    for (auto later = stopping + 1; later != sent.end(); ++later)
        EXPECT_EQ(later->find("STATUS="), std::string::npos) << *later;
}

// A machine whose broker and PLC do not answer: the control's reports and error lines
// reach standard error with the wall-clock time, the reports are counted by number, the
// health names the machine, and SIGTERM still ends the bridge normally.
TEST_F(BridgeService, FailuresAreLoggedWithTheTimeAndCountedWhileTheMachineIsDown) {
    const int closed = ravonel::testing::FreePort();
    Write(work_ / "bridge.ini",
          "[Bridge]\nMachines=M1\nListen=127.0.0.1:0\n[Machine M1]\nNumber=1\n"
          "Designation=M1\nFolder=M1\n");
    Write(work_ / "M1.tags", Tags("M1"));
    Write(work_ / "M1" / "Ravonel.ini", MachineIni("M1", closed, closed));
    bridge_.start(
        {RAVONEL_BRIDGE, "--config", (work_ / "bridge.ini").string(), "--tick-ms", "100"});
    const auto address = bridge_.waitFor("metrics http://127.0.0.1:", 10000);
    ASSERT_TRUE(address) << bridge_.output();
    const int port = std::atoi(address->c_str() + address->rfind(':') + 1);

    const auto report = bridge_.waitFor(": report 462 ", 10000);
    ASSERT_TRUE(report) << bridge_.output();
    EXPECT_TRUE(Stamped(*report, "ravonel-bridge: M1: report 462 \"")) << *report;
    EXPECT_NE(report->find("from ModbusPlc: "), std::string::npos) << *report;
    const auto line = bridge_.waitFor("M1: error line ", 10000);
    ASSERT_TRUE(line) << bridge_.output();
    EXPECT_TRUE(Stamped(*line, "ravonel-bridge: M1: error line 4: ")) << *line;

    std::map<std::string, double> s;
    EXPECT_TRUE(Within(10, [&] {
        s = Samples(Get(port, "/metrics").body);
        return s["ravonel_reports_total{machine=\"M1\",number=\"462\"}"] >= 1;
    }));
    EXPECT_EQ(s["ravonel_data_exchange{machine=\"M1\"}"], 0);
    EXPECT_EQ(s["ravonel_broker_up{machine=\"M1\"}"], 0);
    EXPECT_EQ(s["ravonel_plc_up{machine=\"M1\"}"], 0);
    const Answer health = Get(port, "/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.body.rfind("not healthy: 1 of 1 machines\nM1: ", 0), 0u) << health.body;
    EXPECT_NE(health.body.find("\nM1: not in data exchange: step "), std::string::npos)
        << health.body;

    ASSERT_EQ(::kill(bridge_.pid(), SIGINT), 0);
    const auto status = bridge_.wait(20000);
    ASSERT_TRUE(status) << bridge_.output();
    EXPECT_EQ(*status, 0) << bridge_.output();
}

// A machine whose Ravonel.ini asks for the simulated machine runs on it, beside nothing else.
TEST_F(BridgeService, AMachineThatAsksForTheSimulatedMachineExchangesRecordsWithIt) {
    Write(work_ / "bridge.ini",
          "[Bridge]\nMachines=S1\nListen=127.0.0.1:0\n[Machine S1]\nNumber=4\n"
          "Designation=S1\nFolder=S1\n");
    Write(work_ / "S1" / "Ravonel.ini",
          "[General]\nTimerNewConnection=1\n[DataServer]\nKind=sim\n[Plc]\nKind=sim\n");
    bridge_.start(
        {RAVONEL_BRIDGE, "--config", (work_ / "bridge.ini").string(), "--tick-ms", "100"});
    const auto address = bridge_.waitFor("metrics http://127.0.0.1:", 10000);
    ASSERT_TRUE(address) << bridge_.output();
    const int port = std::atoi(address->c_str() + address->rfind(':') + 1);
    std::map<std::string, double> s;
    EXPECT_TRUE(Within(20, [&] {
        s = Samples(Get(port, "/metrics").body);
        return s["ravonel_records_to_plc_total{machine=\"S1\"}"] >= 1 &&
               s["ravonel_records_to_server_total{machine=\"S1\"}"] >= 1;
    })) << bridge_.output();
    EXPECT_EQ(Get(port, "/healthz").status, 200);
    ASSERT_EQ(::kill(bridge_.pid(), SIGTERM), 0);
    EXPECT_EQ(bridge_.wait(20000), 0);
}

// The repeats the summaries of `head` (a machine's report of one number) counted.
long Repeats(const std::string& text, const std::string& head) {
    std::istringstream in(text);
    std::string line;
    long n = 0;
    while (std::getline(in, line)) {
        if (line.find(head) == std::string::npos) continue;
        const auto at = line.rfind(": repeated ");
        if (at != std::string::npos) n += std::atol(line.c_str() + at + 11);
    }
    return n;
}

// Two machines whose PLC refuses every connection, at ten ticks a second: the control
// reports the refused reads and writes many times a second, the bridge writes each
// machine's report once and sums up its repeats (at the latest at its end), and counts
// every one. Each PLC is failing, and /healthz says so once the grace is over.
TEST_F(BridgeService, ARefusedPlcIsOneLinePerReportNumberAndEveryReportIsCounted) {
    const int closed = ravonel::testing::FreePort();
    Write(work_ / "bridge.ini",
          "[Bridge]\nMachines=M1,M2\nListen=127.0.0.1:0\n[Health]\nPlcGraceSeconds=1\n"
          "[Machine M1]\nNumber=1\nDesignation=M1\nFolder=M1\n"
          "[Machine M2]\nNumber=1\nDesignation=M2\nFolder=M2\n");
    for (const char* m : {"M1", "M2"}) {
        Write(work_ / (std::string(m) + ".tags"), Tags(m));
        Write(work_ / m / "Ravonel.ini",
              "[General]\nTimerNewConnection=1\n[DataServer]\nKind=sim\n[Plc]\nKind=modbus\n"
              "[Channel Ch1]\nHost=127.0.0.1\nPort=" +
                  std::to_string(closed) + "\nResponseTimeout=300\nTagFile=../" + m + ".tags\n");
    }
    bridge_.start(
        {RAVONEL_BRIDGE, "--config", (work_ / "bridge.ini").string(), "--tick-ms", "100"});
    const auto address = bridge_.waitFor("metrics http://127.0.0.1:", 10000);
    ASSERT_TRUE(address) << bridge_.output();
    const int port = std::atoi(address->c_str() + address->rfind(':') + 1);

    std::map<std::string, double> s;
    const auto reports = [&](const char* m, const char* n) {
        return s["ravonel_reports_total{machine=\"" + std::string(m) + "\",number=\"" + n + "\"}"];
    };
    Answer health;
    // Many reports of each machine, and its PLC failing beyond the grace.
    EXPECT_TRUE(Within(20,
                       [&] {
                           while (bridge_.line(10)) {
                           }
                           s = Samples(Get(port, "/metrics").body);
                           health = Get(port, "/healthz");
                           return reports("M1", "462") >= 30 && reports("M2", "462") >= 30 &&
                                  health.body.find("M2: PLC failing for ") != std::string::npos;
                       }))
        << health.body << bridge_.output();
    while (bridge_.line(300)) {
    }
    const std::string running = bridge_.output();
    for (const char* m : {"M1", "M2"}) {
        SCOPED_TRACE(m);
        // The component's "not answering" and the control's first refused call: no more.
        EXPECT_LE(Lines(running, std::string(m) + ": report "), 2) << running;
        EXPECT_EQ(Lines(running, std::string(m) + ": report 462 "), 1) << running;
        EXPECT_EQ(s["ravonel_plc_up{machine=\"" + std::string(m) + "\"}"], 0);
        EXPECT_EQ(s["ravonel_broker_up{machine=\"" + std::string(m) + "\"}"], 1);  // simulated
        EXPECT_EQ(s.count("ravonel_broker_last_success_timestamp_seconds{machine=\"" +
                          std::string(m) + "\"}"),
                  0u);
        EXPECT_NE(health.body.find(std::string(m) + ": PLC failing for "), std::string::npos)
            << health.body;
    }
    EXPECT_EQ(health.status, 503);
    EXPECT_NE(health.body.find(":" + std::to_string(closed) + " was refused"), std::string::npos)
        << health.body;

    // At its end the bridge sums up every repeat still owed: the first line and the
    // repeats are at least what the metrics had counted.
    ASSERT_EQ(::kill(bridge_.pid(), SIGTERM), 0);
    ASSERT_EQ(bridge_.wait(20000), 0) << bridge_.output();
    while (bridge_.line(300)) {
    }
    for (const char* m : {"M1", "M2"}) {
        SCOPED_TRACE(m);
        const std::string head = std::string(m) + ": report 462 ";
        EXPECT_GE(1 + Repeats(bridge_.output(), head), static_cast<long>(reports(m, "462")))
            << bridge_.output();
        EXPECT_LE(Lines(bridge_.output(), head), 2) << bridge_.output();
    }
}

// A machine's log that cannot be written (a FIFO, then a link) is said once each time it
// fails after it could be written, every entry not written is counted, and the entries
// are tried again: a log in its place is written.
TEST_F(BridgeService, ALogThatCannotBeWrittenIsSaidOnceAndEachEntryCounted) {
    Write(work_ / "bridge.ini",
          "[Bridge]\nMachines=S1\nListen=127.0.0.1:0\n[Machine S1]\nNumber=4\n"
          "Designation=S1\nFolder=S1\n");
    Write(work_ / "S1" / "Ravonel.ini",
          "[General]\nTimerNewConnection=1\nLogfileLevel=3\n[DataServer]\nKind=sim\n[Plc]\n"
          "Kind=sim\n");
    const fs::path log = work_ / "S1" / "Ravonel-S1_4.log";
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    bridge_.start(
        {RAVONEL_BRIDGE, "--config", (work_ / "bridge.ini").string(), "--tick-ms", "100"});
    const auto address = bridge_.waitFor("metrics http://127.0.0.1:", 10000);
    ASSERT_TRUE(address) << bridge_.output();
    const int port = std::atoi(address->c_str() + address->rfind(':') + 1);
    const auto said = bridge_.waitFor("S1: the log file ", 10000);
    ASSERT_TRUE(said) << bridge_.output();
    EXPECT_TRUE(Stamped(*said, "ravonel-bridge: S1: the log file " + log.string() +
                                   " cannot be written: it is a FIFO, not a plain file;"))
        << *said;
    const auto failures = [&] {
        return Samples(
            Get(port, "/metrics").body)["ravonel_log_write_failures_total{machine=\"S1\"}"];
    };
    EXPECT_TRUE(Within(10, [&] { return failures() >= 5; })) << Get(port, "/metrics").body;
    while (bridge_.line(200)) {
    }
    EXPECT_EQ(Lines(bridge_.output(), "cannot be written"), 1) << bridge_.output();

    // The FIFO gone, the next entry makes the log anew.
    fs::remove(log);
    ASSERT_TRUE(bridge_.waitFor("S1: the log file " + log.string() + " is written again", 10000))
        << bridge_.output();
    EXPECT_TRUE(fs::is_regular_file(log));
    const double before = failures();

    // A link in its place is not followed: said again, counted again, the target untouched.
    Write(work_ / "other.txt", "");
    fs::remove(log);
    fs::create_symlink(work_ / "other.txt", log);
    const auto again = bridge_.waitFor("S1: the log file ", 10000);
    ASSERT_TRUE(again) << bridge_.output();
    EXPECT_NE(again->find("cannot be written: it is a symbolic link, which is not followed"),
              std::string::npos)
        << *again;
    EXPECT_TRUE(Within(10, [&] { return failures() > before; }));
    EXPECT_EQ(fs::file_size(work_ / "other.txt"), 0u);

    ASSERT_EQ(::kill(bridge_.pid(), SIGTERM), 0);
    EXPECT_EQ(bridge_.wait(20000), 0);
}

// Configurations the bridge cannot use end it with status 2 and one message naming the
// file, the section and the key, before any control starts: no machine writes its log.
TEST_F(BridgeService, BadConfigurationEndsWithStatusTwoAndStartsNothing) {
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::string expect;
    };
    const auto ini = [&](const char* m) { return work_ / m / "Ravonel.ini"; };
    const std::vector<Case> cases = {
        {"no machines", [&] { Write(work_ / "bridge.ini", "[Bridge]\nListen=127.0.0.1:0\n"); },
         (work_ / "bridge.ini").string() + ", section [Bridge], key Machines: missing"},
        {"the last machine's PLC without Kind",
         [&] {
             std::string text = MachineIni("M3", 1883, 1502);
             text.replace(text.find("Kind=modbus"), 11, "");
             Write(ini("M3"), text);
         },
         ini("M3").string() + ", section [Plc], key Kind: missing"},
        {"the last machine's Modbus port", [&] { Write(ini("M3"), MachineIni("M3", 1883, 70000)); },
         ini("M3").string() + ", section [Channel Ch1], key Port"},
        {"a folder without Ravonel.ini", [&] { fs::remove(ini("M2")); },
         ini("M2").string() + ": the file is missing"},
        {"the last machine's client id with another topic prefix",
         [&] { Write(ini("M3"), MachineIni("M3", 1883, 1502, "plant/line2")); },
         ini("M3").string() + ", section [DataServer], key ClientId: \"" + kClientId +
             "\" is already used by another control with other broker settings"},
        {"the second machine's client id on another broker port",
         [&] { Write(ini("M2"), MachineIni("M2", 1884, 1502)); },
         ini("M2").string() + ", section [DataServer], key ClientId: \"" + kClientId + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write(work_ / "bridge.ini", BridgeIni());
        for (const char* m : kNames) {
            Write(work_ / (std::string(m) + ".tags"), Tags(m));
            Write(ini(m), MachineIni(m, 1883, 1502));
        }
        c.spoil();
        Child run({RAVONEL_BRIDGE, "--config", (work_ / "bridge.ini").string()});
        const auto status = run.wait(10000);
        while (run.line(200)) {
        }
        ASSERT_TRUE(status) << run.output();
        EXPECT_EQ(*status, 2) << run.output();
        EXPECT_NE(run.output().find(c.expect), std::string::npos) << run.output();
        EXPECT_EQ(run.output().find("metrics http"), std::string::npos) << run.output();
        for (const char* m : kNames)
            EXPECT_FALSE(fs::exists(work_ / m / (std::string("Ravonel-") + m + "_1.log"))) << m;
    }
    Child missing({RAVONEL_BRIDGE, "--config", (work_ / "none.ini").string()});
    EXPECT_EQ(missing.wait(10000), 2);
    Child noConfig({RAVONEL_BRIDGE});
    EXPECT_EQ(noConfig.wait(10000), 2);
}

// The unit file passes systemd's own check (with the program path of this build) and
// carries the settings the service relies on.
TEST(BridgeUnit, VerifiesAndKeepsItsServiceSettings) {
    const std::string unit = Slurp(RAVONEL_BRIDGE_UNIT);
    for (const char* setting :
         {"Type=notify\n", "WatchdogSec=", "Restart=on-failure\n", "User=ravonel-bridge\n",
          "ProtectSystem=strict\n", "LogsDirectory=ravonel-bridge\n",
          "ConfigurationDirectory=ravonel-bridge\n", "ProtectProc=invisible\n", "ProcSubset=pid\n",
          "SystemCallFilter=~@privileged @resources\n",
          "ExecStart=/usr/bin/ravonel-bridge --config "})
        EXPECT_NE(unit.find(setting), std::string::npos) << setting;
    if (std::string(RAVONEL_SYSTEMD_ANALYZE).empty() ||
        ::access(RAVONEL_SYSTEMD_ANALYZE, X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    char pattern[] = "/tmp/ravonel-unit-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    std::string local = unit;
    local.replace(local.find("/usr/bin/ravonel-bridge"), 23, RAVONEL_BRIDGE);
    Write(folder / "ravonel-bridge.service", local);
    // The build's man pages, for the unit's Documentation=man:ravonel-bridge(8).
    const auto r =
        RunTool({"/bin/sh", "-c",
                 std::string("MANPATH='") + RAVONEL_MANPATH + "' '" + RAVONEL_SYSTEMD_ANALYZE +
                     "' verify '" + (folder / "ravonel-bridge.service").string() + "' 2>&1"},
                30);
    fs::remove_all(folder);
    EXPECT_EQ(r.status, 0) << r.out;
    // Every complaint is printed, also the ones verify does not fail on (an unknown key).
    EXPECT_EQ(r.out, "") << r.out;
}

// systemd's own rating of the unit's exposure stays at 1.5 or below (0 is the least).
TEST(BridgeUnit, ExposureIsAtMostOnePointFive) {
    if (std::string(RAVONEL_SYSTEMD_ANALYZE).empty() ||
        ::access(RAVONEL_SYSTEMD_ANALYZE, X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    const auto r = RunTool(
        {RAVONEL_SYSTEMD_ANALYZE, "security", "--offline=true", "--no-pager", RAVONEL_BRIDGE_UNIT},
        60);
    const std::string head = "Overall exposure level for ravonel-bridge.service: ";
    const auto at = r.out.find(head);
    ASSERT_NE(at, std::string::npos) << r.out;
    const double exposure = std::strtod(r.out.c_str() + at + head.size(), nullptr);
    EXPECT_GT(exposure, 0.0) << r.out;
    EXPECT_LE(exposure, 1.5) << r.out;
}

}  // namespace
