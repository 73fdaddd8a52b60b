// The headless programs from outside, each in a process of its own: ravonel-panel
// --headless, and ravonel-bridge with one machine (`program` 0 and 1). The benchmark is
// the broker's other side and the PLC: Mosquitto in a process of its own, our Modbus
// server on a thread here, a plain libmosquitto publisher. So the CPU and memory measured
// are the program's alone, from the kernel's accounting of its process.
//
// BM_HeadlessProcess: once a record has gone through and the program has been left alone
// for a while, its CPU over a quiet window (`idle_cpu_percent`, % of one core); then
// records one at a time, back to back (`gap_ms` 0: each as soon as the one before is in the
// PLC) or 10 ms apart: the latency from the publish until the PLC has the record
// (`median_us`, `p99_us`) and the process's CPU over the run per record, the pauses
// between records included (`cpu_us_per_record`), its resident memory (`rss_mib`).
//
// BM_Flood: records as fast as the broker takes them (the next one as soon as fewer than
// 20 are unacknowledged) for `seconds`; `newest_after_ms` is the time from the flood's end
// (the broker acknowledged its last record) until the PLC holds the newest record, each of
// its 40 registers as published. `held` says whether it still does half a second later
// (no stale record written over it), `behind_records` how many records the PLC's record is
// behind the newest at the end, `torn_writes` how many record writes did not match any
// record published.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Broker.h"
#include "ModbusServer.h"
#include "PlainPublisher.h"
#include "Process.h"
#include "TagFile.h"
#include "outside/Variant.h"
#include "records/Names.h"

namespace {

using namespace ravonel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kPrefix = "plant/line1";
constexpr const char* kToPlc = "M1_Ravonel_1\\Data_ToPlc";
constexpr int kRecordAddress = modbus::StandardLayout::kRecordToPlc;
constexpr int kAckAddress = modbus::StandardLayout::kAckToPlc;
constexpr int kRecord = modbus::StandardLayout::kRecordRegisters;

// Record number `seq` (from 0): the counter 1..32000 in the leading element, which the
// PLC acknowledges, the number itself in the next two, and contents that follow from it,
// so that the PLC's registers tell which record they hold and whether it is whole.
std::vector<std::int16_t> Contents(long seq) {
    std::vector<std::int16_t> v(kRecord);
    v[0] = static_cast<std::int16_t>(seq % 32000 + 1);
    v[1] = static_cast<std::int16_t>((seq >> 15) & 0x7fff);
    v[2] = static_cast<std::int16_t>(seq & 0x7fff);
    for (int i = 3; i < kRecord; ++i) v[i] = static_cast<std::int16_t>((seq * 7 + i) % 1000);
    return v;
}

Variant Record(long seq) {
    const std::vector<std::int16_t> v = Contents(seq);
    Variant r = Variant::Array(VarType::I2, 0, kRecord - 1);
    for (std::int32_t i = 0; i < kRecord; ++i) r.set(i, Variant::I2(v[i]));
    return r;
}

// The PLC: our Modbus server on a thread of its own. A record written is acknowledged at
// once by copying its counter; the record it now holds is noted with the time, -1 when
// its registers match no record published (torn or garbled).
class Plc {
  public:
    Plc() : server_("127.0.0.1", 0) {
        server_.onWrite = [this](int address, int count) {
            if (address > kRecordAddress || kRecordAddress >= address + count) return;
            server_.reg(kAckAddress) = server_.reg(kRecordAddress);
            const auto at = [this](int i) {
                return static_cast<std::int16_t>(server_.reg(kRecordAddress + i));
            };
            const long seq = (static_cast<long>(at(1)) << 15) | at(2);
            bool whole = seq >= 0;
            const std::vector<std::int16_t> expected = Contents(seq);
            for (int i = 0; whole && i < kRecord; ++i) whole = at(i) == expected[i];
            {
                std::lock_guard lock(mutex_);
                holds_ = whole ? seq : -1;
                since_ = Clock::now();
                if (!whole) ++torn_;
            }
            changed_.notify_all();
        };
        thread_ = std::thread([this] {
            while (!stop_) server_.poll(5);
        });
    }
    ~Plc() {
        stop_ = true;
        thread_.join();
    }
    Plc(const Plc&) = delete;
    Plc& operator=(const Plc&) = delete;
    int port() const { return server_.port(); }

    // Waits until the PLC holds record `seq`; the time it came, or nothing after `wait`.
    std::optional<Clock::time_point> waitFor(long seq, std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, wait, [&] { return holds_ == seq; })) return std::nullopt;
        return since_;
    }
    long holds() {
        std::lock_guard lock(mutex_);
        return holds_;
    }
    long torn() {
        std::lock_guard lock(mutex_);
        return torn_;
    }

  private:
    modbus::ModbusServer server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    long holds_ = -2;  // nothing written yet
    Clock::time_point since_;
    long torn_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The programs as this build has them; empty when it built them not.
std::string ProgramFile(int program) {
    return program == 0 ? RAVONEL_PANEL_PROGRAM : RAVONEL_BRIDGE_PROGRAM;
}

// The broker, the PLC, the publisher and the program under measure in its folder.
class Setup {
  public:
    explicit Setup(int program) {
        const std::string file = ProgramFile(program);
        if (file.empty() || !fs::exists(file))
            throw std::runtime_error("this build has not built the program measured");
        char pattern[] = "/tmp/ravonel-process-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
        work_ = pattern;
        broker_.start();
        publisher = std::make_unique<bench::PlainPublisher>(broker_.port(), kPrefix, "machine");
        publisher->set("M1_Ravonel_1\\Status", Variant::I2(1));
        publisher->set("M1_Ravonel_1\\Data_FromPlc", Record(0));
        publisher->set(kToPlc, Record(0));
        const fs::path folder = work_ / "m1";
        fs::create_directories(folder);
        std::ofstream(folder / "plant.tags") << modbus::StandardTagFile(names::NamesOf("M1", 1));
        std::ofstream(folder / "Ravonel.ini")
            << "[General]\nLogfileLevel=1\nTimerNewConnection=2\nTimerTestConnection=2\n"
            << "TimerTimeOut=2\n[DataServer]\nKind=mqtt\nHost=127.0.0.1\nPort=" << broker_.port()
            << "\nClientId=ravonel\nTopicPrefix=" << kPrefix << "\n[Plc]\nKind=modbus\n"
            << "[Channel Ch1]\nHost=127.0.0.1\nPort=" << plc.port()
            << "\nResponseTimeout=1000\nTagFile=plant.tags\n";
        if (program == 0) {
            child = std::make_unique<bench::ChildProcess>(
                std::vector<std::string>{file, "--dir", folder.string(), "--headless", "--ticks",
                                         "100000", "--tick-ms", "1000"},
                std::vector<std::string>{"QT_QPA_PLATFORM=offscreen"},
                (work_ / "output.log").string());
        } else {
            std::ofstream(work_ / "bridge.ini")
                << "[Bridge]\nMachines=M1\nListen=127.0.0.1:0\nLanguage=1033\n"
                << "[Machine M1]\nNumber=1\nCurrent=1\nDesignation=M1\nFolder=m1\n";
            child = std::make_unique<bench::ChildProcess>(
                std::vector<std::string>{file, "--config", (work_ / "bridge.ini").string()},
                std::vector<std::string>{}, (work_ / "output.log").string());
        }
    }
    ~Setup() {
        child.reset();
        publisher.reset();
        std::error_code ec;
        fs::remove_all(work_, ec);
    }
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;

    // Publishes the next record; answers its number and when it went out.
    std::pair<long, Clock::time_point> publish() {
        const long seq = ++seq_;
        const auto at = Clock::now();
        if (!publisher->set(kToPlc, Record(seq)))
            throw std::runtime_error("the publisher lost the broker");
        return {seq, at};
    }

    // A record through within 90 s, a new one each second until then; then the program is
    // left alone for `settle`.
    void ready(std::chrono::seconds settle) {
        const auto until = Clock::now() + std::chrono::seconds(90);
        for (;;) {
            if (!child->running()) fail("ended before a record went through");
            if (plc.waitFor(publish().first, std::chrono::seconds(1))) break;
            if (Clock::now() > until) fail("no record reached the PLC within 90 s");
        }
        std::this_thread::sleep_for(settle);
    }

    [[noreturn]] void fail(const std::string& what) {
        throw std::runtime_error(what + "; its output: " + child->tail());
    }

    Plc plc;
    std::unique_ptr<bench::PlainPublisher> publisher;
    std::unique_ptr<bench::ChildProcess> child;

  private:
    fs::path work_;
    mqtt::testing::Broker broker_;
    long seq_ = 0;
};

double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(rank, v.size() - 1)];
}

void BM_HeadlessProcess(benchmark::State& state) {
    const int program = static_cast<int>(state.range(0));
    const std::int64_t gapMs = state.range(1);
    const int records = static_cast<int>(state.range(2));
    try {
        Setup s(program);
        s.ready(std::chrono::seconds(5));
        // Quiet windows until one keeps the same threads throughout.
        double idle = -1;
        for (int i = 0; i < 3 && idle < 0; ++i)
            idle = s.child->cpuPercentOver(std::chrono::seconds(10));
        if (idle < 0) s.fail("its threads kept changing while it was idle");
        // A warm-up, then the measured run.
        std::vector<double> latencies;
        double cpuNs = 0;
        bool threadsChanged = false;
        for (auto _ : state) {
            for (int round = 0; round < 2; ++round) {
                const int count = round == 0 ? 300 : records;
                latencies.clear();
                const long threads = s.child->threads();
                const double cpuStart = s.child->cpuNs();
                const double statStart = s.child->statCpuNs();
                auto previous = Clock::now();
                for (int i = 0; i < count; ++i) {
                    std::this_thread::sleep_until(previous + std::chrono::milliseconds(gapMs));
                    const auto [seq, at] = s.publish();
                    previous = at;
                    const auto landed = s.plc.waitFor(seq, std::chrono::seconds(5));
                    if (!landed) s.fail("a record did not reach the PLC within 5 s");
                    latencies.push_back(
                        std::chrono::duration<double, std::micro>(*landed - at).count());
                }
                // A thread that ended took its CPU out of the scheduler's statistics: then
                // the process's own times count.
                threadsChanged = s.child->threads() != threads;
                cpuNs =
                    threadsChanged ? s.child->statCpuNs() - statStart : s.child->cpuNs() - cpuStart;
            }
        }
        state.counters["idle_cpu_percent"] = idle;
        state.counters["cpu_us_per_record"] = cpuNs / 1000.0 / records;
        state.counters["median_us"] = Quantile(latencies, 0.5);
        state.counters["p99_us"] = Quantile(latencies, 0.99);
        state.counters["rss_mib"] = static_cast<double>(s.child->statusKib("VmRSS")) / 1024.0;
        state.counters["threads"] = static_cast<double>(s.child->threads());
        state.counters["threads_changed"] = threadsChanged;
        state.counters["gap_ms"] = static_cast<double>(gapMs);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_HeadlessProcess)
    ->ArgNames({"program", "gap_ms", "records"})
    ->Args({0, 0, 20000})
    ->Args({0, 10, 2000})
    ->Args({1, 0, 20000})
    ->Args({1, 10, 2000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_Flood(benchmark::State& state) {
    const int program = static_cast<int>(state.range(0));
    const std::int64_t seconds = state.range(1);
    constexpr long kWindow = 20;  // unacknowledged records at most
    try {
        Setup s(program);
        s.ready(std::chrono::seconds(3));
        double after = 0;
        long published = 0, newest = 0;
        long behind = 0;
        bool landed = false, held = false;
        for (auto _ : state) {
            const long acknowledgedBefore = s.publisher->acknowledged();
            const auto end = Clock::now() + std::chrono::seconds(seconds);
            while (Clock::now() < end) {
                if (published - (s.publisher->acknowledged() - acknowledgedBefore) >= kWindow) {
                    std::this_thread::yield();
                    continue;
                }
                newest = s.publish().first;
                ++published;
            }
            const auto drained = Clock::now() + std::chrono::seconds(10);
            while (s.publisher->acknowledged() - acknowledgedBefore < published) {
                if (Clock::now() > drained) s.fail("the broker did not acknowledge the flood");
                std::this_thread::yield();
            }
            const auto over = Clock::now();
            const auto at = s.plc.waitFor(newest, std::chrono::seconds(60));
            landed = at.has_value();
            after =
                std::chrono::duration<double, std::milli>((at ? *at : Clock::now()) - over).count();
            if (landed) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                held = s.plc.holds() == newest;
            }
            behind = newest - s.plc.holds();
            if (!s.child->running()) s.fail("ended during the flood");
        }
        state.counters["newest_after_ms"] = std::max(0.0, after);
        state.counters["landed"] = landed;
        state.counters["held"] = held;
        state.counters["behind_records"] = static_cast<double>(behind);
        state.counters["torn_writes"] = static_cast<double>(s.plc.torn());
        state.counters["records"] = static_cast<double>(published);
        state.counters["records_per_s"] =
            static_cast<double>(published) / static_cast<double>(seconds);
        state.counters["rss_peak_mib"] = static_cast<double>(s.child->statusKib("VmHWM")) / 1024.0;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_Flood)
    ->ArgNames({"program", "seconds"})
    ->Args({0, 10})
    ->Args({1, 10})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
