// The machines of the bridge and the one outside world of the control module, routed to
// the machine whose control runs now on the calling thread: its program folder, its data
// server objects, its PLC access, its reports. Each control's calls all come from its
// loop's thread, so what routes them is the thread's own.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Choice.h"
#include "Config.h"
#include "ControlSurface.h"
#include "LiveMachine.h"
#include "Machine.h"
#include "Metrics.h"
#include "PollLoop.h"
#include "ReportLines.h"
#include "Service.h"
#include "control/Ravonel.h"
#include "outside/Error.h"
#include "outside/Outside.h"
#include "outside/PosixSystem.h"

namespace ravonel::bridge {

using Clock = std::chrono::steady_clock;

// The wall clock, in seconds since the epoch.
double WallSeconds();

// A control thread's event loop: work the adapters hand over from other threads, and the
// sockets and timers of the broker connections it drives (as their reactor), whose
// callbacks run as events of the loop.
using Queue = mqtt::PollLoop;
using Event = Queue::Event;

// The server and PLC parts of a machine whose Ravonel.ini chooses no simulated part:
// never asked for (the chosen adapters serve), and failing as a missing class if they were.
class NoParts : public Components {
  public:
    std::shared_ptr<ServerObject> CreateServerObject() override {
        throw Error::of(err::kCannotCreate);
    }
    std::shared_ptr<StatusObject> CreateStatusObject() override {
        throw Error::of(err::kCannotCreate);
    }
    std::shared_ptr<DataAccess> CreateDataAccess() override { throw Error::of(err::kCannotCreate); }
    std::shared_ptr<PlcAccess> CreatePlcAccess() override { throw Error::of(err::kCannotCreate); }
    std::shared_ptr<ErrorMessage> CreateErrorMessage() override {
        throw Error::of(err::kCannotCreate);
    }
    std::shared_ptr<PathComponent> CreatePathComponent() override {
        throw Error::of(err::kCannotCreate);
    }
};

// Whether the control's log can be written, as its last entry found.
enum class LogFile { Untried, Written, Failing };

struct Machine;
struct Loop;
// A report of a machine's control or of its components: its line (folded) and its count.
void Report(Machine& m, Said said);

// The reports of a machine's components (connection lost and back, a refused login, a
// malformed payload), which go the same way as its control's.
class ComponentLines : public adapters::ComponentReports {
  public:
    explicit ComponentLines(Machine& m) : m_(m) {}
    void report(std::int32_t number, const std::string& description, const std::string& source,
                const std::string& procedure) override {
        Report(m_, Said{static_cast<double>(number), description, source, procedure});
    }

  private:
    Machine& m_;
};

// One machine: its components, its surface, its control and what the metrics show of it.
struct Machine {
    MachineConfig config;
    Log& log;
    ReportLines lines{log, config.name};
    ErrorLines errorLines{log, config.name};
    ComponentLines componentLines{*this};  // outlives the components that report to it
    LogFile logFile = LogFile::Untried;
    NoParts noParts;
    // The simulated sides, when the machine asks for them: their trace lines are dropped.
    std::unique_ptr<sim::Trace> simTrace;
    std::unique_ptr<sim::Machine> simParts;
    std::unique_ptr<sim::LiveMachine> live;
    std::unique_ptr<choice::ChosenComponents> chosen;
    std::unique_ptr<ControlSurface> surface;
    std::unique_ptr<Ravonel> control;
    std::shared_ptr<PlcAccess> plc;  // this machine's PLC access, made on its first use

    // The names of the PLC variables that receive records and the state code, kept from
    // the control so that its end (when the control is already going) is still seen.
    std::vector<std::string> recordVariables;
    std::string stateVariable;

    Clock::time_point initAt{};
    bool started = false;
    std::optional<Clock::time_point> due;       // the next tick, while the control's timer is on
    std::optional<Clock::time_point> notified;  // the notification being handled
    bool touched = false;  // a notification ran since the machine was last observed
    std::string shownError;

    MachineStats stats;

    Loop* loop = nullptr;  // the loop that runs the machine

    Machine(const MachineConfig& c, Log& l) : config(c), log(l) {}

    // The machine's parts, gone on its loop's thread after its control has ended: the
    // broker connection it uses is driven by that loop.
    void release() {
        plc.reset();
        control.reset();
        chosen.reset();
        live.reset();
        simParts.reset();
        simTrace.reset();
    }
};

// One control loop: its thread, its event loop (the reactor of its machines' broker
// connections) and its machines, in the order of the configuration.
struct Loop {
    std::size_t index = 0;
    Queue queue;
    std::vector<Machine*> machines;
    std::vector<std::size_t> places;  // where each of them stands among all machines
    bool dirty = true;
    Clock::time_point lastPublish{};
    // When the loop last went round, for the watchdog (steady clock, nanoseconds).
    std::atomic<Clock::rep> beat{0};
    std::thread thread;
};

// On each control thread: the machine whose control runs now, the moment the event being
// run was queued, and the thread's loop.
// Functions, not variables, so that every file reaches the thread's own.
Machine*& RunningMachine();
std::optional<Clock::time_point>& EventPosted();
Loop*& ThisLoop();

// The machine whose control runs now, for the scope's life.
class MachineScope {
  public:
    explicit MachineScope(Machine& m) : previous_(RunningMachine()) { RunningMachine() = &m; }
    ~MachineScope() { RunningMachine() = previous_; }
    MachineScope(const MachineScope&) = delete;
    MachineScope& operator=(const MachineScope&) = delete;

  private:
    Machine* previous_;
};

// The machine whose control runs now; raises when none does.
Machine& Current();

// The reports raised outside every machine, from any loop's thread.
class OutsideLines {
  public:
    explicit OutsideLines(Log& log) : lines_(log, "") {}
    void add(Said said, double now) {
        std::lock_guard lock(mutex_);
        lines_.add(std::move(said), now);
    }
    void flush(double now) {
        std::lock_guard lock(mutex_);
        lines_.flush(now);
    }
    void finish(double now) {
        std::lock_guard lock(mutex_);
        lines_.finish(now);
    }

  private:
    std::mutex mutex_;
    ReportLines lines_;
};

// The system services every control sees: the running machine's folder, its log file.
class RoutedSystem : public PosixSystem {
  public:
    explicit RoutedSystem(Log& log) : log_(log) {}
    std::string ProgramFolder() override { return Current().config.folder; }
    std::string ProgramBaseName() override { return "Ravonel"; }
    // There is no screen: the box's text becomes a log line.
    void MessageBox(const std::string& text) override {
        log_.info(RunningMachine() ? RunningMachine()->config.name : "", "message: " + text);
    }
    // The control's log entries. The control skips an entry it cannot write without a
    // word; the bridge says so, at the first failure and at the first after a success,
    // and counts every one. The next entry is tried as always.
    void AppendFile(const std::string& path, const std::string& bytes) override {
        Machine* m = RunningMachine();
        try {
            PosixSystem::AppendFile(path, bytes);
        } catch (const std::exception& e) {
            if (m) notWritten(*m, path, e.what());
            throw;
        } catch (...) {
            if (m) notWritten(*m, path, "unknown failure");
            throw;
        }
        if (m == nullptr) return;
        if (m->logFile == LogFile::Failing)
            log_.info(m->config.name, "the log file " + path + " is written again");
        m->logFile = LogFile::Written;
    }

  private:
    void notWritten(Machine& m, const std::string& path, const std::string& reason) {
        ++m.stats.logWriteFailures;
        m.touched = true;
        if (m.logFile == LogFile::Failing) return;
        m.logFile = LogFile::Failing;
        log_.problem(m.config.name, "the log file " + path +
                                        " cannot be written: " + Why(path, reason) +
                                        "; each entry is tried again, the failures are "
                                        "counted in ravonel_log_write_failures_total");
    }
    // What stands in the log's place when that is why it cannot be written.
    static std::string Why(const std::string& path, const std::string& reason) {
        struct stat st {};
        if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &st) != 0 ||
            S_ISREG(st.st_mode))
            return reason;
        if (S_ISLNK(st.st_mode)) return "it is a symbolic link, which is not followed";
        if (S_ISFIFO(st.st_mode)) return "it is a FIFO, not a plain file";
        if (S_ISDIR(st.st_mode)) return "it is a folder";
        return "it is not a plain file";
    }

    Log& log_;
};

// The components every control sees: the running machine's server objects (its
// notifications in its context, its records counted), its PLC, its reports.
class RoutedComponents : public Components {
  public:
    explicit RoutedComponents(OutsideLines& outside) : outside_(outside) {}
    std::shared_ptr<ServerObject> CreateServerObject() override;
    std::shared_ptr<StatusObject> CreateStatusObject() override;
    std::shared_ptr<DataAccess> CreateDataAccess() override;
    std::shared_ptr<PlcAccess> CreatePlcAccess() override;
    std::shared_ptr<ErrorMessage> CreateErrorMessage() override;
    std::shared_ptr<PathComponent> CreatePathComponent() override;

  private:
    OutsideLines& outside_;
};

}  // namespace ravonel::bridge
