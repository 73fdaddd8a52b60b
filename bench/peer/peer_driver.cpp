// ravonel_peer_driver: runs two bridges in turn against one broker and one PLC on loopback
// and prints their figures side by side. Each bridge takes an order record of 40 × int16
// from the broker (QoS 1, retained, as ravonel-machine publishes it), reads the PLC's
// acknowledgement register and writes the record into the PLC's holding registers (FC16).
//
//  - Ravonel: the panel, headless, with an INI choosing the MQTT data server and the
//    Modbus PLC.
//  - The peer: Node-RED with node-red-contrib-modbus, on a flow doing the same job
//    (MQTT in, JSON, Modbus read of the acknowledgement, Modbus write of the record).
//
// The driver is the broker's other side and the PLC: Mosquitto in a process of its own,
// our Modbus server on a thread here that notes when each record's leading register
// arrives, and a libmosquitto publisher. Per bridge: records one at a time, each published
// once the one before is in the PLC (latency from the publish until the PLC has the
// record; CPU of the bridge's process per record, from the scheduler's statistics of all
// its threads; resident memory afterwards; records per second so carried); then 10 s left
// alone (its CPU while idle); then a flood of records at a fixed rate, or as fast as the
// broker acknowledges them, for a few seconds (distinct records the PLC received per second
// while it lasted, how long after the flood's last publish the PLC held that newest record
// with all its registers and whether it still held it 0.5 s later, and the peak resident
// memory). With several runs the programs take turns in a rotated order each run, and the
// table shows each figure's median with its least and greatest value.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../PlainPublisher.h"
#include "../Process.h"
#include "Broker.h"
#include "JsonValue.h"
#include "ModbusServer.h"
#include "TagFile.h"
#include "records/Names.h"

namespace {

using namespace ravonel;
using Clock = std::chrono::steady_clock;
using bench::ProcessCpuNs;
using bench::StatusNumber;

constexpr const char* kUsage =
    "usage: ravonel_peer_driver --panel FILE --node FILE --node-red FILE --flow FILE\n"
    "                           --settings FILE --work DIR [options]\n"
    "Runs Ravonel's headless panel and a Node-RED flow in turn against one broker and one\n"
    "Modbus PLC on loopback and prints a table of their figures.\n\n"
    "  --panel FILE        ravonel-panel\n"
    "  --bridge FILE       ravonel-bridge, run too with one machine (optional)\n"
    "  --node FILE         the node program (22.9 or later)\n"
    "  --node-red FILE     Node-RED's red.js\n"
    "  --flow FILE         the flow, with @BROKER_PORT@, @MODBUS_PORT@, @TOPIC@,\n"
    "                      @ACK_ADDRESS@, @RECORD_ADDRESS@ and @BUFFER_COMMANDS@ to fill in\n"
    "  --settings FILE     Node-RED's settings file\n"
    "  --work DIR          folder for the bridges' files (made if missing)\n"
    "  --records N         records one at a time per bridge (default 3000)\n"
    "  --flood-rate N      records per second in the flood (default 5000); 0: as fast as\n"
    "                      the broker acknowledges them (at most 100 in flight)\n"
    "  --flood-seconds N   length of the flood (default 5); a flood ends after 32000 records\n"
    "  --idle-seconds N    how long each program is left alone for its idle CPU (default 10)\n"
    "  --runs N            runs of every program, in a rotated order; the table shows each\n"
    "                      figure's median [least–greatest] (default 1)\n"
    "  --queue-off         also run the flow with the Modbus client's command queue off\n";

constexpr const char* kPrefix = "plant/line1";
constexpr const char* kToPlc = "M1_Ravonel_1\\Data_ToPlc";
constexpr int kRecordAddress = modbus::StandardLayout::kRecordToPlc;
constexpr int kAckAddress = modbus::StandardLayout::kAckToPlc;
constexpr int kCounters = 32000;  // counters run 1..kCounters in the record's leading element
constexpr int kRecordLength = 40;
constexpr auto kNewestWait = std::chrono::seconds(30);  // a flood's newest record: "never" after
constexpr auto kHoldCheck = std::chrono::milliseconds(500);
constexpr long kBrokerPaceInFlight = 100;
constexpr std::int64_t kAckWaitNs =
    10'000'000'000;  // the broker's pace: gone after
                     // a flood at the broker's pace: unacknowledged at most
const std::string kTags = modbus::StandardTagFile(names::NamesOf("M1", 1));

struct Options {
    std::string panel, bridge, node, nodeRed, flow, settings, work;
    int records = 3000;
    int floodRate = 5000;
    int floodSeconds = 5;
    int idleSeconds = 10;
    int runs = 1;
    bool queueOff = false;
};

// Set by SIGINT and SIGTERM: the run ends at the next record, stopping the bridge and the
// broker on its way out.
volatile std::sig_atomic_t gStopped = 0;

void OnStop(int) {
    gStopped = 1;
}

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

Variant Record(std::int16_t counter) {
    Variant r = Variant::Array(VarType::I2, 0, 39);
    r.set(0, Variant::I2(counter));
    for (std::int32_t i = 1; i < kRecordLength; ++i)
        r.set(i, Variant::I2(static_cast<std::int16_t>((counter * 7 + i) % 1000)));
    return r;
}

// The registers a record is written as.
std::vector<std::uint16_t> Registers(const Variant& record) {
    std::vector<std::uint16_t> r(kRecordLength);
    for (int i = 0; i < kRecordLength; ++i) r[i] = static_cast<std::uint16_t>(record.at(i).toI2());
    return r;
}

// The PLC: our Modbus server on a thread of its own. Each record written is acknowledged
// at once by copying its counter; the time its counter first arrives is noted. One record
// can be watched for: when the PLC first holds all its registers, and whether it holds
// them after the latest write.
class Plc {
  public:
    Plc() : server_("127.0.0.1", 0), landed_(kCounters + 1) {
        server_.onWrite = [this](int address, int count) {
            if (address >= kRecordAddress + kRecordLength || kRecordAddress >= address + count)
                return;
            const auto counter = static_cast<std::int16_t>(server_.reg(kRecordAddress));
            server_.reg(kAckAddress) = server_.reg(kRecordAddress);
            const std::int64_t now = NowNs();
            {
                std::lock_guard lock(mutex_);  // a waiter is waiting or sees the arrival
                if (!watched_.empty()) {
                    const bool holds = std::equal(watched_.begin(), watched_.end(),
                                                  server_.registers() + kRecordAddress);
                    holdsWatched_ = holds;
                    if (holds && watchedAt_ == 0) watchedAt_ = now;
                }
            }
            if (counter >= 1 && counter <= kCounters) {
                std::int64_t none = 0;
                landed_[counter].compare_exchange_strong(none, now);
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
    int port() const { return server_.port(); }

    // Forgets every arrival.
    void clear() {
        for (auto& t : landed_) t.store(0);
    }
    // When `counter` first arrived since clear(), 0 when it has not.
    std::int64_t landed(int counter) const { return landed_[counter].load(); }
    // Waits until `counter` has arrived; false after `wait`.
    bool waitFor(int counter, std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, wait, [&] { return landed(counter) != 0; });
    }

    // Watches for `record` from the next write on.
    void watch(const Variant& record) {
        std::lock_guard lock(mutex_);
        watched_ = Registers(record);
        watchedAt_ = 0;
        holdsWatched_ = false;
    }
    // Waits until the PLC has held the watched record; when it first did, 0 after `wait`.
    std::int64_t waitForWatched(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, wait, [&] { return watchedAt_ != 0; });
        return watchedAt_;
    }
    // Whether the latest write left the watched record in the PLC.
    bool holdsWatched() {
        std::lock_guard lock(mutex_);
        return holdsWatched_;
    }

  private:
    modbus::ModbusServer server_;
    std::vector<std::atomic<std::int64_t>> landed_;
    std::mutex mutex_;
    std::vector<std::uint16_t> watched_;  // under mutex_, as are the two below
    std::int64_t watchedAt_ = 0;
    bool holdsWatched_ = false;
    std::condition_variable changed_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The data server's side: a plain publisher whose flood is not held back; a refused
// publish means the broker connection is gone.
class Publisher {
  public:
    explicit Publisher(int brokerPort)
        : client_(brokerPort, kPrefix, "ravonel-peer-driver", true) {}
    void set(const std::string& path, const Variant& value) {
        if (!client_.set(path, value)) {
            throw std::runtime_error("publisher: the broker connection is gone");
        }
        ++published_;
    }
    // Messages published that the broker has not acknowledged yet.
    long inFlight() const { return published_ - client_.acknowledged(); }

  private:
    bench::PlainPublisher client_;
    long published_ = 0;
};

// A bridge under test, as a child process.
struct Bridge {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::string> env;  // added to the driver's environment
    std::string log;               // its standard output and error
};

// What one bridge did.
struct Figures {
    std::string name;
    std::vector<double> latencyUs;
    double cpuUsPerRecord = 0;
    double residentMiB = 0;
    double peakMiB = 0;
    double backToBackPerSecond = 0;  // records one at a time, each once the one before is in
    double idleCpuPercent = 0;       // of one core, left alone
    double floodPublishedPerSecond = 0;
    double floodPerSecond = 0;  // distinct records in the PLC under the flood
    double newestAfterMs = 0;   // from the flood's last publish; infinite: never
    bool newestHeld = false;    // the newest record still in the PLC 0.5 s after it landed

    double quantile(double q) const {
        if (latencyUs.empty()) return 0;
        std::vector<double> sorted = latencyUs;
        std::sort(sorted.begin(), sorted.end());
        const auto rank =
            static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
        return sorted[std::min(rank, sorted.size() - 1)];
    }
};

// A line of /proc/PID/status in MiB ("VmRSS", "VmHWM").
double StatusMiB(pid_t pid, const std::string& key) {
    return static_cast<double>(StatusNumber(pid, key)) / 1024.0;  // kB
}

// CPU of the process as a whole in nanoseconds, threads that ended included: user and
// system time from /proc/PID/stat, in clock ticks.
double StatCpuNs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    const auto close = text.rfind(')');  // the program's name may hold spaces
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) system = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(user + system) * 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The process's CPU in % of one core over `window` while nothing is asked of it: from the
// scheduler's statistics of its threads, or from /proc/PID/stat when its threads changed
// meanwhile (a thread that ended leaves the former).
double IdleCpuPercent(pid_t pid, std::chrono::seconds window) {
    const long threads = StatusNumber(pid, "Threads");
    const double before = ProcessCpuNs(pid);
    const double statBefore = StatCpuNs(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(window);
    const double after = ProcessCpuNs(pid);
    const double statAfter = StatCpuNs(pid);
    const double span = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    const double used =
        StatusNumber(pid, "Threads") == threads ? after - before : statAfter - statBefore;
    return used / span * 100.0;
}

bool Running(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

pid_t Spawn(const Bridge& bridge) {
    std::vector<char*> argv;
    for (const std::string& a : bridge.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envText(bridge.env);
    for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    std::vector<char*> env;
    for (const std::string& e : envText) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, bridge.log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + bridge.argv[0] + ": " + std::strerror(rc));
    return pid;
}

// Ends the bridge: SIGTERM, and SIGKILL when it has not ended within 5 s.
void Stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

std::string Tail(const std::string& file) {
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

class Driver {
  public:
    explicit Driver(const Options& o) : options_(o) {
        broker_.start();
        publisher_ = std::make_unique<Publisher>(broker_.port());
        publisher_->set("M1_Ravonel_1\\Status", Variant::I2(1));
        publisher_->set("M1_Ravonel_1\\Data_FromPlc", Record(0));
        publisher_->set(kToPlc, Record(0));
    }

    int brokerPort() const { return broker_.port(); }
    int plcPort() const { return plc_.port(); }

    Figures run(const Bridge& bridge) {
        std::fprintf(stderr, "%s: starting\n", bridge.name.c_str());
        const pid_t pid = Spawn(bridge);
        try {
            Figures f = measure(bridge, pid);
            Stop(pid);
            return f;
        } catch (...) {
            Stop(pid);
            throw;
        }
    }

  private:
    std::int16_t next() {
        counter_ = counter_ % kCounters + 1;
        return static_cast<std::int16_t>(counter_);
    }

    // Publishes a new record; answers its counter and when it went out.
    std::pair<int, std::int64_t> publish() {
        if (gStopped != 0) throw std::runtime_error("stopped");
        const std::int16_t c = next();
        const Variant record = Record(c);
        const std::int64_t at = NowNs();
        publisher_->set(kToPlc, record);
        return {c, at};
    }

    Figures measure(const Bridge& bridge, pid_t pid) {
        Figures f;
        f.name = bridge.name;
        auto fail = [&](const std::string& what) {
            throw std::runtime_error(bridge.name + ": " + what + "\n--- its output:\n" +
                                     Tail(bridge.log));
        };
        // Ready once a record goes through; a new one every second until then.
        plc_.clear();
        const auto until = Clock::now() + std::chrono::seconds(90);
        bool ready = false;
        while (!ready && Clock::now() < until) {
            if (!Running(pid)) fail("ended before a record went through");
            ready = plc_.waitFor(publish().first, std::chrono::seconds(1));
        }
        if (!ready) fail("no record reached the PLC within 90 s");
        std::fprintf(stderr, "%s: a record went through\n", bridge.name.c_str());

        // One at a time: a warm-up, then the measured run.
        auto oneAtATime = [&](int records, std::vector<double>* latencies) {
            for (int i = 0; i < records; ++i) {
                if (counter_ + 1 > kCounters) {
                    counter_ = 0;  // the counters start again: arrivals are forgotten
                    plc_.clear();
                }
                const auto [c, at] = publish();
                if (!plc_.waitFor(c, std::chrono::seconds(5)))
                    fail("record " + std::to_string(c) + " did not reach the PLC within 5 s");
                if (latencies != nullptr)
                    latencies->push_back(static_cast<double>(plc_.landed(c) - at) / 1000.0);
            }
        };
        oneAtATime(300, nullptr);
        const double cpuStart = ProcessCpuNs(pid);
        const std::int64_t runStart = NowNs();
        oneAtATime(options_.records, &f.latencyUs);
        f.backToBackPerSecond = options_.records / (static_cast<double>(NowNs() - runStart) / 1e9);
        f.cpuUsPerRecord = (ProcessCpuNs(pid) - cpuStart) / 1000.0 / options_.records;
        f.residentMiB = StatusMiB(pid, "VmRSS");
        std::fprintf(stderr, "%s: %d records one at a time\n", bridge.name.c_str(),
                     options_.records);

        f.idleCpuPercent = IdleCpuPercent(pid, std::chrono::seconds(options_.idleSeconds));
        std::fprintf(stderr, "%s: %.3f %% of a core while left alone for %d s\n",
                     bridge.name.c_str(), f.idleCpuPercent, options_.idleSeconds);
        flood(f, pid);
        if (!Running(pid)) fail("ended during the flood");
        return f;
    }

    // The flood: counters from 1 again, at a fixed rate or at the broker's pace, until the
    // flood's time is up or the counters are used up. Then the wait for its newest record.
    void flood(Figures& f, pid_t pid) {
        plc_.clear();
        counter_ = 0;
        const bool brokerPace = options_.floodRate == 0;
        int most = brokerPace ? kCounters
                              : std::min(options_.floodRate * options_.floodSeconds, kCounters);
        plc_.watch(Record(static_cast<std::int16_t>(most)));
        const std::int64_t start = NowNs();
        const std::int64_t stop = start + std::int64_t{options_.floodSeconds} * 1'000'000'000;
        const double gapNs = brokerPace ? 0 : 1e9 / options_.floodRate;
        int sent = 0;
        std::int64_t last = start;
        while (sent < most) {
            const auto due = start + static_cast<std::int64_t>(gapNs * sent);
            while (NowNs() < due || (brokerPace && publisher_->inFlight() >= kBrokerPaceInFlight)) {
                if (gStopped != 0) throw std::runtime_error("stopped");
                if (NowNs() > stop + kAckWaitNs)
                    throw std::runtime_error("the broker acknowledges no more of the flood");
            }
            if (sent + 1 < most && NowNs() >= stop) {
                // Time is up: the newest record is the one about to go.
                plc_.watch(Record(static_cast<std::int16_t>(sent + 1)));
                most = sent + 1;
            }
            last = publish().second;
            ++sent;
        }
        const std::int64_t end = NowNs();
        int distinct = 0;
        for (int c = 1; c <= sent; ++c) {
            const std::int64_t t = plc_.landed(c);
            if (t != 0 && t <= end) ++distinct;
        }
        const double seconds = static_cast<double>(end - start) / 1e9;
        f.floodPublishedPerSecond = sent / seconds;
        f.floodPerSecond = distinct / seconds;
        f.peakMiB = StatusMiB(pid, "VmHWM");
        std::fprintf(stderr, "%s: flood of %d records\n", f.name.c_str(), sent);

        const std::int64_t landed = plc_.waitForWatched(kNewestWait);
        if (landed == 0) {
            f.newestAfterMs = std::numeric_limits<double>::infinity();
            std::fprintf(stderr, "%s: the newest record never landed\n", f.name.c_str());
            return;
        }
        f.newestAfterMs = static_cast<double>(landed - last) / 1e6;
        std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(landed)) +
                                      kHoldCheck);
        f.newestHeld = plc_.holdsWatched();
        std::fprintf(stderr, "%s: the newest record landed %.1f ms after the flood, %s\n",
                     f.name.c_str(), f.newestAfterMs,
                     f.newestHeld ? "still held 0.5 s later" : "gone 0.5 s later");
    }

    Options options_;
    mqtt::testing::Broker broker_;
    Plc plc_;
    std::unique_ptr<Publisher> publisher_;
    int counter_ = 0;
};

std::string ReadFile(const std::string& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void WriteFile(const std::string& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file);
}

std::string Fill(std::string text, const std::string& key, const std::string& value) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        text.replace(at, key.size(), value);
        at += value.size();
    }
    return text;
}

// A free loopback TCP port for Node-RED's own listener.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) ::close(fd);
    if (port == 0) throw std::runtime_error("no free port");
    return port;
}

// A program folder whose INI chooses the MQTT data server and the Modbus PLC of the driver.
void WriteProgramFolder(const std::string& dir, const std::string& clientId, const Driver& d) {
    std::filesystem::create_directories(dir);
    WriteFile(dir + "/plant.tags", kTags);
    std::ostringstream ini;
    ini << "[General]\nLogfileLevel=1\nTimerNewConnection=2\nTimerTestConnection=2\n"
        << "TimerTimeOut=2\n[DataServer]\nKind=mqtt\nHost=127.0.0.1\nPort=" << d.brokerPort()
        << "\nClientId=" << clientId << "\nTopicPrefix=" << kPrefix << "\n[Plc]\nKind=modbus\n"
        << "[Channel Ch1]\nHost=127.0.0.1\nPort=" << d.plcPort()
        << "\nResponseTimeout=1000\nTagFile=" << dir << "/plant.tags\n";
    WriteFile(dir + "/Ravonel.ini", ini.str());
}

Bridge PanelBridge(const Options& o, const Driver& d) {
    const std::string dir = o.work + "/ravonel";
    WriteProgramFolder(dir, "ravonel-panel", d);
    return Bridge{"ravonel-panel --headless",
                  {o.panel, "--dir", dir, "--headless", "--ticks", "3600", "--tick-ms", "1000"},
                  {"QT_QPA_PLATFORM=offscreen"},
                  dir + "/output.log"};
}

// ravonel-bridge with one machine, M1 number 1, in the same program folder layout.
Bridge ServiceBridge(const Options& o, const Driver& d) {
    const std::string dir = o.work + "/ravonel-bridge";
    WriteProgramFolder(dir + "/m1", "ravonel-bridge", d);
    WriteFile(dir + "/bridge.ini",
              "[Bridge]\nMachines=M1\nListen=127.0.0.1:0\nLanguage=1033\n"
              "[Machine M1]\nNumber=1\nCurrent=1\nDesignation=M1\nFolder=m1\n");
    return Bridge{
        "ravonel-bridge", {o.bridge, "--config", dir + "/bridge.ini"}, {}, dir + "/output.log"};
}

Bridge NodeRedBridge(const Options& o, const Driver& d, bool queueOff) {
    const std::string dir = o.work + (queueOff ? "/node-red-queue-off" : "/node-red");
    std::filesystem::create_directories(dir);
    std::string flow = ReadFile(o.flow);
    flow = Fill(flow, "@BROKER_PORT@", std::to_string(d.brokerPort()));
    flow = Fill(flow, "@MODBUS_PORT@", std::to_string(d.plcPort()));
    flow = Fill(flow, "@TOPIC@", std::string(kPrefix) + "/M1_Ravonel_1/Data_ToPlc");
    flow = Fill(flow, "@ACK_ADDRESS@", std::to_string(kAckAddress));
    flow = Fill(flow, "@RECORD_ADDRESS@", std::to_string(kRecordAddress));
    flow = Fill(flow, "@BUFFER_COMMANDS@", queueOff ? "false" : "true");
    WriteFile(dir + "/flows.json", flow);
    return Bridge{
        queueOff ? "Node-RED, queue off" : "Node-RED",
        {o.node, o.nodeRed, "--settings", o.settings, "--userDir", dir, dir + "/flows.json"},
        {"PEER_UI_PORT=" + std::to_string(FreePort()), "NODE_ENV=production"},
        dir + "/output.log"};
}

// A figure as the table shows it: three digits or so; an infinite one (a record that
// never landed) as "never".
std::string Number(double v) {
    if (std::isinf(v)) return "never";
    char text[32];
    const char* format = v >= 100 ? "%.0f" : v >= 1 || v == 0 ? "%.1f" : "%.2g";
    std::snprintf(text, sizeof text, format, v);
    return text;
}

std::string RatioText(double r) {
    char text[32];
    std::snprintf(text, sizeof text, r >= 100 ? "%.0f" : r < 0.1 ? "%.2g" : "%.2f", r);
    return text;
}

// The middle of `values` (the mean of the two middle ones for an even count).
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One run's figure, or over several runs "median [least–greatest]".
std::string Spread(const std::vector<double>& values, std::string (*text)(double)) {
    if (values.empty()) return "-";
    if (values.size() == 1) return text(values.front());
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return text(Median(values)) + " [" + text(*low) + "–" + text(*high) + "]";
}

// A line of the table: one figure of each program.
struct Row {
    std::string what;
    double (*value)(const Figures&);
    bool yesNo = false;  // 1 for yes, 0 for no; no ratio
};

std::vector<Row> Rows(int floodRate) {
    const std::string flood = floodRate == 0
                                  ? std::string("flood at the broker's pace")
                                  : "flood of " + std::to_string(floodRate) + " per second";
    return {
        {"latency, median (µs)", [](const Figures& f) { return f.quantile(0.5); }},
        {"latency, p90 (µs)", [](const Figures& f) { return f.quantile(0.9); }},
        {"latency, p99 (µs)", [](const Figures& f) { return f.quantile(0.99); }},
        {"latency, max (µs)", [](const Figures& f) { return f.quantile(1.0); }},
        {"CPU per record (µs)", [](const Figures& f) { return f.cpuUsPerRecord; }},
        {"idle CPU (% of one core)", [](const Figures& f) { return f.idleCpuPercent; }},
        {"resident memory (MiB)", [](const Figures& f) { return f.residentMiB; }},
        {"resident memory, peak (MiB)", [](const Figures& f) { return f.peakMiB; }},
        {"distinct records per second, back to back",
         [](const Figures& f) { return f.backToBackPerSecond; }},
        {"records published per second, " + flood,
         [](const Figures& f) { return f.floodPublishedPerSecond; }},
        {"distinct records per second, " + flood,
         [](const Figures& f) { return f.floodPerSecond; }},
        {"newest record of the " + flood + " landed after (ms)",
         [](const Figures& f) { return f.newestAfterMs; }},
        {"newest record of the " + flood + " still held 0.5 s later",
         [](const Figures& f) { return f.newestHeld ? 1.0 : 0.0; }, true},
    };
}

// `runs[p][r]`: program p's figures in run r; the first program is the one the ratios are
// taken over, each within its run.
void PrintTable(const std::vector<std::vector<Figures>>& runs, int floodRate) {
    const std::vector<Figures>& ours = runs.front();
    std::printf("| what |");
    for (const auto& program : runs) std::printf(" %s |", program.front().name.c_str());
    for (std::size_t p = 1; p < runs.size(); ++p)
        std::printf(" %s / %s |", runs[p].front().name.c_str(), ours.front().name.c_str());
    std::printf("\n|---|");
    for (std::size_t i = 0; i < runs.size() * 2 - 1; ++i) std::printf("---|");
    std::printf("\n");
    for (const Row& row : Rows(floodRate)) {
        std::printf("| %s |", row.what.c_str());
        for (const auto& program : runs) {
            std::vector<double> values;
            for (const Figures& f : program) values.push_back(row.value(f));
            if (row.yesNo) {
                const auto yes = std::count(values.begin(), values.end(), 1.0);
                if (values.size() == 1)
                    std::printf(" %s |", yes == 1 ? "yes" : "no");
                else
                    std::printf(" %ld of %zu |", static_cast<long>(yes), values.size());
            } else {
                std::printf(" %s |", Spread(values, Number).c_str());
            }
        }
        for (std::size_t p = 1; p < runs.size(); ++p) {
            std::vector<double> ratios;
            for (std::size_t r = 0; r < ours.size() && !row.yesNo; ++r) {
                const double mine = row.value(runs[p][r]);
                const double base = row.value(ours[r]);
                if (!(base > 0) || !std::isfinite(base) || !std::isfinite(mine)) {
                    ratios.clear();
                    break;
                }
                ratios.push_back(mine / base);
            }
            std::printf(" %s |", Spread(ratios, RatioText).c_str());
        }
        std::printf("\n");
    }
}

// The machine the run is on: the cores it may use, the CPU's model, the load average.
void PrintMachine() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0
                          ? CPU_COUNT(&set)
                          : static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon != std::string::npos && colon + 2 <= line.size()) model = line.substr(colon + 2);
        break;
    }
    std::ifstream loadavg("/proc/loadavg");
    std::string one, five, fifteen;
    loadavg >> one >> five >> fifteen;
    std::printf("machine: %d cores (nproc), %s; load average at start %s %s %s\n", cores,
                model.c_str(), one.c_str(), five.c_str(), fifteen.c_str());
}

std::optional<Options> Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return std::nullopt;
        if (arg == "--queue-off") {
            o.queueOff = true;
            continue;
        }
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        const std::string value = argv[++i];
        auto number = [&](int low, int high) {
            char* end = nullptr;
            const long n = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || n < low || n > high)
                throw std::invalid_argument(arg + " needs a number from " + std::to_string(low) +
                                            " to " + std::to_string(high) + ", not \"" + value +
                                            "\"");
            return static_cast<int>(n);
        };
        if (arg == "--panel")
            o.panel = value;
        else if (arg == "--bridge")
            o.bridge = value;
        else if (arg == "--node")
            o.node = value;
        else if (arg == "--node-red")
            o.nodeRed = value;
        else if (arg == "--flow")
            o.flow = value;
        else if (arg == "--settings")
            o.settings = value;
        else if (arg == "--work")
            o.work = value;
        else if (arg == "--records")
            o.records = number(1, 1000000);
        else if (arg == "--flood-rate")
            o.floodRate = number(0, 100000);
        else if (arg == "--flood-seconds")
            o.floodSeconds = number(1, 60);
        else if (arg == "--idle-seconds")
            o.idleSeconds = number(1, 600);
        else if (arg == "--runs")
            o.runs = number(1, 20);
        else
            throw std::invalid_argument("unknown option \"" + arg + "\"");
    }
    for (const std::string* required :
         {&o.panel, &o.node, &o.nodeRed, &o.flow, &o.settings, &o.work})
        if (required->empty())
            throw std::invalid_argument(
                "--panel, --node, --node-red, --flow, --settings and --work are required");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Options> options;
    try {
        options = Parse(argc, argv);
    } catch (const std::invalid_argument& bad) {
        std::fprintf(stderr, "ravonel_peer_driver: %s\n%s", bad.what(), kUsage);
        return 2;
    }
    if (!options) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    struct sigaction stop {};
    stop.sa_handler = OnStop;
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);
    try {
        std::filesystem::create_directories(options->work);
        options->work = std::filesystem::absolute(options->work).string();
        PrintMachine();
        std::fflush(stdout);
        Driver driver(*options);
        std::vector<Bridge> programs{PanelBridge(*options, driver)};
        if (!options->bridge.empty()) programs.push_back(ServiceBridge(*options, driver));
        programs.push_back(NodeRedBridge(*options, driver, false));
        if (options->queueOff) programs.push_back(NodeRedBridge(*options, driver, true));
        // Run r starts with program r and goes round, so that no program always comes first
        // or right after the same one.
        std::vector<std::vector<Figures>> runs(programs.size());
        for (int r = 0; r < options->runs; ++r) {
            std::fprintf(stderr, "run %d of %d\n", r + 1, options->runs);
            for (std::size_t k = 0; k < programs.size(); ++k) {
                const std::size_t p = (static_cast<std::size_t>(r) + k) % programs.size();
                runs[p].push_back(driver.run(programs[p]));
            }
        }
        if (options->runs > 1)
            std::printf(
                "%d runs, each program's order rotated from run to run; each figure the "
                "median [least–greatest], each ratio taken within its run\n\n",
                options->runs);
        PrintTable(runs, options->floodRate);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ravonel_peer_driver: %s\n", e.what());
        return 1;
    }
}
