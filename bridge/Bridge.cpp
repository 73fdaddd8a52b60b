#include "Bridge.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "Choice.h"
#include "ControlSurface.h"
#include "LiveMachine.h"
#include "Machine.h"
#include "MqttError.h"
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

// The control thread's event loop: work the adapters hand over from other threads, and
// the sockets and timers of the broker connections it drives (as their reactor), whose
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

    Machine(const MachineConfig& c, Log& l) : config(c), log(l) {}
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

// The machine whose control runs now, and the moment the event being run was queued.
Machine* gCurrent = nullptr;
std::optional<Clock::time_point> gEventPosted;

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

struct Bridge::Impl {
    Impl(const BridgeConfig& c, const lang::TextStore* t, Log& l, Notifier& n, milliseconds tk)
        : config(c), texts(t), log(l), notifier(n), tick(tk) {}

    BridgeConfig config;
    const lang::TextStore* texts;
    Log& log;
    Notifier& notifier;
    milliseconds tick;
    Queue queue;
    // The broker connections of the process: machines with equal broker settings share one.
    mqtt::ConnectionPool pool;
    std::atomic<bool> stopping{false};
    std::vector<std::unique_ptr<Machine>> machines;
    SnapshotBox box;
    bool dirty = true;
    long shownHealthy = -1;
    ReportLines outsideLines{log, ""};  // reports raised outside every machine
    Clock::time_point lastPublish{};
    bool bound = false;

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
        void yield() override { impl_.runEvents(); }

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
        explicit Reporter(ReportLines& outside) : outside_(outside) {}
        void ErrMessage(double number, const std::string& description, const std::string& source,
                        const std::string& text, bool) override {
            Said said{number, description, source, text};
            if (gCurrent)
                Report(*gCurrent, std::move(said));
            else
                outside_.add(std::move(said), WallSeconds());
        }

      private:
        ReportLines& outside_;
    };

    class PlainPath : public PathComponent {
      public:
        std::string Resolve(const std::string& fileName) override { return fileName; }
    };

    class RoutedComponents : public Components {
      public:
        explicit RoutedComponents(ReportLines& outside) : outside_(outside) {}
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
        ReportLines& outside_;
    };

    RoutedSystem system{log};
    RoutedHost host{*this};
    RoutedComponents components{outsideLines};

    // ---- the loop ----

    void runEvents() {
        std::deque<Event> events = queue.take();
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
        for (auto& m : machines)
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
        dirty = true;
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

    void tickOf(Machine& m, Clock::time_point now) {
        const Clock::time_point planned = *m.due;
        m.due.reset();
        {
            MachineScope scope(m);
            m.control->Timer_Timer();
            ++m.stats.ticks;
            observe(m);
        }
        // Keep the machine's place in the second, unless it fell behind.
        if (m.due && planned + tick > now) m.due = planned + tick;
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

    // A new snapshot, with how each side answers now.
    void publish(Clock::time_point now) {
        auto s = std::make_shared<Snapshot>();
        s->taken = WallSeconds();
        s->graceSeconds = config.plcGraceSeconds;
        s->started =
            std::all_of(machines.begin(), machines.end(), [](const auto& m) { return m->started; });
        s->machines.reserve(machines.size());
        for (const auto& m : machines) {
            m->stats.plc = m->chosen->plcLink();
            m->stats.broker = m->chosen->serverLink();
            s->machines.push_back(m->stats);
        }
        // The service manager's status line counts the machines that are healthy by the
        // rule of /healthz.
        const auto healthy = std::count_if(
            s->machines.begin(), s->machines.end(),
            [&](const MachineStats& m) { return Unhealthy(m, s->taken, s->graceSeconds).empty(); });
        if (s->started && healthy != shownHealthy) {
            shownHealthy = healthy;
            notifier.status(std::to_string(healthy) + " of " + std::to_string(machines.size()) +
                            " machines healthy");
        }
        box.publish(std::move(s));
        dirty = false;
        lastPublish = now;
    }

    milliseconds publishPeriod() const {
        return std::clamp<milliseconds>(tick / 2, milliseconds(50), milliseconds(500));
    }
    // A side's failure ages without any change: a snapshot at least this often.
    static constexpr milliseconds kRepublish{1000};

    // The report lines' summaries that are due, or (at the end) every one still owed.
    void sumUp(bool all) {
        const double now = WallSeconds();
        for (auto& m : machines) {
            all ? m->lines.finish(now) : m->lines.flush(now);
            all ? m->errorLines.finish(now) : m->errorLines.flush(now);
        }
        all ? outsideLines.finish(now) : outsideLines.flush(now);
    }
};

Bridge::Bridge(const BridgeConfig& config, const lang::TextStore* texts, Log& log,
               Notifier& notifier, std::chrono::milliseconds tick)
    : impl_(std::make_unique<Impl>(config, texts, log, notifier, tick)) {
    PosixSystem reader;
    for (const MachineConfig& mc : config.machines) {
        auto m = std::make_unique<Machine>(mc, log);
        choice::Choice kinds;
        try {
            kinds = choice::ReadChoice(reader, mc.iniFile);
        } catch (const choice::ChoiceError& e) {
            throw ConfigError(e.what());
        }
        Components* parts = &m->noParts;
        if (kinds.server == choice::ServerKind::Sim || kinds.plc == choice::PlcKind::Sim) {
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
            // The control thread's loop drives the broker connection.
            m->chosen = std::make_unique<choice::ChosenComponents>(
                reader, mc.iniFile, *parts, impl_->queue, &impl_->pool, &impl_->queue);
        } catch (const choice::ChoiceError& e) {
            throw ConfigError(e.what());
        }
        m->chosen->setReports(&m->componentLines);
        // Every number the control and this machine's components can report is counted
        // from the start.
        for (const std::int32_t n : err::kReportNumbers) m->stats.reports[n] = 0;
        if (kinds.server == choice::ServerKind::Mqtt)
            for (const std::int32_t n : mqtt::error::kReportNumbers) m->stats.reports[n] = 0;
        if (kinds.plc == choice::PlcKind::Modbus)
            for (const std::int32_t n : modbus::error::kReportNumbers) m->stats.reports[n] = 0;
        if (m->simParts) m->stats.reports[sim::kSimError] = 0;
        m->surface = std::make_unique<ControlSurface>(texts);
        m->stats.name = mc.name;
        m->stats.designation = mc.designation;
        m->stats.number = mc.number;
        m->stats.current = mc.current;
        impl_->machines.push_back(std::move(m));
    }
    impl_->publish(Clock::now());
}

Bridge::~Bridge() {
    Impl& b = *impl_;
    if (!b.bound) return;
    for (auto& m : b.machines) b.end(*m);
    for (auto& m : b.machines) m.reset();  // connections and simulated parts, in order
    BindOutside(Outside{});  // the module state afresh: the reporter, which logs to our log, goes
}

void Bridge::run() {
    Impl& b = *impl_;
    BindOutside(Outside{&b.components, &b.host, &b.system});
    b.bound = true;

    const auto begin = Clock::now();
    const std::size_t n = b.machines.size();
    for (std::size_t i = 0; i < n; ++i)
        b.machines[i]->initAt = begin + b.tick * static_cast<long>(i) / static_cast<long>(n);
    std::size_t waiting = n;
    auto nextSecond = begin + b.tick;
    const auto pingEvery = b.notifier.watchdogPeriod();
    auto nextPing = begin;

    while (!b.stopping) {
        auto now = Clock::now();
        if (pingEvery.count() > 0 && now >= nextPing) {
            b.notifier.watchdog();
            nextPing = now + pingEvery;
        }
        b.runEvents();
        for (auto& m : b.machines) {
            if (b.stopping) break;
            now = Clock::now();
            if (!m->started) {
                if (now < m->initAt) continue;
                b.start(*m);
                if (--waiting == 0) {
                    b.publish(now);
                    b.log.info("", "ready: " + std::to_string(n) + " machines started");
                    b.notifier.ready(std::to_string(n) + " machines");
                }
            } else if (m->due && now >= *m->due) {
                b.tickOf(*m, now);
            }
        }
        now = Clock::now();
        if (now >= nextSecond) {
            nextSecond += b.tick;
            if (nextSecond < now) nextSecond = now + b.tick;
            for (auto& m : b.machines) {
                if (!m->live || !m->started) continue;
                MachineScope scope(*m);
                m->live->second();  // the simulated machine's own life; may raise Notify
                b.observe(*m);
            }
            b.sumUp(false);
        }
        if ((b.dirty && now - b.lastPublish >= b.publishPeriod()) ||
            now - b.lastPublish >= Impl::kRepublish)
            b.publish(now);

        // Sleep until the next thing to do.
        Clock::time_point wake = nextSecond;
        for (const auto& m : b.machines) {
            if (!m->started)
                wake = std::min(wake, m->initAt);
            else if (m->due)
                wake = std::min(wake, *m->due);
        }
        if (pingEvery.count() > 0) wake = std::min(wake, nextPing);
        if (b.dirty) wake = std::min(wake, b.lastPublish + b.publishPeriod());
        wake = std::min(wake, b.lastPublish + Impl::kRepublish);
        if (!b.stopping) b.queue.waitUntil(wake);
    }

    b.notifier.stopping();
    b.log.info("", "stopping: ending " + std::to_string(n) + " controls");
    for (auto& m : b.machines) b.end(*m);
    b.sumUp(true);
    b.publish(Clock::now());
    b.log.info("", "stopped");
}

void Bridge::stop() {
    impl_->stopping = true;
    impl_->queue.wake();
}

const SnapshotBox& Bridge::snapshots() const {
    return impl_->box;
}

}  // namespace ravonel::bridge
