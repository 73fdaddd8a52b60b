// The control over the real protocols while its PLC (the Modbus server) fails: stopped
// and started again while records flow, also together with the broker; frozen, so that
// it takes connections but answers nothing; refusing a write. The exchange must come
// back by itself, without Reset, and a PLC that does not answer must not hold the ticks.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "Broker.h"
#include "Child.h"
#include "ChosenControl.h"
#include "JsonValue.h"
#include "ServerThread.h"
#include "TagFile.h"
#include "Trace.h"
#include "records/Names.h"

using namespace ravonel;
using ravonel::testing::Child;
using ravonel::testing::ChosenControl;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

namespace {

const std::string kTags = modbus::StandardTagFile(names::NamesOf("M1", 1));

constexpr int kTimerTestConnection = 2;  // ticks of the test wait after a failed data step

void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The counter after `prefix` at the start of a machine's line ("plc received 12"), or -1.
int CounterAfter(const std::string& line, const std::string& prefix) {
    if (line.rfind(prefix, 0) != 0) return -1;
    try {
        return std::stoi(line.substr(prefix.size()));
    } catch (const std::exception&) {
        return -1;
    }
}

// A broker and a control that reaches it and a Modbus server; the control's ticks run on
// the test's thread as the control's timer would run them.
class RealRig : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/ravonel-plc-outage-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        Write(folder_ + "/plant.tags", kTags);
        broker_.start();
    }

    void TearDown() override {
        control_.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    void startControl(int modbusPort, int responseTimeoutMs) {
        Write(folder_ + "/Ravonel.ini",
              "[General]\nLogfilePath=" + folder_ +
                  "\nLogfileLevel=1\nTimerNewConnection=2\nTimerTestConnection=" +
                  std::to_string(kTimerTestConnection) +
                  "\nTimerTimeOut=2\n"
                  "[DataServer]\nKind=mqtt\nHost=127.0.0.1\nPort=" +
                  std::to_string(broker_.port()) +
                  "\nClientId=panel1\nTopicPrefix=plant/line1\n"
                  "[Plc]\nKind=modbus\n"
                  "[Channel Ch1]\nHost=127.0.0.1\nPort=" +
                  std::to_string(modbusPort) + "\nResponseTimeout=" +
                  std::to_string(responseTimeoutMs) + "\nTagFile=plant.tags\n");
        control_ = std::make_unique<ChosenControl>(folder_, trace_, queue_);
    }

    // One tick, as the control's timer runs it; how long it took.
    Ms tick() {
        const auto start = Clock::now();
        if (control_->surface().timerEnabled()) control_->control().Timer_Timer();
        return std::chrono::duration_cast<Ms>(Clock::now() - start);
    }

    // Runs the control for up to `ms`: a tick a second after the end of the one before (the
    // timer is enabled again at the end of a tick), the notifications in between, and
    // `watch` after each pass; ends early when `done` answers true. Answers `done`.
    bool run(int ms, const std::function<bool()>& done) {
        const auto until = Clock::now() + Ms(ms);
        while (Clock::now() < until) {
            queue_.pumpWithin(Ms(5));
            if (Clock::now() >= nextTick_) {
                ticks_.push_back(tick());
                nextTick_ = Clock::now() + std::chrono::seconds(1);
            }
            watch();
            if (done()) return true;
        }
        return done();
    }

    // What a test follows besides the control, looked at after each pass of `run`.
    virtual void watch() {}

    // The reports to the error-message service since the last call.
    std::vector<std::string> takeReports() {
        std::vector<std::string> reports;
        for (const std::string& l : lines_)
            if (l.find("report ") != std::string::npos) reports.push_back(l);
        lines_.clear();
        return reports;
    }

    std::string state() const {
        return "comm: " + control_->surface().comm() + "\nerror: " + control_->surface().error();
    }

    std::string folder_;
    mqtt::testing::Broker broker_;
    mqtt::testing::PumpQueue queue_;
    std::vector<std::string> lines_;
    sim::Trace trace_{[this](const std::string& l) { lines_.push_back(l); }};
    std::unique_ptr<ChosenControl> control_;
    Clock::time_point nextTick_{};
    std::vector<Ms> ticks_;  // how long each tick took
};

// ravonel-machine as the PLC and the data server's other side: a new server record and a
// new PLC record every second, each PLC record acknowledged at once.
class PlcOutage : public RealRig {
  protected:
    void SetUp() override {
        RealRig::SetUp();
        startMachine(0);
    }

    void TearDown() override {
        if (machine_ && frozen_) ::kill(machine_->pid(), SIGCONT);
        control_.reset();
        machine_.reset();
        RealRig::TearDown();
    }

    // What one run of the machine printed, in order, from its start.
    struct Seen {
        Clock::time_point serving;                   // when its Modbus server listened
        std::set<int> published, offered;            // server records and PLC records
        std::map<int, Clock::time_point> plcGot;     // records of this run in the PLC
        std::map<int, Clock::time_point> serverGot;  // PLC records of this run on the server
        std::optional<Clock::time_point> good;       // the first state code 3 of this run
    };

    void startMachine(int port) {
        machine_ = std::make_unique<Child>(std::vector<std::string>{
            RAVONEL_MACHINE, "--tag-file", folder_ + "/plant.tags", "--modbus-port",
            std::to_string(port), "--broker-port", std::to_string(broker_.port()), "--prefix",
            "plant/line1", "--publish-every", "1", "--offer-every", "1", "--ack-after", "0"});
        const auto serving = machine_->waitFor("modbus 127.0.0.1:", 10000);
        ASSERT_TRUE(serving) << machine_->output();
        seen_ = Seen{};
        seen_.serving = Clock::now();
        modbusPort_ = std::stoi(serving->substr(serving->rfind(':') + 1));
    }

    // Reads the machine's lines so far. A record counts as arrived only after this run of
    // the machine made it: the broker may still hold one of the run before.
    void watch() override {
        if (!machine_) return;
        while (auto line = machine_->line(0)) {
            const auto now = Clock::now();
            if (int n = CounterAfter(*line, "server published "); n > 0) seen_.published.insert(n);
            if (int n = CounterAfter(*line, "plc offered "); n > 0) seen_.offered.insert(n);
            if (int n = CounterAfter(*line, "plc received "); n > 0 && seen_.published.count(n))
                seen_.plcGot.emplace(n, now);
            if (int n = CounterAfter(*line, "server received "); n > 0 && seen_.offered.count(n))
                seen_.serverGot.emplace(n, now);
            if (*line == "plc state 3" && !seen_.good) seen_.good = now;
        }
    }

    bool flowing(std::size_t records) const {
        return seen_.plcGot.size() >= records && seen_.serverGot.size() >= records;
    }

    // Seconds from the machine's start to the first record of this run arriving each way.
    double resumedAfter() const {
        const auto first = std::max(seen_.plcGot.begin()->second, seen_.serverGot.begin()->second);
        return std::chrono::duration<double>(first - seen_.serving).count();
    }

    std::unique_ptr<Child> machine_;
    int modbusPort_ = 0;
    Seen seen_;
    bool frozen_ = false;
};

}  // namespace

// The Modbus server stopped and started three times while records flow both ways: each
// time the control reports the PLC gone, and once it is back the exchange resumes by
// itself within TimerTestConnection + 2 s, every server record published after the
// return reaching the PLC.
TEST_F(PlcOutage, ServerStoppedAndStartedThreeTimesWhileRecordsFlow) {
    startControl(modbusPort_, 500);
    ASSERT_TRUE(run(40000, [this] { return flowing(2); })) << machine_->output() << "\n" << state();
    const int port = modbusPort_;
    for (int outage = 1; outage <= 3; ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage));
        machine_.reset();
        takeReports();
        // The state code is written on every tick: its failure is reported at once.
        bool reported = false;
        run(3000, [&] {
            for (const std::string& r : takeReports())
                if (r.find("report 462 \"Ch1.M1_T_ravonel<.mM1_rv_") != std::string::npos &&
                    r.find("127.0.0.1:" + std::to_string(port)) != std::string::npos)
                    reported = true;
            return reported;
        });
        EXPECT_TRUE(reported);
        run(1500, [] { return false; });  // the PLC stays away for a while

        startMachine(port);
        ASSERT_TRUE(run(15000, [this] { return flowing(1); })) << machine_->output() << "\n"
                                                               << state();
        EXPECT_LE(resumedAfter(), kTimerTestConnection + 2.0) << machine_->output();
        // Three more records of the server: none of those published since the return is lost.
        ASSERT_TRUE(run(10000, [this] { return seen_.plcGot.size() >= 4; }))
            << machine_->output() << "\n"
            << state();
        const int last = seen_.plcGot.rbegin()->first;
        for (int n : seen_.published) {
            if (n > last) continue;
            EXPECT_TRUE(seen_.plcGot.count(n)) << "record " << n << " lost";
        }
    }
    EXPECT_TRUE(control_->system().boxes.empty());
}

// The broker and the PLC gone at once and back together, three times: once the control's
// data step has failed and its test wait begun, both come back; the control finds both again by
// itself, and the exchange is back (state code 3 in the PLC) within TimerTestConnection + 2 s of
// their return, without Reset, with records flowing both ways.
TEST_F(PlcOutage, BrokerAndServerGoneAtOnceAndBack) {
    startControl(modbusPort_, 500);
    ASSERT_TRUE(run(40000, [this] { return flowing(2); })) << machine_->output() << "\n" << state();
    const int port = modbusPort_;
    for (int outage = 1; outage <= 3; ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage));
        machine_.reset();
        broker_.stop();
        takeReports();
        // The status query fails and the test wait begins.
        ASSERT_TRUE(run(10000, [this] {
            return control_->surface().comm().find("@Omniquay.System.13") != std::string::npos;
        })) << state();
        broker_.start();
        const auto back = Clock::now();
        startMachine(port);
        ASSERT_TRUE(run(20000, [this] { return seen_.good.has_value(); }))
            << machine_->output() << "\n"
            << state();
        EXPECT_LE(*seen_.good - back, std::chrono::seconds(kTimerTestConnection + 2))
            << machine_->output();
        EXPECT_TRUE(run(10000, [this] { return flowing(1); })) << machine_->output() << "\n"
                                                               << state();
    }
    EXPECT_TRUE(control_->system().boxes.empty());
}

// A PLC that takes connections but answers nothing (the machine frozen): the first call
// of a tick waits out the response time-out, the calls after it fail at once, so no tick
// takes two time-outs and the ticks go on. Thawed, the PLC is asked again and the
// exchange resumes without Reset.
TEST_F(PlcOutage, SilentServerCostsAtMostOneTimeOutATick) {
    const int timeoutMs = 1000;
    startControl(modbusPort_, timeoutMs);
    ASSERT_TRUE(run(40000, [this] { return flowing(1); })) << machine_->output() << "\n" << state();

    ASSERT_EQ(::kill(machine_->pid(), SIGSTOP), 0);
    frozen_ = true;
    takeReports();
    ticks_.clear();
    run(10000, [] { return false; });
    ASSERT_GE(ticks_.size(), 3u);
    for (std::size_t i = 0; i < ticks_.size(); ++i)
        EXPECT_LT(ticks_[i], Ms(2 * timeoutMs)) << "tick " << i << " took two time-outs";
    bool timedOut = false, heldBack = false;
    for (const std::string& r : takeReports()) {
        if (r.find("report 463 ") == std::string::npos) continue;
        if (r.find(": no answer from 127.0.0.1:") != std::string::npos) timedOut = true;
        if (r.find(": not sent: 127.0.0.1:") != std::string::npos) heldBack = true;
    }
    EXPECT_TRUE(timedOut);
    EXPECT_TRUE(heldBack);

    ASSERT_EQ(::kill(machine_->pid(), SIGCONT), 0);
    frozen_ = false;
    const std::size_t before = seen_.plcGot.size();
    EXPECT_TRUE(run(15000, [&] { return seen_.plcGot.size() >= before + 2; }))
        << machine_->output() << "\n"
        << state();
}

namespace {

// Our own Modbus server as the PLC, and the server's side played by the test on the
// broker: a PLC that refuses one write of a record.
class RefusedWrite : public RealRig {
  protected:
    static constexpr const char* kKey = "plant/line1/M1_Ravonel_1/";

    static std::string Record(int counter) {
        Variant r = Variant::Array(VarType::I2, 0, 39);
        for (int i = 0; i < 40; ++i)
            r.set(i, Variant::I2(static_cast<std::int16_t>(i == 0 ? counter : counter * 10 + i)));
        return mqtt::ValueToJson(r);
    }

    bool plcHolds(int counter) {
        return plc_.with([&](modbus::ModbusServer& s) {
            for (int i = 0; i < 40; ++i)
                if (s.reg(i) != (i == 0 ? counter : counter * 10 + i)) return false;
            return true;
        });
    }

    // Under the server's lock: the next write of a record is to be refused; refusals so far.
    bool refuse_ = false;
    int refused_ = 0;
    modbus::testing::ServerThread plc_;  // after what its hooks use, so it ends first
};

}  // namespace

// A record whose write the PLC refuses, while the exchange runs, stays due and reaches the
// PLC on the next tick.
TEST_F(RefusedWrite, RecordArrivesOnTheNextTick) {
    plc_.with([&](modbus::ModbusServer& s) {
        // Once armed, the next write of a record is refused; the PLC acknowledges the
        // records it takes.
        s.refuseWrite = [this](int address, int) {
            if (address != 0 || !refuse_) return false;
            refuse_ = false;
            ++refused_;
            return true;
        };
        s.onWrite = [&s](int address, int) {
            if (address == 0) s.reg(40) = s.reg(0);
        };
        return 0;
    });
    broker_.publish(std::string(kKey) + "Status", mqtt::ValueToJson(Variant::I2(1)));
    broker_.publish(std::string(kKey) + "Data_FromPlc", Record(0));
    broker_.publish(std::string(kKey) + "Data_ToPlc", Record(7));
    startControl(plc_.port(), 500);
    ASSERT_TRUE(run(20000, [&] { return plcHolds(7); })) << state();
    // The copy of every entry after entering the data exchange is over.
    run(2500, [] { return false; });

    plc_.with([&](modbus::ModbusServer&) { return refuse_ = true; });
    takeReports();
    broker_.publish(std::string(kKey) + "Data_ToPlc", Record(8));
    const auto wasRefused = [&] {
        return plc_.with([&](modbus::ModbusServer&) { return refused_; }) > 0;
    };
    ASSERT_TRUE(run(10000, wasRefused)) << state();
    EXPECT_FALSE(plcHolds(8));
    bool reported = false;
    for (const std::string& r : takeReports())
        if (r.find("report 464 \"Ch1.M1_T_ravonel<.mM1_rv_datazs>: write: the server") !=
            std::string::npos)
            reported = true;
    EXPECT_TRUE(reported);
    queue_.pump();
    tick();
    EXPECT_TRUE(plcHolds(8)) << state();
}
