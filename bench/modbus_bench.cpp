// The Modbus PLC access over loopback: reading and writing a 40-element order record, and
// the two requests of a record on its way to the PLC (its counter read, the record written),
// against our Modbus server answering on its own thread.
//
// The system calls per request show under strace: each request is one send(), one poll()
// and, for an answer that came in one segment, one recv() on the benchmark's own thread:
//   strace -f -c build-bench/bin/ravonel_modbus_bench --benchmark_filter=BM_ModbusRecordToPlc
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "ModbusPlc.h"
#include "ModbusServer.h"

using namespace ravonel;
using namespace ravonel::modbus;

namespace {

constexpr const char* kRecord = "Ch1.M1_T_ravonel<.mM1_rv_datazs>";
constexpr const char* kCounter = "Ch1.M1_T_ravonel<.mM1_rv_datazsauf>";

class Loopback {
  public:
    Loopback() : server_("127.0.0.1", 0) {
        thread_ = std::thread([this] {
            while (!stop_) server_.poll(5);
        });
        ChannelSettings c;
        c.name = "Ch1";
        c.host = "127.0.0.1";
        c.port = server_.port();
        c.tagFile = "bench.tags";
        c.tags = ParseTagFile(std::string(kRecord) + " 0 i2 40\n" + kCounter + " 40 i2\n",
                              c.tagFile, "Ch1");
        std::vector<ChannelSettings> channels;
        channels.push_back(std::move(c));
        plc = std::make_unique<ModbusPlc>(std::move(channels));
    }
    ~Loopback() {
        plc.reset();
        stop_ = true;
        thread_.join();
    }
    std::unique_ptr<ModbusPlc> plc;

  private:
    ModbusServer server_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_ModbusReadRecord(benchmark::State& state) {
    Loopback loop;
    loop.plc->ReadVariable(kRecord);  // connects
    for (auto _ : state) benchmark::DoNotOptimize(loop.plc->ReadVariable(kRecord));
}
BENCHMARK(BM_ModbusReadRecord)->Unit(benchmark::kMicrosecond);

void BM_ModbusWriteRecord(benchmark::State& state) {
    Loopback loop;
    Variant record = Variant::Array(VarType::I2, 0, 39);
    loop.plc->WriteVariable(kRecord, record);  // connects
    std::int16_t counter = 0;
    for (auto _ : state) {
        record.set(0, Variant::I2(++counter));
        loop.plc->WriteVariable(kRecord, record);
    }
}
BENCHMARK(BM_ModbusWriteRecord)->Unit(benchmark::kMicrosecond);

// What the control asks of the PLC for a record on its way there: the PLC's counter of the
// last record it has, then the new record.
void BM_ModbusRecordToPlc(benchmark::State& state) {
    Loopback loop;
    Variant record = Variant::Array(VarType::I2, 0, 39);
    loop.plc->WriteVariable(kRecord, record);  // connects
    std::int16_t counter = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(loop.plc->ReadVariable(kCounter));
        record.set(0, Variant::I2(++counter));
        loop.plc->WriteVariable(kRecord, record);
    }
}
BENCHMARK(BM_ModbusRecordToPlc)->Unit(benchmark::kMicrosecond);

}  // namespace
