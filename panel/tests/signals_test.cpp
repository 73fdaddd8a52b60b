// What the headless ravonel-panel says about real faults, each against a broker and a
// ravonel-machine of its own: the PLC killed, silent or refusing, the broker killed, a
// wrong password, a broker certificate of another authority, a malformed payload. For
// each, the two lamps (their colour and last error) and the report line (its number and
// its reason) tell the truth a few seconds after the fault begins, and again after it
// ends; the control's communication line and indicator stay what its design says.
//
// The PLC is reached through a forwarder. A wrong setting of the panel's own is a fault
// from its start; it ends when the panel is started again with the right one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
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

constexpr const char* kPanelPassword = "the panel's password";
constexpr int kFaultSeconds = 10;  // the signals say a fault within this time (CI is slow)
constexpr int kEndSeconds = 30;    // and its end (the control's reconnection timers included)

// What the panel says: each lamp's colour (and texts in its line, the last error among
// them), and the report that came since the phase began (number 0: none looked for).
struct Truth {
    std::string server = "green";
    std::string plc = "green";
    std::vector<std::string> lamp;  // texts in the line of the lamp that is red
    int report = 0;
    std::vector<std::string> reason;  // texts in the report's line
    // The control's display as before the fault: its indicator the same, and its
    // communication line not back at the start of the communication.
    bool sameControl = true;
    int stateCode = 0;  // the state code the PLC holds (0: not looked at)
};

class PanelSignals;

struct Fault {
    const char* name;
    Broker_ broker = Broker_::Open;
    std::function<void(PanelSignals&)> start;  // none: all start right
    std::function<void(PanelSignals&)> begin;
    std::function<void(PanelSignals&)> end;
    std::function<Truth(PanelSignals&)> during;
    std::function<Truth(PanelSignals&)> after;
};

class PanelSignals : public ::testing::TestWithParam<Fault>, public OutageRig {
  public:
    PanelSignals() : OutageRig("panel", kPanelPassword) {}
    void SetUp() override {
        makeWork("ravonel-panel-signals");
        ASSERT_FALSE(work_.empty());
    }
    void TearDown() override {
        panel_.reset();
        clear();
    }

    // The headless panel on the broker (with `wrong` a wrong password or the other
    // authority's certificate) and the PLC through the forwarder.
    void startPanel(bool wrong) {
        placeForwarder();
        const std::string server = serverSection(wrong, (work_ / "M1" / "password").string());
        Write(work_ / "M1" / "Ravonel.ini",
              "[General]\nLogfileLevel=1\nTimerNewConnection=2\nTimerTestConnection=2\n"
              "TimerTimeOut=2\n" +
                  server + "[Plc]\nKind=modbus\n[Channel Ch1]\nHost=127.0.0.1\nPort=" +
                  std::to_string(plcPort()) +
                  "\nResponseTimeout=500\nTagFile=" + (work_ / "M1.tags").string() + "\n");
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        panel_ = std::make_unique<Child>();
        panel_->start({RAVONEL_PANEL, "--dir", (work_ / "M1").string(), "--headless", "--tick-ms",
                       "200", "--language", "en"});
        ASSERT_TRUE(panel_->waitFor("server mqtt, plc modbus", 10000)) << panel_->output();
        mark();
    }

    void restartPanel(bool wrong) {
        panel_.reset();
        startPanel(wrong);
    }

    void mark() {
        drain();
        mark_ = panel_->output().size();
    }

    void drain() {
        while (panel_->line(0)) {
        }
        if (machine_)
            while (machine_->line(0)) {
            }
    }

    // The newest line the panel printed for `what` (a lamp side, "comm", "indicator"):
    // what follows the second and the name; empty when none.
    std::string latest(const std::string& what) const {
        std::istringstream in(panel_->output());
        std::string line, now;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            long second = 0;
            std::string name;
            if (!(words >> second >> name) || name != what) continue;
            std::string rest;
            std::getline(words, rest);
            const auto first = rest.find_first_not_of(' ');
            now = first == std::string::npos ? "" : rest.substr(first);
        }
        return now;
    }

    std::string reportLine(const Truth& t) const {
        std::istringstream in(panel_->output().substr(mark_));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("ravonel-panel: ", 0) != 0 ||
                line.find(" report " + std::to_string(t.report) + " ") == std::string::npos)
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

    // Waits until the panel says `t`; then checks each signal, so that a failure shows
    // what each said.
    void expectTruth(const Truth& t, int seconds, const char* phase) {
        SCOPED_TRACE(phase);
        const auto red = [&] { return t.server == "red" ? latest("server") : latest("plc"); };
        const auto says = [&] {
            drain();
            const bool lampText = t.lamp.empty() || Holds(red(), t.lamp);
            return latest("server").rfind(t.server, 0) == 0 && latest("plc").rfind(t.plc, 0) == 0 &&
                   lampText && (t.report == 0 || !reportLine(t).empty()) &&
                   (t.stateCode == 0 || stateCode() == "plc state " + std::to_string(t.stateCode));
        };
        const auto began = Clock::now();
        const bool told = Within(seconds, says);
        const double took = std::chrono::duration<double>(Clock::now() - began).count();
        EXPECT_TRUE(told) << "not within " << seconds << " s";
        if (told) std::printf("[ %s ] %s: told in %.1f s\n", GetParam().name, phase, took);
        EXPECT_EQ(latest("server").rfind(t.server, 0), 0U) << latest("server");
        EXPECT_EQ(latest("plc").rfind(t.plc, 0), 0U) << latest("plc");
        if (!t.lamp.empty()) {
            EXPECT_TRUE(Holds(red(), t.lamp)) << red();
        }
        if (t.report != 0) {
            EXPECT_FALSE(reportLine(t).empty())
                << "no report " << t.report << " with its reason in\n"
                << panel_->output().substr(mark_);
        }
        if (t.stateCode != 0) {
            EXPECT_EQ(stateCode(), "plc state " + std::to_string(t.stateCode))
                << machine_->output();
        }
        if (t.sameControl && !indicator_.empty()) {
            EXPECT_EQ(latest("indicator"), indicator_) << panel_->output();
            EXPECT_EQ(Lines(panel_->output().substr(mark_), "comm      Starting communication"), 0)
                << panel_->output().substr(mark_);
        }
    }

    // The state code the machine's PLC holds now, as its line says.
    std::string stateCode() const {
        std::istringstream in(machine_ ? machine_->output() : "");
        std::string line, now;
        while (std::getline(in, line))
            if (line.rfind("plc state ", 0) == 0) now = line;
        return now;
    }

    // The control's indicator once it is in data exchange and the PLC holds state code 3.
    void rememberControl() {
        ASSERT_TRUE(Within(kEndSeconds,
                           [&] {
                               drain();
                               return Lines(panel_->output(), "comm      Data exchange") > 0 &&
                                      stateCode() == "plc state 3";
                           }))
            << panel_->output() << machine_->output();
        indicator_ = latest("indicator");
        EXPECT_EQ(indicator_, "0x008000 green");
    }

    std::unique_ptr<Child> panel_;
    std::size_t mark_ = 0;
    std::string indicator_;
};

TEST_P(PanelSignals, TellTheTruthDuringAndAfterTheFault) {
    const Fault& f = GetParam();
    Write(work_ / "M1.tags", Tags("M1"));
    ASSERT_NO_FATAL_FAILURE(startBroker(f.broker));
    if (f.start) {
        ASSERT_NO_FATAL_FAILURE(f.start(*this));
    } else {
        ASSERT_NO_FATAL_FAILURE(startMachine(0));
        ASSERT_NO_FATAL_FAILURE(startPanel(false));
        ASSERT_NO_FATAL_FAILURE(expectTruth(Truth{}, kEndSeconds, "before the fault"));
        ASSERT_NO_FATAL_FAILURE(rememberControl());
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

// Both sides answer and the PLC holds state code 3 again.
Truth Back() {
    Truth t;
    t.stateCode = 3;
    return t;
}

void WrongSetting(PanelSignals& s) {
    s.startMachine(0);
    s.startPanel(true);
}

Truth PlcBack(PanelSignals& s) {
    return Truth{"green", "green", {}, 467, {"channel Ch1, " + Port(s.plcPort())}, true, 3};
}

Truth PlcDown(PanelSignals& s, std::vector<std::string> more) {
    std::vector<std::string> reason = {"PLC not answering: channel Ch1, " + Port(s.plcPort())};
    reason.insert(reason.end(), more.begin(), more.end());
    return Truth{"green", "red", {"failing since "}, 466, reason};
}

const Fault kFaults[] = {
    {"PlcKilled", Broker_::Open, nullptr,
     [](PanelSignals& s) {
         ::kill(s.machine_->pid(), SIGKILL);
         s.machine_->wait(5000);
     },
     [](PanelSignals& s) { s.startMachine(s.modbusPort_); },
     [](PanelSignals& s) { return PlcDown(s, {}); }, PlcBack},
    {"PlcSilent", Broker_::Open, nullptr,
     [](PanelSignals& s) { ::kill(s.machine_->pid(), SIGSTOP); },
     [](PanelSignals& s) { ::kill(s.machine_->pid(), SIGCONT); },
     [](PanelSignals& s) { return PlcDown(s, {"error 463"}); }, PlcBack},
    // Nothing listens on the PLC's port from the panel's start; then the machine comes.
    {"PlcRefusing", Broker_::Open,
     [](PanelSignals& s) {
         s.throughForwarder_ = false;
         s.refusing_ = std::make_unique<ravonel::testing::RefusingPort>();
         s.modbusPort_ = s.refusing_->port();
         s.startPanel(false);
     },
     nullptr,
     [](PanelSignals& s) {
         s.refusing_->release();
         s.startMachine(s.modbusPort_);
     },
     [](PanelSignals& s) {
         Truth t = PlcDown(s, {"was refused"});
         t.lamp.push_back("was refused");
         return t;
     },
     PlcBack},
    {"BrokerKilled", Broker_::Open, nullptr, [](PanelSignals& s) { s.broker_->stop(); },
     [](PanelSignals& s) { s.broker_->start(); },
     [](PanelSignals& s) {
         const std::string broker = "broker " + Port(s.broker_->port());
         Truth t{"red",
                 "green",
                 {"failing since "},
                 476,
                 {broker + ": the connection to the broker is lost ("}};
         t.sameControl = false;  // the control says it has no connection to the data server
         return t;
     },
     [](PanelSignals& s) {
         return Truth{
             "green",
             "green",
             {},
             477,
             {"broker " + Port(s.broker_->port()) + ": the connection to the broker stands again"},
             true,
             3};
     }},
    {"WrongPassword", Broker_::Login, WrongSetting, nullptr,
     [](PanelSignals& s) { s.restartPanel(false); },
     [](PanelSignals& s) {
         return Truth{"red",
                      "green",
                      {"failing since ", "user \"panel\""},
                      473,
                      {"broker " + Port(s.broker_->port()), "refused the login of user \"panel\""}};
     },
     [](PanelSignals&) { return Back(); }},
    {"WrongCa", Broker_::Tls, WrongSetting, nullptr, [](PanelSignals& s) { s.restartPanel(false); },
     [](PanelSignals& s) {
         return Truth{"red",
                      "green",
                      {"failing since ", "not trusted"},
                      478,
                      {"localhost:" + std::to_string(s.broker_->port()),
                       "TLS: the broker's certificate is not trusted ("}};
     },
     [](PanelSignals&) { return Back(); }},
    // The machine's next record (a second later) replaces the malformed one.
    {"MalformedPayload", Broker_::Open, nullptr,
     [](PanelSignals& s) {
         s.broker_->publish(std::string(kPrefix) + "/M1_Ravonel_1/Data_ToPlc",
                            "{\"type\":\"i2\",\"value\":[1,2");
     },
     [](PanelSignals&) {},
     [](PanelSignals&) {
         Truth t{"green",
                 "green",
                 {},
                 475,
                 {std::string(kPrefix) + "/M1_Ravonel_1/Data_ToPlc", "byte"}};
         // A record that cannot be read is a transfer error by the control's own rule,
         // shown at its next tick; it clears with the next record.
         t.sameControl = false;
         return t;
     },
     [](PanelSignals&) { return Back(); }},
};

void PrintTo(const Fault& f, std::ostream* out) {
    *out << f.name;
}

INSTANTIATE_TEST_SUITE_P(Faults, PanelSignals, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
