// Many machines in one bridge on one host: the bridge in this process with one control per
// machine, one broker (Mosquitto) and one Modbus TCP server per machine on loopback, the
// servers in a child process of their own so that this process's figures are the bridge's.
// The second argument 1: every machine has the same broker settings, so the machines share
// one broker connection; 0: each machine has a ClientId, and so a connection, of its own.
//
// Figures (counters of the benchmark):
//   idle_cpu_percent      CPU time of this process per second of running while every
//                         machine is in data exchange and no record moves, in % of one core
//   rss_kib_per_machine   resident memory from before the bridge was made until every machine
//                         is in data exchange, per machine
//   idle_loop_cpu_percent the part of it spent on the bridge's control thread
//   idle_ticks_per_s      the controls' ticks per machine and second in that time
//   settled, settle_s     whether (1) every machine ticked within two seconds before the
//                         idle time began, and how long the bridge took to get there; the
//                         idle figures of a bridge that did not settle are those of a loop
//                         that waits
//   alone_p50_ms          from a record's publication on the broker until the PLC's server
//                         has it, one record for one machine at a time (median)
//   p50_ms, p99_ms, max_ms  from a record's publication on the broker until the PLC's server
//                         has the record's counter written, when every machine gets a record
//                         at once (the records published back to back)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Bridge.h"
#include "Broker.h"
#include "JsonValue.h"
#include "ModbusServer.h"
#include "TagFile.h"
#include "Topic.h"
#include "outside/Variant.h"
#include "records/Names.h"

namespace {

using namespace ravonel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRecordAddress = modbus::StandardLayout::kRecordToPlc;
constexpr int kAckAddress = modbus::StandardLayout::kAckToPlc;
constexpr const char* kPrefix = "plant/bench";

std::string Name(int i) {
    return std::string("B").append(std::to_string(i));
}

std::string Tags(const std::string& m) {
    return modbus::StandardTagFile(names::NamesOf(m, 1));
}

Variant Record(std::int16_t counter) {
    Variant r = Variant::Array(VarType::I2, 0, 39);
    r.set(0, Variant::I2(counter));
    for (std::int32_t i = 1; i < 40; ++i)
        r.set(i, Variant::I2(static_cast<std::int16_t>((counter * 7 + i) % 1000)));
    return r;
}

long RssKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

double ThreadCpuSeconds(std::thread& t) {
    clockid_t clock{};
    timespec ts{};
    if (pthread_getcpuclockid(t.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0)
        return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One write of a record into a PLC, as the PLC's server saw it.
struct Written {
    std::int32_t machine;
    std::int32_t counter;
    std::int64_t at;  // steady clock, nanoseconds (the same clock in both processes)
};

// The PLCs: a child process with one Modbus server per machine, each on its own thread.
// It tells the ports, then every record write, through a pipe; each record is acknowledged
// at once. It ends with this process.
class Plcs {
  public:
    explicit Plcs(int count) : ports_(static_cast<std::size_t>(count)) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            Serve(count, fds[1]);
            ::_exit(0);
        }
        ::close(fds[1]);
        in_ = fds[0];
        for (int& port : ports_)
            if (::read(in_, &port, sizeof port) != sizeof port)
                throw std::runtime_error("the Modbus servers did not start");
        reader_ = std::thread([this] {
            Written w{};
            while (::read(in_, &w, sizeof w) == sizeof w) {
                std::lock_guard lock(mutex_);
                written_.push_back(w);
                cv_.notify_all();
            }
        });
    }
    ~Plcs() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        reader_.join();
        ::close(in_);
    }
    int port(int i) const { return ports_[static_cast<std::size_t>(i)]; }

    // The writes of `counter`, waiting until `count` have come or `seconds` passed.
    std::vector<Written> await(std::int32_t counter, int count, int seconds) {
        std::unique_lock lock(mutex_);
        auto matching = [&] {
            return std::count_if(written_.begin(), written_.end(),
                                 [&](const Written& w) { return w.counter == counter; });
        };
        cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return matching() >= count; });
        std::vector<Written> out;
        for (const Written& w : written_)
            if (w.counter == counter) out.push_back(w);
        return out;
    }

  private:
    static void Serve(int count, int out) {
        std::vector<std::unique_ptr<modbus::ModbusServer>> servers;
        for (int i = 0; i < count; ++i) {
            servers.push_back(std::make_unique<modbus::ModbusServer>("127.0.0.1", 0));
            const int port = servers.back()->port();
            if (::write(out, &port, sizeof port) != sizeof port) ::_exit(1);
        }
        std::mutex pipe;
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i) {
            modbus::ModbusServer& s = *servers[static_cast<std::size_t>(i)];
            s.onWrite = [&s, i, out, &pipe](int address, int n) {
                if (address > kRecordAddress || kRecordAddress >= address + n) return;
                s.reg(kAckAddress) = s.reg(kRecordAddress);
                const Written w{i, static_cast<std::int16_t>(s.reg(kRecordAddress)),
                                Clock::now().time_since_epoch().count()};
                std::lock_guard lock(pipe);
                if (::write(out, &w, sizeof w) != sizeof w) ::_exit(1);
            };
            threads.emplace_back([&s] {
                for (;;) s.poll(1000);
            });
        }
        for (auto& t : threads) t.join();
    }

    std::vector<int> ports_;
    pid_t pid_ = -1;
    int in_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Written> written_;
};

// The data server's other side: a plain libmosquitto client that publishes QoS 1,
// retained, without waiting for each acknowledgement.
class Publisher {
  public:
    explicit Publisher(int port) {
        mosquitto_lib_init();
        m_ = mosquitto_new("bench-machine", true, nullptr);
        if (!m_ || mosquitto_connect(m_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("the publisher cannot reach the broker");
    }
    ~Publisher() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
        mosquitto_lib_cleanup();
    }
    void publish(const std::string& item, const Variant& value) {
        const std::string topic = mqtt::TopicOf(kPrefix, item);
        const std::string payload = mqtt::ValueToJson(value);
        mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, true);
    }

  private:
    mosquitto* m_ = nullptr;
};

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(k, v.size() - 1)];
}

void BM_BridgeManyMachines(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool shared = state.range(1) != 0;
    std::unique_ptr<Plcs> plcs;
    std::unique_ptr<mqtt::testing::Broker> broker;
    std::unique_ptr<Publisher> publisher;
    char pattern[] = "/tmp/ravonel-bridge-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const fs::path work = pattern;
    try {
        plcs = std::make_unique<Plcs>(n);  // before any thread of this process
        broker = std::make_unique<mqtt::testing::Broker>();
        broker->start();
        publisher = std::make_unique<Publisher>(broker->port());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }

    bridge::BridgeConfig config;
    config.file = (work / "bridge.ini").string();
    for (int i = 0; i < n; ++i) {
        const std::string m = Name(i);
        const fs::path folder = work / m;
        fs::create_directories(folder);
        std::ofstream(folder / "plc.tags") << Tags(m);
        std::ofstream(folder / "Ravonel.ini")
            << "[General]\nLogfileLevel=0\nTimerNewConnection=1\nTimerTestConnection=2\n"
               "TimerTimeOut=2\n[DataServer]\nKind=mqtt\nHost=127.0.0.1\nPort="
            << broker->port() << "\nClientId=bench-" << (shared ? "bridge" : m)
            << "\nTopicPrefix=" << kPrefix
            << "\n[Plc]\nKind=modbus\n[Channel Ch1]\nHost=127.0.0.1\nPort=" << plcs->port(i)
            << "\nResponseTimeout=1000\nTagFile=plc.tags\n";
        const names::ControlNames n = names::NamesOf(m, 1);
        publisher->publish(n.InstanzSchluessel + "\\Status", Variant::I2(1));
        publisher->publish(n.ItemToPlc, Record(0));
        publisher->publish(n.ItemFromPlc, Record(0));
        bridge::MachineConfig mc;
        mc.name = m;
        mc.number = 1;
        mc.designation = m;
        mc.folder = folder.string();
        mc.iniFile = (folder / "Ravonel.ini").string();
        config.machines.push_back(mc);
    }

    bridge::Log log;
    log.setInfoLines(false);
    bridge::Notifier notifier;
    const long rssBefore = RssKib();
    std::unique_ptr<bridge::Bridge> b;
    try {
        b = std::make_unique<bridge::Bridge>(config, nullptr, log, notifier);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::thread loop([&] { b->run(); });
    auto inExchange = [&] {
        const auto s = b->snapshots().take();
        return s->started &&
               std::all_of(s->machines.begin(), s->machines.end(),
                           [](const bridge::MachineStats& m) { return m.dataExchange; });
    };
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (!inExchange() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool ok = inExchange();
    // The start's "read All" and the first state codes are over after a few ticks.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The figures of an idle bridge need a loop that keeps up: every machine ticked in the
    // last two seconds, as the snapshot the loop publishes (fresh, not stale) shows.
    auto ticking = [&] {
        const auto before = b->snapshots().take();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto after = b->snapshots().take();
        if (after->taken - before->taken < 1) return false;
        for (std::size_t i = 0; i < after->machines.size(); ++i)
            if (after->machines[i].ticks <= before->machines[i].ticks) return false;
        return true;
    };
    const auto settleFrom = Clock::now();
    bool settled = false;
    while (ok && !settled && Clock::now() < settleFrom + std::chrono::seconds(60))
        settled = ticking();
    const double settleSeconds = std::chrono::duration<double>(Clock::now() - settleFrom).count();
    const long rssAfter = RssKib();

    auto ticks = [&] {
        double sum = 0;
        for (const bridge::MachineStats& m : b->snapshots().take()->machines)
            sum += static_cast<double>(m.ticks);
        return sum;
    };
    double idle = 0, idleLoop = 0, idleTicks = 0, p50 = 0, p99 = 0, worst = 0, single = 0;
    int rounds = 0;
    for (auto _ : state) {
        if (!ok) break;
        const double cpu0 = CpuSeconds(), loop0 = ThreadCpuSeconds(loop), ticks0 = ticks();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double span = std::chrono::duration<double>(Clock::now() - t0).count();
        idle = (CpuSeconds() - cpu0) / span * 100;
        idleLoop = (ThreadCpuSeconds(loop) - loop0) / span * 100;
        idleTicks = (ticks() - ticks0) / span / n;

        // One record for one machine at a time: the path's own latency.
        std::vector<double> alone;
        for (std::int16_t counter = 101; counter <= 120; ++counter) {
            const auto sent = Clock::now().time_since_epoch().count();
            publisher->publish(names::NamesOf(Name(0), 1).ItemToPlc, Record(counter));
            const auto writes = plcs->await(counter, 1, 10);
            if (writes.empty()) {
                ok = false;
                break;
            }
            alone.push_back(static_cast<double>(writes.front().at - sent) / 1e6);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        single = Percentile(alone, 0.5);

        std::vector<double> latencies;
        for (std::int16_t counter = 1; counter <= 20; ++counter, ++rounds) {
            std::vector<std::int64_t> sent(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) {
                sent[static_cast<std::size_t>(i)] = Clock::now().time_since_epoch().count();
                publisher->publish(names::NamesOf(Name(i), 1).ItemToPlc, Record(counter));
            }
            const auto writes = plcs->await(counter, n, 10);
            if (static_cast<int>(writes.size()) < n) {
                ok = false;
                break;
            }
            for (const Written& w : writes)
                latencies.push_back(
                    static_cast<double>(w.at - sent[static_cast<std::size_t>(w.machine)]) / 1e6);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        p50 = Percentile(latencies, 0.50);
        p99 = Percentile(latencies, 0.99);
        worst = Percentile(latencies, 1.0);
    }
    b->stop();
    loop.join();
    b.reset();
    publisher.reset();
    broker.reset();
    plcs.reset();
    std::error_code ec;
    fs::remove_all(work, ec);
    if (!ok) {
        state.SkipWithError("not every machine reached data exchange or got every record");
        return;
    }
    state.counters["machines"] = n;
    state.counters["broker_connections"] = shared ? 1 : n;
    state.counters["idle_cpu_percent"] = idle;
    state.counters["idle_loop_cpu_percent"] = idleLoop;
    state.counters["idle_ticks_per_s"] = idleTicks;
    state.counters["settled"] = settled;
    state.counters["settle_s"] = settleSeconds;
    state.counters["alone_p50_ms"] = single;
    state.counters["rss_kib_per_machine"] =
        static_cast<double>(rssAfter - rssBefore) / static_cast<double>(n);
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    state.counters["max_ms"] = worst;
    state.counters["rounds"] = rounds;
}
BENCHMARK(BM_BridgeManyMachines)
    ->ArgNames({"machines", "shared"})
    ->Args({1, 1})
    ->Args({20, 1})
    ->Args({200, 1})
    ->Args({200, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
