// Many machines in one ravonel-bridge process on one host: one broker (Mosquitto) and one
// Modbus TCP server per machine on loopback, the servers in a child process of their own,
// the bridge in another, so that the bridge's figures are its process's alone. Each
// configuration runs in a fresh bridge process, and so does its baseline: nothing the
// kernel or the allocator kept from one configuration counts in the next.
//
// Arguments: `machines`; `threads`, written as [Bridge] Threads into the bridge's
// configuration when it is above 0 (0: the key is left out, the bridge's default);
// `shared` 1: every machine has the same broker settings and so shares one broker
// connection, 0: each machine has a ClientId, and so a connection, of its own.
//
// Figures (counters of the benchmark):
//   idle_cpu_percent      CPU time of the bridge's process (all its threads, from the
//                         scheduler's statistics) per second, in % of one core, over 10 s
//                         in which no record moves, after every machine has had a record
//                         through and 5 s more have passed
//   rss_kib_per_machine   resident memory of the bridge's process at the start of that
//                         quiet window, minus that of a fresh bridge process with one
//                         machine at the same point, per machine beyond the first (the
//                         bridge takes no configuration without a machine); not given for
//                         1 machine
//   rss_kib, rss_base_kib the two resident memories
//   threads               the control loops the bridge runs its machines on: the Threads
//                         asked for (the cores, at most 16, when none was), at most one
//                         per machine, and 1 when every machine shares one ClientId (the
//                         machines of one connection run on one loop)
//   alone_p50_ms          from a record's publication on the broker until the PLC's server
//                         has it, one record for one machine at a time (median)
//   p50_ms, p99_ms, max_ms  from a record's publication on the broker until the PLC's server
//                         has the record's counter written, when every machine gets a record
//                         at once (the records published back to back), over 20 such bursts
//   floor_p50_ms, floor_p99_ms, floor_max_ms  the broker's own delivery of the same bursts,
//                         measured in the same run (each bridge burst is followed by one to
//                         the floor): one plain libmosquitto subscriber per machine, each on a
//                         connection and a topic of its own (the bridge connected and idle
//                         meanwhile), driven by as many threads as `threads`, in this process;
//                         from a record's publication until its subscriber's callback has it
//   p99_over_floor        p99_ms ÷ floor_p99_ms
//   burst_cpu_ms          the bridge's CPU (all its threads, as idle_cpu_percent counts it)
//                         from a burst's first publication until 20 ms after its last record
//                         is in its PLC, less the idle CPU of that span; the median burst
//   p99_over_cpu_bound    p99_ms ÷ (burst_cpu_ms ÷ threads): 1 when the loops share the
//                         burst's work evenly and each finishes its share without a wait
//   broker_cpu_ms, floor_broker_cpu_ms  the broker's CPU (one thread) over the same span of
//                         a bridge burst and of a floor burst (until 20 ms after its last
//                         delivery); the median burst. Near the burst's span (~p99), the
//                         broker is what the burst waits for
//
// RAVONEL_BENCH_BRIDGE, when set, names the ravonel-bridge program to measure instead of this
// build's (another build of it, for a comparison in one program).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Broker.h"
#include "JsonValue.h"
#include "ModbusServer.h"
#include "Process.h"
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
constexpr int kBursts = 20;
// After a burst's last record is in its PLC, the bridge's CPU of the burst is still counted
// this long: its acknowledgements and what the control does after the write.
constexpr auto kAfterBurst = std::chrono::milliseconds(20);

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

// One write of a record into a PLC, as the PLC's server saw it.
struct Written {
    std::int32_t machine;
    std::int32_t counter;
    std::int64_t at;  // steady clock, nanoseconds (the same clock in both processes)
};

// The PLCs: child processes with one Modbus server per machine, each on its own thread.
// Each tells its servers' ports through a pipe of its own, then every record write through
// a pipe they share; each record is acknowledged at once. They end with this process.
class Plcs {
  public:
    explicit Plcs(int count) : ports_(static_cast<std::size_t>(count)) {
        int writes[2];
        if (::pipe2(writes, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        // libmodbus waits with select(), which takes no descriptor above 1023: each process
        // serves kPerProcess machines at most, a listening and a client socket each.
        for (int first = 0; first < count; first += kPerProcess) {
            const int served = std::min(kPerProcess, count - first);
            int ports[2];
            if (::pipe2(ports, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(writes[0]);
                ::close(ports[0]);
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                Serve(first, served, ports[1], writes[1]);
                ::_exit(0);
            }
            pids_.push_back(pid);
            ::close(ports[1]);
            for (int i = first; i < first + served; ++i) {
                int& port = ports_[static_cast<std::size_t>(i)];
                if (::read(ports[0], &port, sizeof port) != sizeof port)
                    throw std::runtime_error("the Modbus servers did not start");
            }
            ::close(ports[0]);
        }
        ::close(writes[1]);
        in_ = writes[0];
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
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        reader_.join();
        ::close(in_);
    }
    int port(int i) const { return ports_[static_cast<std::size_t>(i)]; }

    // The first write of `counter` into each PLC that has it, waiting until `count` PLCs
    // have it or `seconds` passed.
    std::vector<Written> await(std::int32_t counter, int count, int seconds) {
        std::unique_lock lock(mutex_);
        std::vector<Written> out;
        auto matching = [&] {
            out.clear();
            std::vector<bool> seen(ports_.size());
            for (const Written& w : written_) {
                const auto m = static_cast<std::size_t>(w.machine);
                if (w.counter != counter || m >= seen.size() || seen[m]) continue;
                seen[m] = true;
                out.push_back(w);
            }
            return static_cast<int>(out.size()) >= count;
        };
        cv_.wait_for(lock, std::chrono::seconds(seconds), matching);
        matching();
        return out;
    }

  private:
    static constexpr int kPerProcess = 400;

    static void Serve(int first, int count, int portsOut, int out) {
        std::vector<std::unique_ptr<modbus::ModbusServer>> servers;
        for (int i = 0; i < count; ++i) {
            servers.push_back(std::make_unique<modbus::ModbusServer>("127.0.0.1", 0));
            const int port = servers.back()->port();
            if (::write(portsOut, &port, sizeof port) != sizeof port) ::_exit(1);
        }
        ::close(portsOut);
        std::mutex pipe;
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i) {
            modbus::ModbusServer& s = *servers[static_cast<std::size_t>(i)];
            s.onWrite = [&s, machine = first + i, out, &pipe](int address, int n) {
                if (address > kRecordAddress || kRecordAddress >= address + n) return;
                s.reg(kAckAddress) = s.reg(kRecordAddress);
                const Written w{machine, static_cast<std::int16_t>(s.reg(kRecordAddress)),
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
    std::vector<pid_t> pids_;
    int in_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Written> written_;
};

// The data server's other side: a plain libmosquitto client that publishes QoS 1,
// retained, without waiting for each acknowledgement, with TCP_NODELAY as the machine's
// own MQTT client has it. (Without it, a burst's publications wait for the broker's
// acknowledgements of the segments before them, and where the broker's acknowledgement
// is delayed (~40 ms) the rest of the burst waits with it: about one burst in 30, in the
// floor's figures as in the bridge's.)
class Publisher {
  public:
    explicit Publisher(int port) {
        mosquitto_lib_init();
        m_ = mosquitto_new("bench-machine", true, nullptr);
        if (m_ != nullptr) mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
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
        publishTopic(mqtt::TopicOf(kPrefix, item), value);
    }
    void publishTopic(const std::string& topic, const Variant& value) {
        const std::string payload = mqtt::ValueToJson(value);
        mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, true);
    }

  private:
    mosquitto* m_ = nullptr;
};

// The broker's own delivery of the same burst, the floor beside the bridge's figures: one
// plain libmosquitto subscriber per machine, each on a connection of its own and a topic
// of its own (outside the bridge's prefix, so that the bridge is not woken), QoS 1 as the
// bridge subscribes. They are driven by as many threads as the bridge has loops, each
// polling its share of the sockets and reading what arrives at once; a delivery's moment
// is that of its callback. They live in this process, so none of their CPU is the bridge's.
class FloorSubscribers {
  public:
    static constexpr const char* kFloorPrefix = "plant/floor";

    FloorSubscribers(int port, int count, int threads) {
        try {
            open(port, count, threads);
        } catch (...) {
            close();
            throw;
        }
    }
    ~FloorSubscribers() { close(); }
    FloorSubscribers(const FloorSubscribers&) = delete;
    FloorSubscribers& operator=(const FloorSubscribers&) = delete;

    // One burst: a record for every subscriber, published back to back; the time from each
    // publication until its subscriber's callback, in ms. Raises when a delivery does not
    // come within 10 s.
    std::vector<double> burst(Publisher& publisher, const Variant& record) {
        const auto n = subscribers_.size();
        {
            std::lock_guard lock(mutex_);
            delivered_.assign(n, 0);
            deliveries_ = 0;
        }
        std::vector<std::int64_t> sent(n);
        for (std::size_t i = 0; i < n; ++i) {
            sent[i] = Clock::now().time_since_epoch().count();
            publisher.publishTopic(subscribers_[i]->topic, record);
        }
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return deliveries_ >= n; }))
            throw std::runtime_error("not every floor subscriber had its record of a burst");
        std::vector<double> out;
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(static_cast<double>(subscribers_[i]->at.load() - sent[i]) / 1e6);
        return out;
    }

  private:
    // The subscribers connected and subscribed, their threads running.
    void open(int port, int count, int threads) {
        for (int i = 0; i < count; ++i) {
            auto s = std::make_unique<Subscriber>();
            s->owner = this;
            s->topic = std::string(kFloorPrefix) + "/" + std::to_string(i);
            const std::string id = "bench-floor-" + std::to_string(i);
            s->m = mosquitto_new(id.c_str(), true, s.get());
            if (s->m == nullptr) throw std::runtime_error("a floor subscriber has no client");
            mosquitto_int_option(s->m, MOSQ_OPT_TCP_NODELAY, 1);  // as the bridge's clients
            mosquitto_connect_callback_set(s->m, [](mosquitto* m, void* self, int rc) {
                if (rc == 0)
                    mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->topic.c_str(),
                                        1);
            });
            mosquitto_subscribe_callback_set(s->m,
                                             [](mosquitto*, void* self, int, int, const int*) {
                                                 static_cast<Subscriber*>(self)->owner->arrived(-1);
                                             });
            mosquitto_message_callback_set(
                s->m, [](mosquitto*, void* self, const mosquitto_message* message) {
                    if (message->retain) return;  // what the subscription found, not the burst
                    auto* sub = static_cast<Subscriber*>(self);
                    sub->at = Clock::now().time_since_epoch().count();
                    sub->owner->arrived(sub->index);
                });
            s->index = i;
            subscribers_.push_back(std::move(s));
            if (mosquitto_connect(subscribers_.back()->m, "127.0.0.1", port, 30) !=
                MOSQ_ERR_SUCCESS)
                throw std::runtime_error("a floor subscriber cannot reach the broker");
        }
        const int loops = std::clamp(threads, 1, std::max(count, 1));
        for (int t = 0; t < loops; ++t)
            threads_.emplace_back([this, t, loops] { drive(t, loops); });
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return subscribed_ >= count; }))
            throw std::runtime_error("the floor subscribers did not subscribe");
    }

    void close() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        threads_.clear();
        for (auto& s : subscribers_) {
            mosquitto_disconnect(s->m);
            mosquitto_destroy(s->m);
        }
        subscribers_.clear();
    }

    struct Subscriber {
        FloorSubscribers* owner = nullptr;
        mosquitto* m = nullptr;
        int index = 0;
        std::string topic;
        std::atomic<std::int64_t> at{0};
    };

    // A subscription granted (index -1) or a subscriber's first delivery of a burst.
    void arrived(int index) {
        std::lock_guard lock(mutex_);
        if (index < 0) {
            ++subscribed_;
        } else if (static_cast<std::size_t>(index) < delivered_.size() &&
                   delivered_[static_cast<std::size_t>(index)] == 0) {
            delivered_[static_cast<std::size_t>(index)] = 1;
            ++deliveries_;
        }
        cv_.notify_all();
    }

    // Thread `t` of `loops`: the subscribers t, t + loops, ... in one poll.
    void drive(int t, int loops) {
        std::vector<Subscriber*> mine;
        for (std::size_t i = static_cast<std::size_t>(t); i < subscribers_.size();
             i += static_cast<std::size_t>(loops))
            mine.push_back(subscribers_[i].get());
        std::vector<pollfd> fds(mine.size());
        auto housekeeping = Clock::now();
        while (!stop_) {
            for (std::size_t i = 0; i < mine.size(); ++i)
                fds[i] = pollfd{
                    mosquitto_socket(mine[i]->m),
                    static_cast<short>(POLLIN | (mosquitto_want_write(mine[i]->m) ? POLLOUT : 0)),
                    0};
            if (::poll(fds.data(), fds.size(), 100) < 0) continue;
            for (std::size_t i = 0; i < mine.size(); ++i) {
                mosquitto* m = mine[i]->m;
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) mosquitto_loop_read(m, 1);
                if (mosquitto_want_write(m)) mosquitto_loop_write(m, 1);
            }
            if (Clock::now() - housekeeping >= std::chrono::seconds(1)) {
                housekeeping = Clock::now();
                for (Subscriber* s : mine) mosquitto_loop_misc(s->m);
            }
        }
    }

    std::vector<std::unique_ptr<Subscriber>> subscribers_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    int subscribed_ = 0;
    std::vector<char> delivered_;
    std::size_t deliveries_ = 0;
};

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(k, v.size() - 1)];
}

// The work folder: a program folder per machine, each with its Ravonel.ini and tag file,
// and the machines' retained items on the broker.
void WriteMachines(const fs::path& work, int n, bool shared, int brokerPort, const Plcs& plcs,
                   Publisher& publisher) {
    for (int i = 0; i < n; ++i) {
        const std::string m = Name(i);
        const fs::path folder = work / m;
        fs::create_directories(folder);
        std::ofstream(folder / "plc.tags") << Tags(m);
        std::ofstream(folder / "Ravonel.ini")
            << "[General]\nLogfileLevel=0\nTimerNewConnection=1\nTimerTestConnection=2\n"
               "TimerTimeOut=2\n[DataServer]\nKind=mqtt\nHost=127.0.0.1\nPort="
            << brokerPort << "\nClientId=bench-" << (shared ? "bridge" : m)
            << "\nTopicPrefix=" << kPrefix
            << "\n[Plc]\nKind=modbus\n[Channel Ch1]\nHost=127.0.0.1\nPort=" << plcs.port(i)
            << "\nResponseTimeout=1000\nTagFile=plc.tags\n";
        const names::ControlNames names = names::NamesOf(m, 1);
        publisher.publish(names.InstanzSchluessel + "\\Status", Variant::I2(1));
        publisher.publish(names.ItemToPlc, Record(0));
        publisher.publish(names.ItemFromPlc, Record(0));
    }
}

// The ravonel-bridge to measure: RAVONEL_BENCH_BRIDGE when set (another build of it, to
// compare), else this build's.
std::string BridgeProgram() {
    const char* other = std::getenv("RAVONEL_BENCH_BRIDGE");
    return other != nullptr && *other != '\0' ? std::string(other)
                                              : std::string(RAVONEL_BRIDGE_PROGRAM);
}

// A fresh ravonel-bridge process over the first `n` machines of the work folder.
std::unique_ptr<bench::ChildProcess> StartBridge(const fs::path& work, int n, int threads) {
    const fs::path ini = work / ("bridge-" + std::to_string(n) + ".ini");
    std::ofstream out(ini);
    out << "[Bridge]\nMachines=";
    for (int i = 0; i < n; ++i) out << (i > 0 ? "," : "") << Name(i);
    out << "\nListen=127.0.0.1:0\nLanguage=1033\n";
    if (threads > 0) out << "Threads=" << threads << "\n";
    for (int i = 0; i < n; ++i)
        out << "[Machine " << Name(i) << "]\nNumber=1\nCurrent=1\nDesignation=" << Name(i)
            << "\nFolder=" << Name(i) << "\n";
    out.close();
    return std::make_unique<bench::ChildProcess>(
        std::vector<std::string>{BridgeProgram(), "--config", ini.string()},
        std::vector<std::string>{}, (work / ("bridge-" + std::to_string(n) + ".log")).string());
}

// A new counter each call: no two records of a run carry the same.
class Counters {
  public:
    std::int16_t next() {
        if (next_ >= 32000) throw std::runtime_error("the run ran out of record counters");
        return static_cast<std::int16_t>(++next_);
    }

  private:
    int next_ = 0;
};

// Every one of the first `n` machines has had a record through, within 60 s and 0.3 s more
// per machine; then the bridge is left alone for 5 s.
void Ready(bench::ChildProcess& bridge, int n, Plcs& plcs, Publisher& publisher,
           Counters& counters) {
    const auto allowed = std::chrono::milliseconds(60000 + 300 * n);
    const auto until = Clock::now() + allowed;
    for (;;) {
        if (!bridge.running())
            throw std::runtime_error("the bridge ended; its output: " + bridge.tail());
        const std::int16_t c = counters.next();
        for (int i = 0; i < n; ++i)
            publisher.publish(names::NamesOf(Name(i), 1).ItemToPlc, Record(c));
        const int through = static_cast<int>(plcs.await(c, n, 3).size());
        if (through >= n) break;
        if (Clock::now() > until)
            throw std::runtime_error(
                "only " + std::to_string(through) + " of " + std::to_string(n) +
                " machines had a record through within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(allowed).count()) +
                " s; the bridge's output: " + bridge.tail());
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
}

void BM_BridgeManyMachines(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const bool shared = state.range(2) != 0;
    char pattern[] = "/tmp/ravonel-bridge-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const fs::path work = pattern;
    try {
        if (BridgeProgram().empty())
            throw std::runtime_error("this build has not built ravonel-bridge");
        Plcs plcs(n);  // before any thread of this process
        mqtt::testing::Broker broker;
        broker.start();
        Publisher publisher(broker.port());
        WriteMachines(work, n, shared, broker.port(), plcs, publisher);
        Counters counters;

        // The baseline: a fresh bridge with one machine, at the same point of its life.
        long baseKib = 0;
        if (n > 1) {
            auto base = StartBridge(work, 1, threads);
            Ready(*base, 1, plcs, publisher, counters);
            baseKib = base->statusKib("VmRSS");
        }

        // The loops the bridge runs its machines on, and as many for the floor's subscribers.
        const int asked =
            threads > 0 ? threads
                        : std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 16);
        const int used = shared ? 1 : std::min(asked, n);
        FloorSubscribers subscribers(broker.port(), n, used);

        auto bridge = StartBridge(work, n, threads);
        Ready(*bridge, n, plcs, publisher, counters);
        const long rssKib = bridge->statusKib("VmRSS");
        if (n == 1) baseKib = rssKib;
        double idle = 0, p50 = 0, p99 = 0, worst = 0, single = 0;
        double floorP50 = 0, floorP99 = 0, floorMax = 0, burstCpu = 0;
        double brokerBurstCpu = 0, floorBrokerBurstCpu = 0;
        int rounds = 0;
        for (auto _ : state) {
            // Quiet windows until one keeps the same threads throughout.
            idle = -1;
            for (int i = 0; i < 3 && idle < 0; ++i)
                idle = bridge->cpuPercentOver(std::chrono::seconds(10));
            if (idle < 0) throw std::runtime_error("the bridge's threads kept changing while idle");

            // One record for one machine at a time: the path's own latency.
            std::vector<double> alone;
            for (int i = 0; i < 20; ++i) {
                const std::int16_t c = counters.next();
                const auto sent = Clock::now().time_since_epoch().count();
                publisher.publish(names::NamesOf(Name(0), 1).ItemToPlc, Record(c));
                const auto writes = plcs.await(c, 1, 10);
                if (writes.empty()) throw std::runtime_error("a record did not reach its PLC");
                alone.push_back(static_cast<double>(writes.front().at - sent) / 1e6);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            single = Percentile(alone, 0.5);

            // The bursts, each followed by the floor's burst of the same records to the
            // subscribers; the pauses keep the bursts' period (~0.8 s) off the loops' tick.
            std::vector<double> latencies, floor, cpu, brokerCpu, floorBrokerCpu;
            for (; rounds < kBursts; ++rounds) {
                const std::int16_t c = counters.next();
                std::vector<std::int64_t> sent(static_cast<std::size_t>(n));
                const double cpuBefore = bridge->cpuNs();
                const double brokerBefore = bench::ProcessCpuNs(broker.pid());
                const auto begun = Clock::now();
                for (int i = 0; i < n; ++i) {
                    sent[static_cast<std::size_t>(i)] = Clock::now().time_since_epoch().count();
                    publisher.publish(names::NamesOf(Name(i), 1).ItemToPlc, Record(c));
                }
                const auto writes = plcs.await(c, n, 10);
                if (static_cast<int>(writes.size()) < n)
                    throw std::runtime_error(
                        "not every machine's record of a burst reached its PLC");
                std::this_thread::sleep_for(kAfterBurst);
                const double span =
                    std::chrono::duration<double, std::nano>(Clock::now() - begun).count();
                cpu.push_back((bridge->cpuNs() - cpuBefore - idle / 100.0 * span) / 1e6);
                brokerCpu.push_back((bench::ProcessCpuNs(broker.pid()) - brokerBefore) / 1e6);
                for (const Written& w : writes)
                    latencies.push_back(
                        static_cast<double>(w.at - sent[static_cast<std::size_t>(w.machine)]) /
                        1e6);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                const double floorBefore = bench::ProcessCpuNs(broker.pid());
                for (const double l : subscribers.burst(publisher, Record(c))) floor.push_back(l);
                std::this_thread::sleep_for(kAfterBurst);
                floorBrokerCpu.push_back((bench::ProcessCpuNs(broker.pid()) - floorBefore) / 1e6);
                std::this_thread::sleep_for(std::chrono::milliseconds(270));
            }
            p50 = Percentile(latencies, 0.50);
            p99 = Percentile(latencies, 0.99);
            worst = Percentile(latencies, 1.0);
            floorP50 = Percentile(floor, 0.50);
            floorP99 = Percentile(floor, 0.99);
            floorMax = Percentile(floor, 1.0);
            burstCpu = Percentile(cpu, 0.50);
            brokerBurstCpu = Percentile(brokerCpu, 0.50);
            floorBrokerBurstCpu = Percentile(floorBrokerCpu, 0.50);
        }
        if (!bridge->running())
            throw std::runtime_error("the bridge ended during the run; its output: " +
                                     bridge->tail());
        bridge.reset();
        state.counters["machines"] = n;
        state.counters["threads"] = used;
        state.counters["broker_connections"] = shared ? 1 : n;
        state.counters["idle_cpu_percent"] = idle;
        state.counters["alone_p50_ms"] = single;
        state.counters["rss_kib"] = static_cast<double>(rssKib);
        state.counters["rss_base_kib"] = static_cast<double>(baseKib);
        if (n > 1)
            state.counters["rss_kib_per_machine"] =
                static_cast<double>(rssKib - baseKib) / static_cast<double>(n - 1);
        state.counters["p50_ms"] = p50;
        state.counters["p99_ms"] = p99;
        state.counters["max_ms"] = worst;
        state.counters["floor_p50_ms"] = floorP50;
        state.counters["floor_p99_ms"] = floorP99;
        state.counters["floor_max_ms"] = floorMax;
        if (floorP99 > 0) state.counters["p99_over_floor"] = p99 / floorP99;
        state.counters["burst_cpu_ms"] = burstCpu;
        state.counters["broker_cpu_ms"] = brokerBurstCpu;
        state.counters["floor_broker_cpu_ms"] = floorBrokerBurstCpu;
        if (burstCpu > 0) state.counters["p99_over_cpu_bound"] = p99 / (burstCpu / used);
        state.counters["rounds"] = rounds;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    std::error_code ec;
    fs::remove_all(work, ec);
}
BENCHMARK(BM_BridgeManyMachines)
    ->ArgNames({"machines", "threads", "shared"})
    ->ArgsProduct({{1, 10, 20, 50, 200, 500, 1000}, {0}, {1}})
    ->Args({200, 0, 0})
    ->Args({200, 1, 1})
    ->Args({200, 4, 1})
    ->Args({200, 16, 1})
    ->ArgsProduct({{200}, {1, 8, 16}, {0}})
    ->Args({200, 8, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
