// The control against the real protocols: a Mosquitto broker of its own, ravonel-machine
// as the PLC (Modbus TCP) and as the data server's other side (MQTT), and the component
// choice reading the control's INI file. A record goes from the server to the PLC and one
// from the PLC to the server; the PLC server going away is reported with the variable and
// the cause, and the exchange resumes once it is back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "Broker.h"
#include "Child.h"
#include "ChosenControl.h"
#include "JsonValue.h"
#include "Trace.h"

using namespace ravonel;
using ravonel::testing::Child;
using ravonel::testing::ChosenControl;

namespace {

constexpr const char* kTags =
    "Ch1.M1_T_ravonel<.mM1_rv_datazs>      0    i2  40\n"
    "Ch1.M1_T_ravonel<.mM1_rv_datazsauf>   40   i2\n"
    "Ch1.M1_T_ravonel<.mM1_rv_datavs>      100  i2  40\n"
    "Ch1.M1_T_ravonel<.mM1_rv_datavsauf>   140  i2\n"
    "Ch1.M1_T_ravonel<.mM1_rv_zustand>     150  i2\n";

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
            std::to_string(port), "--broker-port", std::to_string(broker_.port()), "--prefix",
            "plant/line1", "--publish-every", "2", "--offer-every", "3", "--ack-after", "0"});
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
                  "[DataServer]\nKind=mqtt\nHost=127.0.0.1\nPort=" +
                  std::to_string(broker_.port()) +
                  "\nClientId=panel1\nTopicPrefix=plant/line1\n"
                  "[Plc]\nKind=modbus\n"
                  "[Channel Ch1]\nHost=127.0.0.1\nPort=" +
                  std::to_string(modbusPort_) + "\nResponseTimeout=500\nTagFile=plant.tags\n");
        control_ = std::make_unique<ChosenControl>(folder_, trace_, queue_);
    }

    // Runs the control (a tick every 200 ms, notifications in between) until the machine
    // prints a line that starts with `prefix` followed by a counter other than 0, or `ms`
    // have passed; the line, or nothing.
    std::optional<std::string> runUntil(const std::string& prefix, int ms) {
        const auto matches = [&prefix](const std::string& line) {
            return line.rfind(prefix, 0) == 0 && line.size() > prefix.size() &&
                   line[prefix.size()] >= '1' && line[prefix.size()] <= '9';
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        auto tick = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < until) {
            queue_.pumpWithin(std::chrono::milliseconds(5));
            if (std::chrono::steady_clock::now() >= tick) {
                tick += std::chrono::milliseconds(200);
                if (control_->surface().timerEnabled()) control_->control().Timer_Timer();
            }
            if (!machine_) continue;
            while (auto line = machine_->line(1))
                if (matches(*line)) return line;
        }
        return std::nullopt;
    }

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
