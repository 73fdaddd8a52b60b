// The control against the real protocols: a Mosquitto broker of its own, ravonel-machine
// as the PLC (Modbus TCP) and as the data server's other side (MQTT), and the component
// choice reading the control's INI file. A record goes from the server to the PLC and one
// from the PLC to the server; the PLC server going away is reported with the variable and
// the cause, and the exchange resumes once it is back. The broker stopped and started
// again, or a list of brokers with the first one stopped: the exchange comes back by
// itself, without Reset.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "Broker.h"
#include "Child.h"
#include "ChosenControl.h"
#include "JsonValue.h"
#include "TagFile.h"
#include "Trace.h"
#include "records/Names.h"

using namespace ravonel;
using ravonel::testing::Child;
using ravonel::testing::ChosenControl;

namespace {

const std::string kTags = modbus::StandardTagFile(names::NamesOf("M1", 1));

void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/ravonel-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        Write(folder_ + "/plant.tags", kTags);
        broker_.start();
        brokers_ = "127.0.0.1:" + std::to_string(broker_.port());
        startMachine(0);
    }

    void TearDown() override {
        control_.reset();
        machine_.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    void startMachine(int port) {
        machine_ = std::make_unique<Child>(std::vector<std::string>{
            RAVONEL_MACHINE, "--tag-file", folder_ + "/plant.tags", "--modbus-port",
            std::to_string(port), "--brokers", brokers_, "--prefix", "plant/line1",
            "--publish-every", "2", "--offer-every", "3", "--ack-after", "0"});
        const auto serving = machine_->waitFor("modbus 127.0.0.1:", 10000);
        ASSERT_TRUE(serving) << machine_->output();
        modbusPort_ = std::stoi(serving->substr(serving->rfind(':') + 1));
        ASSERT_TRUE(machine_->waitFor("server status 1", 10000)) << machine_->output();
    }

    void startControl() {
        Write(folder_ + "/Ravonel.ini",
              "[General]\nLogfilePath=" + folder_ +
                  "\nLogfileLevel=1\nTimerNewConnection=2\nTimerTestConnection=2\n"
                  "TimerTimeOut=2\n"
                  "[DataServer]\nKind=mqtt\nHosts=" +
                  brokers_ +
                  "\nClientId=panel1\nTopicPrefix=plant/line1\n"
                  "[Plc]\nKind=modbus\n"
                  "[Channel Ch1]\nHost=127.0.0.1\nPort=" +
                  std::to_string(modbusPort_) + "\nResponseTimeout=500\nTagFile=plant.tags\n");
        control_ = std::make_unique<ChosenControl>(folder_, trace_, queue_);
    }

    // Runs the control (a tick every `tickMs_`, notifications in between) until the
    // machine prints a line that starts with `prefix` followed by a counter other than 0,
    // or `ms` have passed; the line, or nothing.
    std::optional<std::string> runUntil(const std::string& prefix, int ms) {
        return runUntil(
            [&prefix](const std::string& line) {
                return line.rfind(prefix, 0) == 0 && line.size() > prefix.size() &&
                       line[prefix.size()] >= '1' && line[prefix.size()] <= '9';
            },
            ms);
    }

    // The same until a line for which `done` holds. Every line of the machine is kept in
    // `seen_` with the time it came.
    std::optional<std::string> runUntil(const std::function<bool(const std::string&)>& done,
                                        int ms) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until) {
            queue_.pumpWithin(std::chrono::milliseconds(5));
            if (Clock::now() >= tick_) {
                tick_ = Clock::now() + std::chrono::milliseconds(tickMs_);
                if (control_->surface().timerEnabled()) control_->control().Timer_Timer();
            }
            if (!machine_) continue;
            while (auto line = machine_->line(1)) {
                seen_.push_back({Clock::now(), *line});
                if (done(*line)) return line;
            }
        }
        return std::nullopt;
    }

    using Clock = std::chrono::steady_clock;
    struct Seen {
        Clock::time_point at;
        std::string line;
    };

    // The counters of the machine's lines "`prefix`N" that came after `from`, with the
    // time of each.
    std::map<long, Clock::time_point> counters(const std::string& prefix,
                                               Clock::time_point from) const {
        std::map<long, Clock::time_point> found;
        for (const auto& s : seen_)
            if (s.at >= from && s.line.rfind(prefix, 0) == 0 && s.line.size() > prefix.size())
                found.emplace(std::stol(s.line.substr(prefix.size())), s.at);
        return found;
    }

    // Every record published (`sent`) after `back` came through (`arrived`), unless a
    // newer one replaced it on the broker before the exchange resumed at `resumed`: an
    // item holds its newest record, and the control takes that one when it comes back.
    // Records of the last three seconds may still be on their way.
    void expectNoneLost(const std::string& sent, const std::string& arrived, Clock::time_point back,
                        Clock::time_point resumed) const {
        const auto published = counters(sent, back);
        const auto received = counters(arrived, back);
        const auto settled = Clock::now() - std::chrono::seconds(3);
        EXPECT_FALSE(published.empty()) << sent;
        for (auto it = published.begin(); it != published.end(); ++it) {
            if (it->second > settled) continue;
            if (received.count(it->first) != 0) continue;
            const auto newer = std::next(it);
            const bool replaced = newer != published.end() && newer->second <= resumed;
            EXPECT_TRUE(replaced) << sent << it->first << " never arrived as " << arrived << "\n"
                                  << machine_->output();
        }
    }

    Clock::time_point tick_ = Clock::now();
    int tickMs_ = 200;
    std::vector<Seen> seen_;
    std::string brokers_;
    std::string folder_;
    mqtt::testing::Broker broker_;
    mqtt::testing::PumpQueue queue_;
    std::unique_ptr<Child> machine_;
    int modbusPort_ = 0;
    std::vector<std::string> lines_;
    sim::Trace trace_{[this](const std::string& l) { lines_.push_back(l); }};
    std::unique_ptr<ChosenControl> control_;
};

}  // namespace

TEST_F(EndToEnd, RecordsReachThePlcAndTheServer) {
    startControl();
    const auto received = runUntil("plc received ", 40000);
    ASSERT_TRUE(received) << machine_->output() << "\ncomm: " << control_->surface().comm()
                          << "\nerror: " << control_->surface().error();
    const auto delivered = runUntil("server received ", 40000);
    ASSERT_TRUE(delivered) << machine_->output() << "\ncomm: " << control_->surface().comm()
                           << "\nerror: " << control_->surface().error();
    // The record on the broker is the one the PLC offered, as the control delivered it.
    const auto retained = broker_.retained("plant/line1/M1_Ravonel_1/Data_FromPlc");
    ASSERT_TRUE(retained);
    const Variant record = mqtt::ValueFromJson(*retained);
    ASSERT_TRUE(record.isArray());
    EXPECT_EQ(record.ubound(), 39);
    EXPECT_GE(record.at(0).toI2(), 1);
    EXPECT_TRUE(control_->system().boxes.empty());
}

TEST_F(EndToEnd, PlcServerGoneIsReportedAndTheExchangeResumes) {
    startControl();
    ASSERT_TRUE(runUntil("plc received ", 40000)) << machine_->output();
    machine_->stop();
    machine_.reset();
    lines_.clear();
    // The state code is written on every tick: its failure is reported at once.
    runUntil("never ", 3000);
    bool reported = false;
    for (const std::string& l : lines_)
        if (l.find("report 462 \"Ch1.M1_T_ravonel<.mM1_rv_") != std::string::npos &&
            l.find("127.0.0.1:" + std::to_string(modbusPort_)) != std::string::npos)
            reported = true;
    EXPECT_TRUE(reported) << ::testing::PrintToString(lines_);
    // The machine back on the same port: the next record reaches the PLC again.
    startMachine(modbusPort_);
    EXPECT_TRUE(runUntil("plc received ", 40000)) << machine_->output();
}

// The broker stopped and started three times while records flow both ways: each time the
// control's data step fails (state code 4 on the PLC) and, with the one-second tick, the
// exchange is back (state code 3) within TimerTestConnection + 2 s of the broker's
// return, without Reset; no record published after the broker came back is lost.
TEST_F(EndToEnd, BrokerRestartedThreeTimesWhileRecordsFlowBothWays) {
    constexpr int kTimerTestConnection = 2;
    tickMs_ = 1000;
    startControl();
    ASSERT_TRUE(runUntil("plc received ", 30000)) << machine_->output();
    ASSERT_TRUE(runUntil("server received ", 30000)) << machine_->output();
    const auto exact = [](const char* text) {
        return [text](const std::string& line) { return line == text; };
    };
    for (int outage = 1; outage <= 3; ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage));
        broker_.stop();
        ASSERT_TRUE(runUntil(exact("plc state 4"), 10000)) << machine_->output();
        broker_.start();
        const auto back = Clock::now();
        ASSERT_TRUE(runUntil(exact("plc state 3"), 20000))
            << machine_->output() << "\ncomm: " << control_->surface().comm()
            << "\nerror: " << control_->surface().error();
        const auto resumed = seen_.back().at;
        EXPECT_LE(resumed - back, std::chrono::seconds(kTimerTestConnection + 2))
            << machine_->output();
        // Records both ways after the return: about four from the server, three from the
        // PLC.
        runUntil([](const std::string&) { return false; }, 9000);
        expectNoneLost("server published ", "plc received ", back, resumed);
        expectNoneLost("plc offered ", "server received ", back, resumed);
    }
    EXPECT_EQ(control_->surface().comm().find("Reset"), std::string::npos);
    EXPECT_TRUE(control_->system().boxes.empty());
}

// Two brokers, the machine and the control both listing them: the first one stopped, both
// move to the second, and the exchange resumes there.
TEST_F(EndToEnd, ExchangeMovesToTheSecondBrokerWhenTheFirstStops) {
    mqtt::testing::Broker second;
    brokers_ = "127.0.0.1:" + std::to_string(broker_.port()) +
               ",127.0.0.1:" + std::to_string(second.port());
    machine_.reset();
    startMachine(0);
    tickMs_ = 1000;
    startControl();
    ASSERT_TRUE(runUntil("plc received ", 30000)) << machine_->output();
    broker_.stop();
    ASSERT_TRUE(runUntil(
        [&](const std::string& line) {
            return line == "broker 127.0.0.1:" + std::to_string(second.port()) + " connected";
        },
        10000))
        << machine_->output();
    const auto moved = Clock::now();
    ASSERT_TRUE(runUntil([](const std::string& line) { return line == "plc state 3"; }, 20000))
        << machine_->output();
    runUntil([](const std::string&) { return false; }, 7000);
    expectNoneLost("server published ", "plc received ", moved, seen_.back().at);
    expectNoneLost("plc offered ", "server received ", moved, seen_.back().at);
    // The control announced itself on the second broker.
    EXPECT_EQ(second.retained("plant/line1/panel1/Bridge"),
              mqtt::ValueToJson(Variant::Str("online")));
}

// The broker and the machine (PLC and data server) gone at once and back: the exchange
// resumes by itself, without Reset, and records flow both ways again.
TEST_F(EndToEnd, BrokerAndMachineGoneAtOnceAndBack) {
    tickMs_ = 1000;
    startControl();
    ASSERT_TRUE(runUntil("plc received ", 30000)) << machine_->output();
    machine_->stop();
    machine_.reset();
    broker_.stop();
    runUntil([](const std::string&) { return false; }, 3000);
    broker_.start();
    startMachine(modbusPort_);
    const auto back = Clock::now();
    ASSERT_TRUE(runUntil([](const std::string& line) { return line == "plc state 3"; }, 30000))
        << machine_->output() << "\ncomm: " << control_->surface().comm()
        << "\nerror: " << control_->surface().error();
    const auto resumed = seen_.back().at;
    runUntil([](const std::string&) { return false; }, 9000);
    expectNoneLost("server published ", "plc received ", back, resumed);
    expectNoneLost("plc offered ", "server received ", back, resumed);
}
