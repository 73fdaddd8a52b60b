// A new order record on the broker until the control has written it into the PLC's
// registers, end to end over loopback: another client publishes the record (QoS 1,
// retained, as ravonel-machine does), the broker delivers it to the control's data access,
// the notification crosses the host's event queue, the control reads the item, reads the
// PLC's acknowledged counter and writes the record over Modbus TCP to our Modbus server.
// The control is bound to the components its INI file chooses and is in data exchange.
//
// Beside it, in every repetition, record for record on the same broker and Modbus server,
// the floor of that path: plain blocking calls on one thread, a publish, the broker's
// delivery read on a plain libmosquitto subscriber's socket, one read of one register and
// one write of 40 registers with a plain libmodbus client. No bridge over these protocols
// can do with less; the end-to-end benchmark reports its median and 99th percentile as
// ratios to that repetition's floor (`floor_ratio`, `p99_floor_ratio`).
//
// And what the headless path costs the process that hosts it: CPU of all its threads per
// record and resident memory. The threads of the benchmark's own stand-ins (the PLC's
// Modbus server, the publisher's client) are left out by thread id, and so is the
// publishing on the host's thread; the broker runs in a process of its own.
//
// Both take `gap_ms`: 0 sends each record as soon as the one before is in the PLC, 10
// sends them 10 ms apart.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <modbus.h>
#include <mosquitto.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Broker.h"
#include "ChosenControl.h"
#include "JsonValue.h"
#include "ModbusServer.h"
#include "PlainPublisher.h"
#include "TagFile.h"
#include "Topic.h"
#include "Trace.h"
#include "records/Names.h"

namespace {

using namespace ravonel;
using Clock = std::chrono::steady_clock;

const std::string kTags = modbus::StandardTagFile(names::NamesOf("M1", 1));
constexpr int kRecordAddress = modbus::StandardLayout::kRecordToPlc;
constexpr int kAckAddress = modbus::StandardLayout::kAckToPlc;
const std::string kToPlc = ravonel::names::ItemToPlc(ravonel::names::InstanzSchluessel("M1", 1));

// Latencies of the timed iterations, in microseconds.
struct Samples {
    std::vector<double> us;

    void add(Clock::duration d) {
        us.push_back(std::chrono::duration<double, std::micro>(d).count());
    }
    // The q-quantile (0 to 1) by the nearest rank.
    double quantile(double q) {
        if (us.empty()) return 0;
        std::sort(us.begin(), us.end());
        const auto rank = static_cast<std::size_t>(q * static_cast<double>(us.size() - 1) + 0.5);
        return us[std::min(rank, us.size() - 1)];
    }
};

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

using Publisher = bench::PlainPublisher;

// What the process costs, from the kernel's accounting of each thread.
long ThreadId() {
    return static_cast<long>(::syscall(SYS_gettid));
}

// The ids of the process's threads now.
std::set<long> Threads() {
    std::set<long> ids;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return ids;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        ids.insert(std::strtol(entry->d_name, nullptr, 10));
    }
    ::closedir(dir);
    return ids;
}

// Nanoseconds on a CPU of the process's threads other than `leftOut`, from the scheduler's
// statistics (the first field of /proc/self/task/ID/schedstat). Threads that ended are no
// longer counted, so the spans measured keep the same threads throughout.
double CpuNs(const std::set<long>& leftOut) {
    double ns = 0;
    for (long id : Threads()) {
        if (leftOut.count(id) != 0) continue;
        const std::string file = "/proc/self/task/" + std::to_string(id) + "/schedstat";
        std::FILE* f = std::fopen(file.c_str(), "r");
        if (f == nullptr) continue;
        unsigned long long onCpu = 0;
        if (std::fscanf(f, "%llu", &onCpu) == 1) ns += static_cast<double>(onCpu);
        std::fclose(f);
    }
    return ns;
}

// Nanoseconds on a CPU of the calling thread.
double ThreadCpuNs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The process's resident memory in MiB (/proc/self/statm).
double ResidentMiB() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long long size = 0, resident = 0;
    const int read = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    if (read != 2) return 0;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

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
        out_ = std::make_unique<Publisher>(broker_.port(), "plant/line1", "machine");
        if (!out_->set("M1_Ravonel_1\\Status", Variant::I2(1)) || !out_->set(kToPlc, Record(0)) ||
            !out_->set("M1_Ravonel_1\\Data_FromPlc", Record(0))) {
            throw std::runtime_error("the server's side cannot publish");
        }

        // Every thread so far is the benchmark's stand-in (the PLC's server, the publisher's
        // client); the host's thread and whatever the control starts are the path's own.
        standIns_ = Threads();
        standIns_.erase(ThreadId());
        residentBeforeControl_ = ResidentMiB();
        control_ = std::make_unique<testing::ChosenControl>(folder_, trace_, queue_);
    }

    ~Bench() {
        control_.reset();
        out_.reset();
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
            if (after < 0 && readShown_) after = 0;
            if (after >= 0 && ++after > 10) return true;
        }
        return false;
    }

    // Publishes a record with a new counter; answers the counter, 0 when it could not.
    std::int16_t publishNext() {
        counter_ = static_cast<std::int16_t>(counter_ % 32000 + 1);
        if (!out_->set(kToPlc, Record(counter_))) return 0;
        return counter_;
    }

    // Runs the host's queue until the PLC holds `counter`; false after 5 s.
    bool waitWritten(std::int16_t counter) {
        if (counter == 0) return false;  // not published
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
        for (const std::string& l : reports_) reports += " | " + l;
        return "comm \"" + control_->surface().comm() + "\", error \"" +
               control_->surface().error() + "\"" + reports;
    }

    int brokerPort() const { return broker_.port(); }

    // Runs the host's queue until `at`: the pause between records spaced apart.
    void runUntil(Clock::time_point at) {
        for (auto now = Clock::now(); now < at; now = Clock::now())
            queue_.pumpWithin(std::chrono::duration_cast<std::chrono::milliseconds>(at - now) +
                              std::chrono::milliseconds(1));
    }

    Plc plc;

    // Nanoseconds on a CPU of the process's threads but the stand-ins'.
    double cpuNs() const { return CpuNs(standIns_); }
    // How many threads cpuNs() counts.
    std::size_t ownThreads() const { return Threads().size() - standIns_.size(); }
    double residentBeforeControl() const { return residentBeforeControl_; }

  private:
    // Keeps what the benchmark asks of the control's lines, no more: their number grows
    // with every record.
    void note(const std::string& line) {
        if (line.rfind("surface comm ", 0) == 0 && line.find("DataQVRtoPLC") != std::string::npos)
            readShown_ = true;
        if (line.find("report ") == std::string::npos) return;
        reports_.push_back(line);
        if (reports_.size() > 20) reports_.pop_front();
    }

    void run(std::chrono::milliseconds span) {
        const auto until = Clock::now() + span;
        while (Clock::now() < until) queue_.pumpWithin(std::chrono::milliseconds(5));
    }

    std::string folder_;
    mqtt::testing::Broker broker_;
    mqtt::testing::PumpQueue queue_;
    std::unique_ptr<Publisher> out_;
    std::set<long> standIns_;
    double residentBeforeControl_ = 0;
    bool readShown_ = false;
    std::deque<std::string> reports_;  // the newest of the control's reports
    sim::Trace trace_{[this](const std::string& l) { note(l); }};
    std::unique_ptr<testing::ChosenControl> control_;
    std::int16_t counter_ = 0;
};

// The same record as the broker carries it, for the floor's publish.
std::string RecordJson(std::int16_t counter) {
    std::string json = "{\"type\":\"i2\",\"lower\":0,\"values\":[";
    const Variant r = Record(counter);
    for (std::int32_t i = 0; i < 40; ++i) {
        if (i > 0) json += ",";
        json += std::to_string(r.at(i).toI2());
    }
    return json + "]}";
}

// The floor of the path: plain libmosquitto and libmodbus clients driven by blocking calls
// on the calling thread, no network thread of their own and no hand-off between threads.
// A subscriber and a publisher on the broker, and a Modbus client of the PLC that reads
// and writes registers of its own, away from the control's, so that the control's
// handshake is not touched.
class Floor {
  public:
    Floor(int brokerPort, int plcPort) {
        mosquitto_lib_init();
        sub_ = mosquitto_new("floor-sub", true, this);
        pub_ = mosquitto_new("floor-pub", true, this);
        plc_ = modbus_new_tcp("127.0.0.1", plcPort);
        if (!sub_ || !pub_ || !plc_) throw std::runtime_error("floor: no client");
        mosquitto_message_callback_set(sub_, [](mosquitto*, void* self, const mosquitto_message*) {
            ++static_cast<Floor*>(self)->delivered_;
        });
        mosquitto_publish_callback_set(
            pub_, [](mosquitto*, void* self, int) { ++static_cast<Floor*>(self)->acknowledged_; });
        if (mosquitto_connect(sub_, "127.0.0.1", brokerPort, 30) != MOSQ_ERR_SUCCESS ||
            mosquitto_connect(pub_, "127.0.0.1", brokerPort, 30) != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error("floor: cannot connect to the broker");
        }
        if (mosquitto_subscribe(sub_, nullptr, kTopic, 1) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("floor: cannot subscribe");
        if (modbus_connect(plc_) != 0) throw std::runtime_error("floor: cannot connect to the PLC");
        // The subscription stands once a first message comes through.
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (delivered_ == 0 && Clock::now() < until) {
            mosquitto_publish(pub_, nullptr, kTopic, 2, "{}", 1, false);
            mosquitto_loop(pub_, 20, 1);
            mosquitto_loop(sub_, 20, 1);
        }
        if (delivered_ == 0) throw std::runtime_error("floor: the subscription stands not");
    }
    ~Floor() {
        mosquitto_disconnect(sub_);
        mosquitto_disconnect(pub_);
        mosquitto_destroy(sub_);
        mosquitto_destroy(pub_);
        modbus_close(plc_);
        modbus_free(plc_);
        mosquitto_lib_cleanup();
    }
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;

    // One record's worth, timed: the publish written on the socket, the subscriber's
    // blocking reads until the broker's delivery is in (and acknowledged), one read of one
    // register, one write of 40. The publisher's acknowledgement is read after the time is
    // taken. Answers the time and this thread's CPU from after the publish to the end of
    // the write, or nothing when a step failed.
    struct Took {
        Clock::duration time;
        double cpuNs;
    };
    std::optional<Took> once(std::int16_t counter) {
        const std::string json = RecordJson(counter);
        const int before = delivered_;
        const int acknowledged = acknowledged_;
        const auto start = Clock::now();
        if (mosquitto_publish(pub_, nullptr, kTopic, static_cast<int>(json.size()), json.data(), 1,
                              true) != MOSQ_ERR_SUCCESS) {
            return std::nullopt;
        }
        const double cpuStart = ThreadCpuNs();
        const auto until = start + std::chrono::seconds(5);
        while (delivered_ == before) {
            if (Clock::now() > until || mosquitto_loop(sub_, 1000, 1) != MOSQ_ERR_SUCCESS)
                return std::nullopt;
        }
        std::uint16_t ack = 0;
        if (modbus_read_registers(plc_, kFloorAck, 1, &ack) != 1) return std::nullopt;
        std::uint16_t regs[40];
        for (int i = 0; i < 40; ++i) regs[i] = static_cast<std::uint16_t>(counter + i);
        if (modbus_write_registers(plc_, kFloorRecord, 40, regs) != 40) return std::nullopt;
        const Took took{Clock::now() - start, ThreadCpuNs() - cpuStart};
        while (acknowledged_ == acknowledged) {
            if (Clock::now() > until || mosquitto_loop(pub_, 1000, 1) != MOSQ_ERR_SUCCESS)
                return std::nullopt;
        }
        return took;
    }

  private:
    static constexpr const char* kTopic = "floor/M1/Data_ToPlc";
    static constexpr int kFloorRecord = 1000;  // away from every register of the layout
    static constexpr int kFloorAck = 1040;
    mosquitto* sub_ = nullptr;
    mosquitto* pub_ = nullptr;
    modbus_t* plc_ = nullptr;
    int delivered_ = 0;     // messages the subscriber got, on this thread only
    int acknowledged_ = 0;  // the publisher's messages the broker acknowledged
};

// The broker, the PLC and a control in data exchange; nothing, with the benchmark skipped
// and the reason given, when they cannot be had.
std::unique_ptr<Bench> BenchInDataExchange(benchmark::State& state) {
    std::unique_ptr<Bench> bench;
    try {
        bench = std::make_unique<Bench>();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
    if (!bench->reachDataExchange(20)) {
        state.SkipWithError(("no data exchange within 20 s: " + bench->state()).c_str());
        return nullptr;
    }
    return bench;
}

// When the next record of a run is due: back to back (`gapMs` 0) at once, otherwise
// `gapMs` after the one before was published, or at once when that one took longer.
Clock::time_point NextDue(Clock::time_point previous, std::int64_t gapMs) {
    return previous + std::chrono::milliseconds(gapMs);
}

// Each iteration one record through the control, then one through the floor, in the same
// repetition on the same broker and Modbus server; with `gap_ms` > 0 each record, the
// control's and the floor's, starts that long after the one before, so both see records
// spaced apart. The ratios are this
// repetition's own: the control's median and 99th percentile over the floor's, and its CPU
// per record over the floor's (`cpu_floor_ratio`). The control's CPU is that of every
// thread of the process but the stand-ins' over the run, the pauses between records
// included, less what this thread spent publishing the control's records and on the
// floor; the floor's is its thread's from the publish on the socket until the write is
// answered (the delivery read and acknowledged, the register read, the write).
void BM_NotifyToPlcWrite(benchmark::State& state) {
    const std::int64_t gapMs = state.range(0);
    std::unique_ptr<Bench> bench = BenchInDataExchange(state);
    if (!bench) return;
    std::unique_ptr<Floor> floor;
    try {
        floor = std::make_unique<Floor>(bench->brokerPort(), bench->plc.port());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    // One record through before timing: the whole path works.
    if (!bench->waitWritten(bench->publishNext())) {
        state.SkipWithError(("the first record did not reach the PLC: " + bench->state()).c_str());
        return;
    }
    Samples samples, floorSamples;
    std::int16_t floorCounter = 0;
    const std::size_t threads = bench->ownThreads();
    double notControlNs = 0, floorNs = 0;
    const double cpuStart = bench->cpuNs();
    auto previous = Clock::now();
    for (auto _ : state) {
        bench->runUntil(NextDue(previous, gapMs));
        previous = Clock::now();
        const auto start = Clock::now();
        const double publishBefore = ThreadCpuNs();
        const std::int16_t counter = bench->publishNext();
        notControlNs += ThreadCpuNs() - publishBefore;
        if (!bench->waitWritten(counter)) {
            state.SkipWithError(("a record did not reach the PLC: " + bench->state()).c_str());
            return;
        }
        samples.add(Clock::now() - start);
        if (gapMs > 0) bench->runUntil(Clock::now() + std::chrono::milliseconds(gapMs));
        floorCounter = static_cast<std::int16_t>(floorCounter % 32000 + 1);
        const double floorBefore = ThreadCpuNs();
        const auto took = floor->once(floorCounter);
        notControlNs += ThreadCpuNs() - floorBefore;
        if (!took) {
            state.SkipWithError("the floor's record did not go through");
            return;
        }
        floorSamples.add(took->time);
        floorNs += took->cpuNs;
    }
    const double controlNs = bench->cpuNs() - cpuStart - notControlNs;
    if (bench->ownThreads() != threads) {
        state.SkipWithError("the path's threads changed during the run: its CPU is not whole");
        return;
    }
    const auto records = static_cast<double>(state.iterations());
    state.counters["cpu_us_per_record"] = controlNs / 1000.0 / records;
    state.counters["floor_cpu_us_per_record"] = floorNs / 1000.0 / records;
    if (floorNs > 0) state.counters["cpu_floor_ratio"] = controlNs / floorNs;
    const double median = samples.quantile(0.5);
    const double p99 = samples.quantile(0.99);
    const double floorMedian = floorSamples.quantile(0.5);
    const double floorP99 = floorSamples.quantile(0.99);
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    state.counters["floor_median_us"] = floorMedian;
    state.counters["floor_p99_us"] = floorP99;
    if (floorMedian > 0) state.counters["floor_ratio"] = median / floorMedian;
    if (floorP99 > 0) state.counters["p99_floor_ratio"] = p99 / floorP99;
    state.counters["gap_ms"] = static_cast<double>(gapMs);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NotifyToPlcWrite)
    ->ArgName("gap_ms")
    ->Arg(0)
    ->Arg(10)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The headless path in this process, over records back to back (`gap_ms` 0: each one as
// soon as the one before is in the PLC) or spaced `gap_ms` apart: CPU of all the process's
// threads but the stand-ins' per record, the pauses between records included, with the
// publishing on the host's thread taken off by that thread's own CPU clock; resident
// memory at the end, and how much it grew from after a warm-up to the end.
// `rss_before_control_mib` is what the benchmark and its stand-ins hold before the control
// exists. BM_HeadlessProcess (process_bench.cpp) measures the same from outside, with the
// panel in a process of its own.
void BM_HeadlessInProcess(benchmark::State& state) {
    const std::int64_t gapMs = state.range(0);
    std::unique_ptr<Bench> bench = BenchInDataExchange(state);
    if (!bench) return;
    // The warm-up: buffers and the allocator's pools reach their working size.
    for (int i = 0; i < 1000; ++i) {
        if (!bench->waitWritten(bench->publishNext())) {
            state.SkipWithError(
                ("a warm-up record did not reach the PLC: " + bench->state()).c_str());
            return;
        }
    }
    // The latencies' room is taken before the start: the benchmark's own memory stays put.
    Samples samples;
    samples.us.reserve(static_cast<std::size_t>(state.max_iterations));
    std::fill_n(std::back_inserter(samples.us), state.max_iterations, 0.0);
    samples.us.clear();
    const std::size_t threads = bench->ownThreads();
    const double residentStart = ResidentMiB();
    const double cpuStart = bench->cpuNs();
    double publishingNs = 0;
    auto previous = Clock::now();
    for (auto _ : state) {
        bench->runUntil(NextDue(previous, gapMs));
        previous = Clock::now();
        const auto start = Clock::now();
        const double before = ThreadCpuNs();
        const std::int16_t counter = bench->publishNext();
        publishingNs += ThreadCpuNs() - before;
        if (!bench->waitWritten(counter)) {
            state.SkipWithError(("a record did not reach the PLC: " + bench->state()).c_str());
            return;
        }
        samples.add(Clock::now() - start);
    }
    const double cpuNs = bench->cpuNs() - cpuStart - publishingNs;
    const double residentEnd = ResidentMiB();
    if (bench->ownThreads() != threads) {
        state.SkipWithError("the path's threads changed during the run: its CPU is not whole");
        return;
    }
    const auto records = static_cast<double>(state.iterations());
    state.counters["cpu_us_per_record"] = cpuNs / 1000.0 / records;
    state.counters["publishing_us_per_record"] = publishingNs / 1000.0 / records;
    state.counters["rss_mib"] = residentEnd;
    state.counters["rss_growth_mib"] = residentEnd - residentStart;
    state.counters["rss_before_control_mib"] = bench->residentBeforeControl();
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["median_us"] = samples.quantile(0.5);
    state.counters["p99_us"] = samples.quantile(0.99);
    state.counters["gap_ms"] = static_cast<double>(gapMs);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeadlessInProcess)
    ->ArgName("gap_ms")
    ->Arg(0)
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_HeadlessInProcess)
    ->ArgName("gap_ms")
    ->Arg(10)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
