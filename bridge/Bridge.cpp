#include "Bridge.h"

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
#include "Routing.h"
#include "TextStore.h"
#include "outside/Tick.h"
#include "control/Ravonel.h"
#include "outside/Error.h"
#include "outside/Outside.h"
#include "outside/PosixSystem.h"
#include "records/States.h"

namespace ravonel::bridge {

namespace {

using std::chrono::milliseconds;

}  // namespace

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

    class RoutedHost : public Host {
      public:
        explicit RoutedHost(Impl& impl) : impl_(impl) {}
        // The work queued for the loop of the calling thread. Every control yields in each
        // tick: the loop's sockets are polled at most once per kYieldFresh of them, not
        // once per machine of a pass.
        void yield() override {
            if (ThisLoop() != nullptr) impl_.runEvents(*ThisLoop(), kYieldFresh);
        }
        static constexpr std::chrono::milliseconds kYieldFresh{1};

      private:
        Impl& impl_;
    };

    RoutedSystem system{log};
    RoutedHost host{*this};
    RoutedComponents components{outsideLines};

    // ---- one loop, on its own thread ----

    // The work queued for the loop, each event in its machine's context; its sockets as a
    // poll less than `fresh` ago showed them (PollLoop::take).
    void runEvents(Loop& loop, Clock::duration fresh = Clock::duration::zero()) {
        std::deque<Event> events = loop.queue.take(fresh);
        if (events.empty()) return;
        for (Event& e : events) {
            const auto outer = EventPosted();
            EventPosted() = e.posted;
            try {
                e.work();
            } catch (const std::exception& ex) {
                log.fault(std::string("a queued event failed: ") + ex.what());
            } catch (...) {
                log.fault("a queued event failed");
            }
            EventPosted() = outer;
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
        bool timerEnabled = false;
        m.surface->shownLines(s.commLine, s.errorLine, timerEnabled);
        const std::string& error = s.errorLine;
        if (error != m.shownError) {
            m.shownError = error;
            if (!error.empty()) m.errorLines.add(k.FehlerNummer, error, WallSeconds());
        }
        if (!timerEnabled)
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
        {
            // The tick's reads of a PLC channel go out in one request.
            const TickScope marks(m.chosen.get());
            m.control->Timer_Timer();
        }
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
        const auto dueNow = [&](const Machine& m) {
            return m.started && m.due && *m.due <= now + tick / 2;
        };
        // The first PLC reads of the coming ticks go out together before the first tick, so
        // that their answers come in while the loop ticks: the pass waits for its PLCs about
        // once, not once per machine.
        for (Machine* m : loop.machines)
            if (dueNow(*m) && m->chosen) m->chosen->readAhead();
        for (Machine* m : loop.machines) {
            if (ending) return;
            if (dueNow(*m)) tickOf(*m, next);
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
        ThisLoop() = &loop;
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
        ThisLoop() = nullptr;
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
