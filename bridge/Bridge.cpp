#include "Bridge.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "Choice.h"
#include "ControlSurface.h"
#include "LiveMachine.h"
#include "Machine.h"
#include "MqttError.h"
#include "MqttSettings.h"
#include "Placement.h"
#include "PollLoop.h"
#include "ReportLines.h"
#include "TextStore.h"
#include "control/Ravonel.h"
#include "outside/Error.h"
#include "outside/Outside.h"
#include "outside/PosixSystem.h"
#include "records/States.h"

namespace ravonel::bridge {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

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

}  // namespace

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

void Report(Machine& m, Said said) {
    // Error numbers are 32-bit; anything else is counted under 0.
    const double n = said.number;
    const bool fits = n >= INT32_MIN && n <= INT32_MAX;
    ++m.stats.reports[fits ? static_cast<std::int32_t>(n) : 0];
    m.touched = true;
    m.lines.add(std::move(said), WallSeconds());
}

namespace {

// On each control thread: the machine whose control runs now, the moment the event being
// run was queued, and the thread's loop. Each control's calls all come from its loop's
// thread, so what routes them is the thread's own.
thread_local Machine* gCurrent = nullptr;
thread_local std::optional<Clock::time_point> gEventPosted;
thread_local Loop* gLoop = nullptr;

class MachineScope {
  public:
    explicit MachineScope(Machine& m) : previous_(gCurrent) { gCurrent = &m; }
    ~MachineScope() { gCurrent = previous_; }
    MachineScope(const MachineScope&) = delete;
    MachineScope& operator=(const MachineScope&) = delete;

  private:
    Machine* previous_;
};

Machine& Current() {
    if (gCurrent == nullptr) throw Error::of(err::kObjectNotSet);
    return *gCurrent;
}

}  // namespace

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

struct Bridge::Impl {
    Impl(const BridgeConfig& c, const lang::TextStore* t, Log& l, Notifier& n, milliseconds tk)
        : config(c), texts(t), log(l), notifier(n), tick(tk) {}

    BridgeConfig config;
    const lang::TextStore* texts;
    Log& log;
    Notifier& notifier;
    milliseconds tick;
    // The broker connections of the process: machines with equal broker settings share
    // one, which the loop of their connection group drives.
    mqtt::ConnectionPool pool;
    std::vector<std::unique_ptr<Loop>> loops;
    std::vector<std::unique_ptr<Machine>> machines;
    SnapshotBox box;
    OutsideLines outsideLines{log};
    bool ran = false;
    Clock::time_point begin{};  // when run() started the loops

    // The end: asked for by stop() (from any thread) or by a failed loop; the loops end
    // their controls once `ending` is set, after the bridge has said that it stops.
    std::mutex stopMutex;
    std::condition_variable stopAsked;
    bool stopRequested = false;
    std::string failure;  // what made a loop fail, if one did
    std::atomic<bool> ending{false};

    // What the loops tell the service manager, one at a time: the count of healthy
    // machines over every loop's share, readiness once every loop has started its
    // machines, the watchdog, the stop.
    struct Board {
        std::mutex mutex;
        std::vector<long> healthy;  // per loop, as its share last counted
        std::vector<char> started;  // per loop: every machine has run its Init
        std::size_t startedLoops = 0;
        long shownHealthy = -1;
    } board;

    // The outside world every control sees; each part asks which machine is running.
    class RoutedSystem : public PosixSystem {
      public:
        explicit RoutedSystem(Log& log) : log_(log) {}
        std::string ProgramFolder() override { return Current().config.folder; }
        std::string ProgramBaseName() override { return "Ravonel"; }
        // There is no screen: the box's text becomes a log line.
        void MessageBox(const std::string& text) override {
            log_.info(gCurrent ? gCurrent->config.name : "", "message: " + text);
        }
        // The control's log entries. The control skips an entry it cannot write without a
        // word; the bridge says so, at the first failure and at the first after a success,
        // and counts every one. The next entry is tried as always.
        void AppendFile(const std::string& path, const std::string& bytes) override {
            Machine* m = gCurrent;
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

    class RoutedHost : public Host {
      public:
        explicit RoutedHost(Impl& impl) : impl_(impl) {}
        // The work queued for the loop of the calling thread.
        void yield() override {
            if (gLoop != nullptr) impl_.runEvents(*gLoop);
        }

      private:
        Impl& impl_;
    };

    // Counts the records written to the server and routes change notifications into
    // their machine's context.
    class CountingAccess : public DataAccess {
      public:
        CountingAccess(Machine& m, std::shared_ptr<DataAccess> inner)
            : m_(m), inner_(std::move(inner)) {
            if (!inner_) throw Error::of(err::kCannotCreate);
        }
        Variant ReadItem(const std::string& path, std::int32_t timeout) override {
            return inner_->ReadItem(path, timeout);
        }
        void Connect() override { inner_->Connect(); }
        void RegisterItem(const std::string& path) override { inner_->RegisterItem(path); }
        void UnregisterItem(const std::string& path) override { inner_->UnregisterItem(path); }
        void SetValueWithTimeout(const std::string& path, std::int16_t timeout,
                                 const Variant& value) override {
            inner_->SetValueWithTimeout(path, timeout, value);
            ++m_.stats.recordsToServer;
            m_.stats.lastToServer = WallSeconds();
        }
        void SetNotifySink(NotifySink sink) override {
            if (!sink) {
                inner_->SetNotifySink({});
                return;
            }
            Machine* m = &m_;
            inner_->SetNotifySink([m, sink = std::move(sink)](const std::string& path) {
                MachineScope scope(*m);
                m->touched = true;
                const auto outer = m->notified;
                m->notified = gEventPosted.value_or(Clock::now());
                sink(path);
                m->notified = outer;
            });
        }

      private:
        Machine& m_;
        std::shared_ptr<DataAccess> inner_;
    };

    // The application-wide PLC access: each call goes to the running machine's PLC.
    class RoutedPlc : public PlcAccess {
      public:
        std::int16_t WriteVariable(const std::string& name, const Variant& value) override {
            Machine& m = Current();
            const std::int16_t result = Plc(m).WriteVariable(name, value);
            if (name == m.stateVariable) {
                try {
                    m.stats.stateCode = value.toI2();
                } catch (...) {
                }
            } else if (std::find(m.recordVariables.begin(), m.recordVariables.end(), name) !=
                       m.recordVariables.end()) {
                ++m.stats.recordsToPlc;
                m.stats.lastToPlc = WallSeconds();
                if (m.notified)
                    m.stats.notifyToPlc.observe(
                        std::chrono::duration<double>(Clock::now() - *m.notified).count());
            }
            return result;
        }
        Variant ReadVariable(const std::string& name) override {
            return Plc(Current()).ReadVariable(name);
        }

      private:
        static PlcAccess& Plc(Machine& m) {
            if (!m.plc) m.plc = m.chosen->CreatePlcAccess();
            if (!m.plc) throw Error::of(err::kCannotCreate);
            return *m.plc;
        }
    };

    // The error-message service: each report a line of its machine (folded), counted by
    // number.
    class Reporter : public ErrorMessage {
      public:
        explicit Reporter(OutsideLines& outside) : outside_(outside) {}
        void ErrMessage(double number, const std::string& description, const std::string& source,
                        const std::string& text, bool) override {
            Said said{number, description, source, text};
            if (gCurrent)
                Report(*gCurrent, std::move(said));
            else
                outside_.add(std::move(said), WallSeconds());
        }

      private:
        OutsideLines& outside_;
    };

    class PlainPath : public PathComponent {
      public:
        std::string Resolve(const std::string& fileName) override { return fileName; }
    };

    class RoutedComponents : public Components {
      public:
        explicit RoutedComponents(OutsideLines& outside) : outside_(outside) {}
        std::shared_ptr<ServerObject> CreateServerObject() override {
            return Current().chosen->CreateServerObject();
        }
        std::shared_ptr<StatusObject> CreateStatusObject() override {
            return Current().chosen->CreateStatusObject();
        }
        std::shared_ptr<DataAccess> CreateDataAccess() override {
            Machine& m = Current();
            return std::make_shared<CountingAccess>(m, m.chosen->CreateDataAccess());
        }
        std::shared_ptr<PlcAccess> CreatePlcAccess() override {
            return std::make_shared<RoutedPlc>();
        }
        std::shared_ptr<ErrorMessage> CreateErrorMessage() override {
            return std::make_shared<Reporter>(outside_);
        }
        std::shared_ptr<PathComponent> CreatePathComponent() override {
            return std::make_shared<PlainPath>();
        }

      private:
        OutsideLines& outside_;
    };

    RoutedSystem system{log};
    RoutedHost host{*this};
    RoutedComponents components{outsideLines};

    // ---- one loop, on its own thread ----

    // The work queued for the loop, each event in its machine's context.
    void runEvents(Loop& loop) {
        std::deque<Event> events = loop.queue.take();
        if (events.empty()) return;
        for (Event& e : events) {
            const auto outer = gEventPosted;
            gEventPosted = e.posted;
            try {
                e.work();
            } catch (const std::exception& ex) {
                log.fault(std::string("a queued event failed: ") + ex.what());
            } catch (...) {
                log.fault("a queued event failed");
            }
            gEventPosted = outer;
        }
        // Notifications ran inside their machines' contexts; what they changed shows now.
        for (Machine* m : loop.machines)
            if (m->touched) observe(*m);
    }

    // Takes what the control shows into the machine's metrics, logs a new error line and a
    // change of the data exchange, and schedules the next tick while the timer is on.
    void observe(Machine& m) {
        m.touched = false;
        if (!m.control) return;
        const Ravonel& c = *m.control;
        const KommZustand& k = c.kommZustand;
        if (m.stateVariable != k.ZustandVariable) {  // a new Init
            m.stateVariable = k.ZustandVariable;
            m.recordVariables.clear();
            const auto entries = std::min(k.AnzahlEintraege, EintragTabelle::size());
            for (std::int16_t i = 1; i <= entries; ++i)
                m.recordVariables.push_back(c.Eintraege[i].VarDatenToPlc);
        }
        MachineStats& s = m.stats;
        const bool exchange = k.Schritt == schritt::kDaten && k.Anzeige == anzeige::kVerbunden;
        if (exchange != s.dataExchange)
            log.info(m.config.name, exchange ? "data exchange" : "out of data exchange");
        s.step = k.Schritt;
        s.display = k.Anzeige;
        s.dataExchange = exchange;
        const SurfaceModel shown = m.surface->shown();
        const std::string& error = shown.fehler;
        if (error != m.shownError) {
            m.shownError = error;
            if (!error.empty()) m.errorLines.add(k.FehlerNummer, error, WallSeconds());
        }
        s.commLine = shown.komm;
        s.errorLine = error;
        if (!shown.timerEnabled)
            m.due.reset();
        else if (!m.due)
            m.due = Clock::now() + tick;
        m.loop->dirty = true;
    }

    void start(Machine& m) {
        MachineScope scope(m);
        m.started = true;
        m.surface->setLanguage(config.language);
        m.control = std::make_unique<Ravonel>(m.surface->surface());
        std::int16_t number = m.config.number, current = m.config.current;
        std::string designation = m.config.designation;
        m.control->Init(number, current, designation, true);
        observe(m);
    }

    // The machine's tick; while its timer stays on, its next tick is in the next pass, at
    // `next`.
    void tickOf(Machine& m, Clock::time_point next) {
        m.due.reset();
        MachineScope scope(m);
        m.control->Timer_Timer();
        ++m.stats.ticks;
        observe(m);
        if (m.due) m.due = next;
    }

    void end(Machine& m) {
        if (m.control) {
            MachineScope scope(m);
            m.control.reset();  // the host's destruction: Control_Terminate
        }
        MachineScope context(m);
        m.plc.reset();
        m.stats.dataExchange = false;
        m.due.reset();
    }

    // The loop's idle work of one tick, in one pass over its machines (`next` is the next
    // pass): the tick of each machine whose timer is on and whose tick is due by the middle
    // of the coming tick (a timer turned on since the last pass ticks in the pass nearest
    // to its time, not on a wake-up of its own; one that stays on ticks in every pass), the
    // simulated machines' own life, the reports' summaries.
    void pass(Loop& loop, Clock::time_point now, Clock::time_point next) {
        for (Machine* m : loop.machines) {
            if (ending) return;
            if (m->started && m->due && *m->due <= now + tick / 2) tickOf(*m, next);
        }
        for (Machine* m : loop.machines) {
            if (ending) return;
            if (!m->live || !m->started) continue;
            MachineScope scope(*m);
            m->live->second();  // the simulated machine's own life; may raise Notify
            observe(*m);
        }
        sumUp(loop, false);
        if (loop.index == 0) outsideLines.flush(WallSeconds());
    }

    // The loop's share of the snapshot, with how each side answers now, and the service
    // manager's status line when the count of healthy machines over every share changed.
    void publish(Loop& loop, Clock::time_point now) {
        auto s = std::make_shared<Snapshot>();
        s->taken = WallSeconds();
        s->graceSeconds = config.plcGraceSeconds;
        s->started = std::all_of(loop.machines.begin(), loop.machines.end(),
                                 [](const Machine* m) { return m->started; });
        s->machines.reserve(loop.machines.size());
        for (Machine* m : loop.machines) {
            m->stats.plc = m->chosen ? m->chosen->plcLink() : m->stats.plc;
            m->stats.broker = m->chosen ? m->chosen->serverLink() : m->stats.broker;
            s->machines.push_back(m->stats);
        }
        // The status line counts the machines that are healthy by the rule of /healthz.
        const long healthy = static_cast<long>(
            std::count_if(s->machines.begin(), s->machines.end(), [&](const MachineStats& m) {
                return Unhealthy(m, s->taken, s->graceSeconds).empty();
            }));
        const bool started = s->started;
        box.publishShare(loop.index, std::move(s));
        {
            std::lock_guard lock(board.mutex);
            board.healthy[loop.index] = healthy;
            board.started[loop.index] = started ? 1 : 0;
            const bool all = std::all_of(board.started.begin(), board.started.end(),
                                         [](char on) { return on != 0; });
            long total = 0;
            for (const long h : board.healthy) total += h;
            if (all && total != board.shownHealthy) {
                board.shownHealthy = total;
                notifier.status(std::to_string(total) + " of " + std::to_string(machines.size()) +
                                " machines healthy");
            }
        }
        loop.dirty = false;
        loop.lastPublish = now;
    }

    // Every machine of the loop has run its Init: once every loop's have, the bridge is
    // ready.
    void loopStarted() {
        std::lock_guard lock(board.mutex);
        if (++board.startedLoops != loops.size()) return;
        const std::string n = std::to_string(machines.size());
        log.info("", "ready: " + n + " machines started");
        notifier.ready(n + " machines");
    }

    milliseconds publishPeriod() const {
        return std::clamp<milliseconds>(tick / 2, milliseconds(50), milliseconds(500));
    }
    // A side's failure ages without any change: a snapshot at least this often.
    static constexpr milliseconds kRepublish{1000};

    // The loop's report lines' summaries that are due, or (at the end) every one still owed.
    void sumUp(Loop& loop, bool all) {
        const double now = WallSeconds();
        for (Machine* m : loop.machines) {
            all ? m->lines.finish(now) : m->lines.flush(now);
            all ? m->errorLines.finish(now) : m->errorLines.flush(now);
        }
    }

    // Runs the loop until the bridge ends: its machines' starts, spread over the first
    // tick, its events and its passes, sleeping until the next thing to do.
    void drive(Loop& loop) {
        const std::size_t n = loop.machines.size();
        for (std::size_t i = 0; i < n; ++i)
            loop.machines[i]->initAt = begin + tick * static_cast<long>(i) / static_cast<long>(n);
        std::size_t waiting = n;
        // The loops' passes are spread over the tick, so that they do not all take the
        // cores (and the PLCs) at one moment, and a burst of records meets at most one of
        // them.
        auto nextPass =
            begin + tick + tick * static_cast<long>(loop.index) / static_cast<long>(loops.size());
        const auto beatEvery = notifier.watchdogPeriod() / 2;

        while (!ending) {
            auto now = Clock::now();
            loop.beat.store(now.time_since_epoch().count());
            runEvents(loop);
            for (std::size_t i = 0; i < n && waiting > 0 && !ending; ++i) {
                Machine& m = *loop.machines[i];
                if (m.started || Clock::now() < m.initAt) continue;
                start(m);
                if (--waiting == 0) {
                    publish(loop, Clock::now());
                    loopStarted();
                }
            }
            now = Clock::now();
            if (now >= nextPass) {
                nextPass += tick;
                if (nextPass < now) nextPass = now + tick;
                pass(loop, now, nextPass);
                now = Clock::now();
            }
            if ((loop.dirty && now - loop.lastPublish >= publishPeriod()) ||
                now - loop.lastPublish >= kRepublish)
                publish(loop, now);

            // Sleep until the next thing to do.
            Clock::time_point wake = nextPass;
            if (waiting > 0)
                for (const Machine* m : loop.machines)
                    if (!m->started) wake = std::min(wake, m->initAt);
            if (beatEvery.count() > 0)
                wake = std::min(wake, now + std::chrono::duration_cast<Clock::duration>(beatEvery));
            if (loop.dirty) wake = std::min(wake, loop.lastPublish + publishPeriod());
            wake = std::min(wake, loop.lastPublish + kRepublish);
            if (!ending) loop.queue.waitUntil(wake);
        }
    }

    // The loop's end: every control of the loop ended in order (state code 0 to its PLC),
    // the summaries owed, the last share, then the machines' parts released on this
    // thread, which drives their connections.
    void finish(Loop& loop) {
        for (Machine* m : loop.machines) end(*m);
        sumUp(loop, true);
        publish(loop, Clock::now());
        for (Machine* m : loop.machines) m->release();
    }

    // The loop's thread: the module's world its own for the thread's controls, bound
    // before the first and released after the last.
    void runLoop(Loop& loop) {
        gLoop = &loop;
        {
            ThreadModule module(Outside{&components, &host, &system});
            try {
                drive(loop);
            } catch (const std::exception& e) {
                fail(e.what());
            } catch (...) {
                fail("an unknown failure");
            }
            // A failed loop ends its controls with the others.
            {
                std::unique_lock lock(stopMutex);
                stopAsked.wait(lock, [&] { return ending.load(); });
            }
            try {
                finish(loop);
            } catch (const std::exception& e) {
                fail(e.what());
            } catch (...) {
                fail("an unknown failure");
            }
        }
        gLoop = nullptr;
    }

    void fail(const std::string& what) {
        std::lock_guard lock(stopMutex);
        if (failure.empty()) failure = what;
        stopRequested = true;
        stopAsked.notify_all();
    }

    // Tells every loop to end its controls and waits until they have.
    void endLoops() {
        {
            std::lock_guard lock(stopMutex);
            ending = true;
            stopAsked.notify_all();
        }
        for (auto& loop : loops) loop->queue.wake();
        for (auto& loop : loops)
            if (loop->thread.joinable()) loop->thread.join();
    }

    // Whether every loop has gone round within `period`.
    bool allBeating(Clock::duration period) const {
        const auto since = (Clock::now() - period).time_since_epoch().count();
        return std::all_of(loops.begin(), loops.end(),
                           [&](const auto& l) { return l->beat.load() >= since; });
    }
};

Bridge::Bridge(const BridgeConfig& config, const lang::TextStore* texts, Log& log,
               Notifier& notifier, std::chrono::milliseconds tick)
    : impl_(std::make_unique<Impl>(config, texts, log, notifier, tick)) {
    Impl& b = *impl_;
    PosixSystem reader;
    // The kinds of each machine's components and its connection group, for its place.
    std::vector<choice::Choice> kinds;
    std::vector<std::string> groups;
    for (const MachineConfig& mc : config.machines) {
        try {
            kinds.push_back(choice::ReadChoice(reader, mc.iniFile));
            groups.emplace_back(kinds.back().server == choice::ServerKind::Mqtt
                                    ? mqtt::ReadMqttSettings(reader, mc.iniFile).clientId
                                    : std::string());
        } catch (const choice::ChoiceError& e) {
            throw ConfigError(e.what());
        } catch (const mqtt::MqttSettingsError& e) {
            throw ConfigError(e.what());
        }
    }
    const std::vector<std::size_t> placed =
        PlaceMachines(groups, static_cast<std::size_t>(std::max(config.threads, 1)));
    const std::size_t loops =
        placed.empty() ? 1 : *std::max_element(placed.begin(), placed.end()) + 1;
    for (std::size_t i = 0; i < loops; ++i) {
        b.loops.push_back(std::make_unique<Loop>());
        b.loops.back()->index = i;
    }

    for (std::size_t i = 0; i < config.machines.size(); ++i) {
        const MachineConfig& mc = config.machines[i];
        auto m = std::make_unique<Machine>(mc, log);
        Loop& loop = *b.loops[placed[i]];
        m->loop = &loop;
        Components* parts = &m->noParts;
        if (kinds[i].server == choice::ServerKind::Sim || kinds[i].plc == choice::PlcKind::Sim) {
            m->simTrace = std::make_unique<sim::Trace>();
            m->simParts = std::make_unique<sim::Machine>(*m->simTrace);
            sim::LiveSettings live;
            live.publishEvery = 8;
            live.offerEvery = 10;
            m->live = std::make_unique<sim::LiveMachine>(*m->simParts, live);
            m->live->serve(mc.designation, mc.number);
            parts = m->simParts.get();
        }
        try {
            // The machine's loop drives its broker connection.
            m->chosen = std::make_unique<choice::ChosenComponents>(
                reader, mc.iniFile, *parts, loop.queue, &b.pool, &loop.queue);
        } catch (const choice::ChoiceError& e) {
            throw ConfigError(e.what());
        }
        m->chosen->setReports(&m->componentLines);
        // Every number the control and this machine's components can report is counted
        // from the start.
        for (const std::int32_t n : err::kReportNumbers) m->stats.reports[n] = 0;
        if (kinds[i].server == choice::ServerKind::Mqtt)
            for (const std::int32_t n : mqtt::error::kReportNumbers) m->stats.reports[n] = 0;
        if (kinds[i].plc == choice::PlcKind::Modbus)
            for (const std::int32_t n : modbus::error::kReportNumbers) m->stats.reports[n] = 0;
        if (m->simParts) m->stats.reports[sim::kSimError] = 0;
        m->surface = std::make_unique<ControlSurface>(texts);
        m->stats.name = mc.name;
        m->stats.designation = mc.designation;
        m->stats.number = mc.number;
        m->stats.current = mc.current;
        loop.machines.push_back(m.get());
        loop.places.push_back(i);
        b.machines.push_back(std::move(m));
    }
    std::vector<std::vector<std::size_t>> places;
    for (const auto& loop : b.loops) places.push_back(loop->places);
    b.box.divide(std::move(places));
    b.board.healthy.assign(loops, 0);
    b.board.started.assign(loops, 0);
    for (const auto& loop : b.loops) b.publish(*loop, Clock::now());
}

Bridge::~Bridge() {
    // run() ended every loop and its controls; this only holds if it could not.
    Impl& b = *impl_;
    b.endLoops();
}

void Bridge::run() {
    Impl& b = *impl_;
    if (b.ran) throw std::logic_error("the bridge runs once");
    b.ran = true;
    const std::string count = std::to_string(b.loops.size());
    for (const auto& loop : b.loops) {
        std::string names;
        for (const Machine* m : loop->machines)
            names += (names.empty() ? "" : ",") + m->config.name;
        b.log.info(
            "", "control loop " + std::to_string(loop->index + 1) + " of " + count + ": " + names);
    }
    b.begin = Clock::now();
    {
        std::lock_guard lock(b.stopMutex);
        if (b.stopRequested) b.ending = true;  // asked to stop before it ran: start nothing
    }
    for (auto& loop : b.loops) {
        loop->beat.store(b.begin.time_since_epoch().count());
        Loop* l = loop.get();
        try {
            loop->thread = std::thread([&b, l] { b.runLoop(*l); });
        } catch (const std::exception& e) {
            b.fail(std::string("a control thread cannot be started: ") + e.what());
            break;
        }
    }

    // The watchdog is fed while every loop goes round.
    const auto pingEvery = b.notifier.watchdogPeriod();
    auto nextPing = b.begin;
    {
        std::unique_lock lock(b.stopMutex);
        while (!b.stopRequested) {
            if (pingEvery.count() <= 0) {
                b.stopAsked.wait(lock, [&] { return b.stopRequested; });
                break;
            }
            const auto now = Clock::now();
            if (now >= nextPing) {
                if (b.allBeating(pingEvery)) {
                    {
                        std::lock_guard board(b.board.mutex);
                        b.notifier.watchdog();
                    }
                    nextPing = now + pingEvery;
                } else {
                    nextPing = now + pingEvery / 8;  // a loop is held: look again soon
                }
            }
            b.stopAsked.wait_until(lock, nextPing, [&] { return b.stopRequested; });
        }
    }
    const bool failed = [&] {
        std::lock_guard lock(b.stopMutex);
        return !b.failure.empty();
    }();

    if (!failed) {
        std::lock_guard board(b.board.mutex);
        b.notifier.stopping();
        b.log.info("", "stopping: ending " + std::to_string(b.machines.size()) + " controls");
    }
    b.endLoops();
    b.outsideLines.finish(WallSeconds());
    {
        std::lock_guard lock(b.stopMutex);
        if (!b.failure.empty()) throw std::runtime_error(b.failure);
    }
    b.log.info("", "stopped");
}

void Bridge::stop() {
    Impl& b = *impl_;
    std::lock_guard lock(b.stopMutex);
    b.stopRequested = true;
    b.stopAsked.notify_all();
}

const SnapshotBox& Bridge::snapshots() const {
    return impl_->box;
}

}  // namespace ravonel::bridge
