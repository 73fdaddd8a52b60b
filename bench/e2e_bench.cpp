// A new order record on the broker until the control has written it into the PLC's
// registers, end to end over loopback: another client publishes the record (QoS 1,
// retained, as ravonel-machine does), the broker delivers it to the control's data access,
// the notification crosses the host's event queue, the control reads the item, reads the
// PLC's acknowledged counter and writes the record over Modbus TCP to our Modbus server.
// The control is bound to the components its INI file chooses and is in data exchange.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Broker.h"
#include "ChosenControl.h"
#include "ModbusServer.h"
#include "Trace.h"

namespace {

using namespace ravonel;
using Clock = std::chrono::steady_clock;

constexpr const char* kTags =
    "Ch1.M1_T_ravonel<.mM1_rv_datazs>      0    i2  40\n"
    "Ch1.M1_T_ravonel<.mM1_rv_datazsauf>   40   i2\n"
    "Ch1.M1_T_ravonel<.mM1_rv_datavs>      100  i2  40\n"
    "Ch1.M1_T_ravonel<.mM1_rv_datavsauf>   140  i2\n"
    "Ch1.M1_T_ravonel<.mM1_rv_zustand>     150  i2\n";
constexpr int kRecordAddress = 0;
constexpr int kAckAddress = 40;
constexpr const char* kToPlc = "M1_Ravonel_1\\Data_ToPlc";

Variant Record(std::int16_t counter) {
    Variant r = Variant::Array(VarType::I2, 0, 39);
    r.set(0, Variant::I2(counter));
    for (std::int32_t i = 1; i < 40 && counter != 0; ++i)
        r.set(i, Variant::I2(static_cast<std::int16_t>((counter * 7 + i) % 1000)));
    return r;
}

// The PLC: our Modbus server on its own thread. Each record written is acknowledged at
// once by copying its counter, and the newest counter written is what the benchmark waits
// for. The counter is in the record's leading register, which is written last.
class Plc {
  public:
    Plc() : server_("127.0.0.1", 0) {
        server_.onWrite = [this](int address, int count) {
            if (address <= kRecordAddress && kRecordAddress < address + count) {
                server_.reg(kAckAddress) = server_.reg(kRecordAddress);
                written.store(static_cast<std::int16_t>(server_.reg(kRecordAddress)));
            }
        };
        thread_ = std::thread([this] {
            while (!stop_) server_.poll(5);
        });
    }
    ~Plc() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return server_.port(); }
    std::atomic<std::int16_t> written{0};

  private:
    modbus::ModbusServer server_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The broker, the PLC, the server's other side and one control in data exchange.
class Bench {
  public:
    Bench() {
        char pattern[] = "/tmp/ravonel-e2e-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
        folder_ = pattern;
        std::ofstream(folder_ + "/plant.tags") << kTags;
        std::ofstream(folder_ + "/Ravonel.ini")
            << "[General]\nLogfilePath=" << folder_
            << "\nLogfileLevel=1\nTimerNewConnection=2\nTimerTestConnection=2\nTimerTimeOut=2\n"
            << "[DataServer]\nKind=mqtt\nHost=127.0.0.1\nPort=" << broker_.port()
            << "\nClientId=panel1\nTopicPrefix=plant/line1\n"
            << "[Plc]\nKind=modbus\n"
            << "[Channel Ch1]\nHost=127.0.0.1\nPort=" << plc.port()
            << "\nResponseTimeout=1000\nTagFile=plant.tags\n";

        // The server's side: its status word and empty records, retained.
        peer_ = std::make_unique<mqtt::MqttServerFactory>(
            broker_.settings("machine", "plant/line1"), peerQueue_);
        out_ = peer_->CreateDataAccess();
        out_->Connect();
        out_->SetValueWithTimeout("M1_Ravonel_1\\Status", 3, Variant::I2(1));
        out_->SetValueWithTimeout(kToPlc, 3, Record(0));
        out_->SetValueWithTimeout("M1_Ravonel_1\\Data_FromPlc", 3, Record(0));

        control_ = std::make_unique<testing::ChosenControl>(folder_, trace_, queue_);
    }

    ~Bench() {
        control_.reset();
        out_.reset();
        peer_.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    // Ticks the control until it is in data exchange and the "read All" that follows the
    // start is done; false after `seconds`.
    bool reachDataExchange(int seconds) {
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        int after = -1;
        while (Clock::now() < until) {
            run(std::chrono::milliseconds(50));
            if (control_->surface().timerEnabled()) control_->control().Timer_Timer();
            if (after < 0 && shown("DataQVRtoPLC")) after = 0;
            if (after >= 0 && ++after > 10) return true;
        }
        return false;
    }

    // Publishes a record with a new counter; answers the counter.
    std::int16_t publishNext() {
        counter_ = static_cast<std::int16_t>(counter_ % 32000 + 1);
        out_->SetValueWithTimeout(kToPlc, 3, Record(counter_));
        return counter_;
    }

    // Runs the host's queue until the PLC holds `counter`; false after 5 s.
    bool waitWritten(std::int16_t counter) {
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (plc.written.load() != counter) {
            if (Clock::now() > until) return false;
            queue_.pumpWithin(std::chrono::milliseconds(1));
        }
        return true;
    }

    // What went wrong, for the benchmark's error.
    std::string state() const {
        std::string reports;
        for (const std::string& l : lines_)
            if (l.find("report ") != std::string::npos) reports += " | " + l;
        return "comm \"" + control_->surface().comm() + "\", error \"" +
               control_->surface().error() + "\"" + reports;
    }

    Plc plc;

  private:
    // Whether the surface has shown a communication line holding `text`.
    bool shown(const std::string& text) const {
        for (const std::string& l : lines_)
            if (l.rfind("surface comm ", 0) == 0 && l.find(text) != std::string::npos) return true;
        return false;
    }

    void run(std::chrono::milliseconds span) {
        const auto until = Clock::now() + span;
        while (Clock::now() < until) queue_.pumpWithin(std::chrono::milliseconds(5));
    }

    std::string folder_;
    mqtt::testing::Broker broker_;
    mqtt::testing::PumpQueue queue_;
    mqtt::testing::PumpQueue peerQueue_;
    std::unique_ptr<mqtt::MqttServerFactory> peer_;
    std::shared_ptr<DataAccess> out_;
    std::vector<std::string> lines_;
    sim::Trace trace_{[this](const std::string& l) { lines_.push_back(l); }};
    std::unique_ptr<testing::ChosenControl> control_;
    std::int16_t counter_ = 0;
};

void BM_NotifyToPlcWrite(benchmark::State& state) {
    std::unique_ptr<Bench> bench;
    try {
        bench = std::make_unique<Bench>();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    if (!bench->reachDataExchange(20)) {
        state.SkipWithError(("no data exchange within 20 s: " + bench->state()).c_str());
        return;
    }
    // One record through before timing: the whole path works.
    if (!bench->waitWritten(bench->publishNext())) {
        state.SkipWithError(("the first record did not reach the PLC: " + bench->state()).c_str());
        return;
    }
    for (auto _ : state) {
        if (!bench->waitWritten(bench->publishNext())) {
            state.SkipWithError(("a record did not reach the PLC: " + bench->state()).c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NotifyToPlcWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
