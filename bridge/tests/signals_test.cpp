// What ravonel-bridge says about real faults, each against a broker and a ravonel-machine
// of its own: the PLC killed, silent or refusing, the broker killed, a wrong password, a
// broker certificate of another authority, a malformed payload. For each, /healthz, the
// two _up metrics and the report (its number and its reason) in the bridge's output tell
// the truth a few seconds after the fault begins, and again after it ends.
//
// The PLC is reached through a forwarder, which can refuse every connection while the
// machine runs on. A wrong setting of the bridge's own is a fault from its start; it ends
// when the bridge is started again with the right one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Broker.h"
#include "Child.h"
#include "OutageRig.h"
#include "Rig.h"

namespace {

namespace fs = std::filesystem;
using namespace ravonel::bridge::testing;
using ravonel::mqtt::testing::Broker;
using ravonel::mqtt::testing::BrokerOptions;
using ravonel::mqtt::testing::Forwarder;
using ravonel::mqtt::testing::TestCertificates;
using ravonel::testing::Child;

constexpr const char* kBridgePassword = "the bridge's password";
constexpr int kFaultSeconds = 10;  // the signals say a fault within this time (CI is slow)
constexpr int kEndSeconds = 30;    // and its end (the control's reconnection timers included)

// What the signals say: the _up metrics, the health answer (status, texts in its body),
// and the report that came since the phase began (number 0: none looked for).
struct Truth {
    int plcUp = 1;
    int brokerUp = 1;
    int status = 200;  // 0: not looked at
    std::vector<std::string> health;
    int report = 0;
    std::vector<std::string> reason;  // texts in the report's line
};

class Signals;

struct Fault {
    const char* name;
    Broker_ broker = Broker_::Open;
    // The fault from the start: how the machine and the bridge start (after the broker);
    // none: both start right and the signals say so before `begin`.
    std::function<void(Signals&)> start;
    std::function<void(Signals&)> begin;
    std::function<void(Signals&)> end;
    std::function<Truth(Signals&)> during;
    std::function<Truth(Signals&)> after;
};

class Signals : public ::testing::TestWithParam<Fault>, public OutageRig {
  public:
    Signals() : OutageRig("bridge", kBridgePassword) {}
    void SetUp() override {
        makeWork("ravonel-signals");
        ASSERT_FALSE(work_.empty());
    }
    void TearDown() override {
        bridge_.reset();
        clear();
    }

    // The bridge with one machine, its PLC through the forwarder, its data server on the
    // broker (with `wrong` a wrong password or the other authority's certificate).
    void startBridge(bool wrong) {
        placeForwarder();
        const std::string server = serverSection(wrong, "password");
        Write(work_ / "M1" / "Ravonel.ini",
              "[General]\nLogfileLevel=1\nTimerNewConnection=2\nTimerTestConnection=2\n"
              "TimerTimeOut=2\n" +
                  server + "[Plc]\nKind=modbus\n[Channel Ch1]\nHost=127.0.0.1\nPort=" +
                  std::to_string(plcPort()) + "\nResponseTimeout=500\nTagFile=../M1.tags\n");
        Write(work_ / "bridge.ini",
              "[Bridge]\nMachines=M1\nListen=127.0.0.1:0\n[Health]\nPlcGraceSeconds=1\n"
              "[Machine M1]\nNumber=1\nDesignation=M1\nFolder=M1\n");
        bridge_ = std::make_unique<Child>();
        bridge_->start(
            {RAVONEL_BRIDGE, "--config", (work_ / "bridge.ini").string(), "--tick-ms", "200"});
        const auto address = bridge_->waitFor("metrics http://127.0.0.1:", 10000);
        ASSERT_TRUE(address) << bridge_->output();
        httpPort_ = std::atoi(address->c_str() + address->rfind(':') + 1);
        mark();
    }

    void restartBridge(bool wrong) {
        bridge_.reset();
        startBridge(wrong);
    }

    // The bridge's output from here on is the phase's.
    void mark() {
        drain();
        mark_ = bridge_->output().size();
    }

    // Waits until every signal says `t`; then checks each, so that a failure shows what
    // each said.
    void expectTruth(const Truth& t, int seconds, const char* phase) {
        SCOPED_TRACE(phase);
        std::map<std::string, double> s;
        Answer health;
        const auto began = Clock::now();
        const auto says = [&] {
            drain();
            s = Samples(Get(httpPort_, "/metrics").body);
            health = Get(httpPort_, "/healthz");
            return s["ravonel_plc_up{machine=\"M1\"}"] == t.plcUp &&
                   s["ravonel_broker_up{machine=\"M1\"}"] == t.brokerUp &&
                   (t.status == 0 || health.status == t.status) && Holds(health.body, t.health) &&
                   (t.report == 0 || !reportLine(t).empty());
        };
        const bool told = Within(seconds, says);
        const double took = std::chrono::duration<double>(Clock::now() - began).count();
        EXPECT_TRUE(told) << "not within " << seconds << " s";
        if (told) std::printf("[ %s ] %s: told in %.1f s\n", GetParam().name, phase, took);
        EXPECT_EQ(s["ravonel_plc_up{machine=\"M1\"}"], t.plcUp);
        EXPECT_EQ(s["ravonel_broker_up{machine=\"M1\"}"], t.brokerUp);
        if (t.status != 0) {
            EXPECT_EQ(health.status, t.status) << health.body;
        }
        EXPECT_TRUE(Holds(health.body, t.health)) << health.body;
        if (t.report != 0) {
            EXPECT_FALSE(reportLine(t).empty())
                << "no report " << t.report << " with its reason in\n"
                << bridge_->output().substr(mark_);
        }
    }

    void drain() {
        while (bridge_->line(0)) {
        }
        if (machine_)
            while (machine_->line(0)) {
            }
    }

    // The phase's first line of the report with every text of its reason.
    std::string reportLine(const Truth& t) const {
        std::istringstream in(bridge_->output().substr(mark_));
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("M1: report " + std::to_string(t.report) + " ") == std::string::npos)
                continue;
            if (Holds(line, t.reason)) return line;
        }
        return "";
    }

    static bool Holds(const std::string& text, const std::vector<std::string>& parts) {
        for (const std::string& p : parts)
            if (text.find(p) == std::string::npos) return false;
        return true;
    }

    std::unique_ptr<Child> bridge_;
    int httpPort_ = 0;
    std::size_t mark_ = 0;
};

TEST_P(Signals, TellTheTruthDuringAndAfterTheFault) {
    const Fault& f = GetParam();
    Write(work_ / "M1.tags", Tags("M1"));
    ASSERT_NO_FATAL_FAILURE(startBroker(f.broker));
    if (f.start) {
        ASSERT_NO_FATAL_FAILURE(f.start(*this));
    } else {
        ASSERT_NO_FATAL_FAILURE(startMachine(0));
        ASSERT_NO_FATAL_FAILURE(startBridge(false));
        ASSERT_NO_FATAL_FAILURE(expectTruth(Truth{}, kEndSeconds, "before the fault"));
        mark();
        f.begin(*this);
    }
    ASSERT_NO_FATAL_FAILURE(expectTruth(f.during(*this), kFaultSeconds, "during the fault"));
    mark();
    f.end(*this);
    expectTruth(f.after(*this), kEndSeconds, "after the fault");
}

std::string Port(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

// A wrong setting of the bridge's: the machine right, the bridge with the wrong one.
void WrongSetting(Signals& s) {
    s.startMachine(0);
    s.startBridge(true);
}

Truth PlcBack(Signals& s) {
    return Truth{1, 1, 200, {}, 467, {"channel Ch1, " + Port(s.plcPort())}};
}

const Fault kFaults[] = {
    {"PlcKilled", Broker_::Open, nullptr,
     [](Signals& s) {
         ::kill(s.machine_->pid(), SIGKILL);
         s.machine_->wait(5000);
     },
     [](Signals& s) { s.startMachine(s.modbusPort_); },
     [](Signals& s) {
         return Truth{0,   1,
                      503, {"M1: PLC failing for "},
                      466, {"\"PLC not answering: channel Ch1, " + Port(s.plcPort())}};
     },
     PlcBack},
    {"PlcSilent", Broker_::Open, nullptr, [](Signals& s) { ::kill(s.machine_->pid(), SIGSTOP); },
     [](Signals& s) { ::kill(s.machine_->pid(), SIGCONT); },
     [](Signals& s) {
         return Truth{0,   1,
                      503, {"M1: PLC failing for "},
                      466, {"\"PLC not answering: channel Ch1, " + Port(s.plcPort()), "error 463"}};
     },
     PlcBack},
    // Nothing listens on the PLC's port from the bridge's start; then the machine comes.
    {"PlcRefusing", Broker_::Open,
     [](Signals& s) {
         s.throughForwarder_ = false;
         s.refusing_ = std::make_unique<ravonel::testing::RefusingPort>();
         s.modbusPort_ = s.refusing_->port();
         s.startBridge(false);
     },
     nullptr,
     [](Signals& s) {
         s.refusing_->release();
         s.startMachine(s.modbusPort_);
     },
     [](Signals& s) {
         return Truth{
             0,   1,
             503, {"M1: PLC failing for ", Port(s.plcPort()) + " was refused"},
             466, {"\"PLC not answering: channel Ch1, " + Port(s.plcPort()), "was refused"}};
     },
     PlcBack},
    // The network between the bridge and the PLC: every connection ended, new ones reset.
    {"PlcCut", Broker_::Open, nullptr, [](Signals& s) { s.plc_->cut(); },
     [](Signals& s) { s.plc_->restore(); },
     [](Signals& s) {
         return Truth{0,   1,
                      503, {"M1: PLC failing for ", Port(s.plcPort())},
                      466, {"\"PLC not answering: channel Ch1, " + Port(s.plcPort())}};
     },
     PlcBack},
    {"BrokerKilled", Broker_::Open, nullptr, [](Signals& s) { s.broker_->stop(); },
     [](Signals& s) { s.broker_->start(); },
     [](Signals& s) {
         const std::string broker = "broker " + Port(s.broker_->port());
         return Truth{1,   0,
                      503, {"M1: broker failing for ", broker},
                      476, {broker + ": the connection to the broker is lost ("}};
     },
     [](Signals& s) {
         return Truth{
             1,
             1,
             200,
             {},
             477,
             {"broker " + Port(s.broker_->port()) + ": the connection to the broker stands again"}};
     }},
    {"WrongPassword", Broker_::Login, WrongSetting, nullptr,
     [](Signals& s) { s.restartBridge(false); },
     [](Signals& s) {
         return Truth{
             1,   0,
             503, {"M1: broker failing for ", "user \"bridge\""},
             473, {"broker " + Port(s.broker_->port()), "refused the login of user \"bridge\""}};
     },
     [](Signals&) { return Truth{}; }},
    {"WrongCa", Broker_::Tls, WrongSetting, nullptr, [](Signals& s) { s.restartBridge(false); },
     [](Signals& s) {
         return Truth{1,
                      0,
                      503,
                      {"M1: broker failing for ", "not trusted"},
                      478,
                      {"localhost:" + std::to_string(s.broker_->port()),
                       "TLS: the broker's certificate is not trusted ("}};
     },
     [](Signals&) { return Truth{}; }},
    // The machine's next record (a second later) replaces the malformed one.
    {"MalformedPayload", Broker_::Open, nullptr,
     [](Signals& s) {
         s.broker_->publish(std::string(kPrefix) + "/M1_Ravonel_1/Data_ToPlc",
                            "{\"type\":\"i2\",\"value\":[1,2");
     },
     [](Signals&) {},
     [](Signals&) {
         return Truth{1,  1,   0,
                      {}, 475, {std::string(kPrefix) + "/M1_Ravonel_1/Data_ToPlc", "byte"}};
     },
     [](Signals&) { return Truth{}; }},
};

// A fault shows as its name in the test's messages.
void PrintTo(const Fault& f, std::ostream* out) {
    *out << f.name;
}

INSTANTIATE_TEST_SUITE_P(Faults, Signals, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
