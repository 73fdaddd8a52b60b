// The control's steady work on the simulated machine: one idle tick in data exchange, one
// record from the server's notification to the PLC, and many controls in one host.
#include <benchmark/benchmark.h>

#include <chrono>

#include "BenchWorld.h"

namespace ravonel::bench {
namespace {

// A control started and connected on the simulated machine or on the light world.
struct SimRig {
    SimWorld world;
    Placed placed{world.trace};
    Names names = NamesOf("M1", 2);
    std::int64_t writes = 0;

    SimRig() {
        Serve(world.machine, names);
        world.machine.onPlcWrite = [this](const std::string& name, const Variant&) {
            if (name == names.VarDatenToPlc) ++writes;
        };
        placed.control = std::make_unique<Ravonel>(placed.surface.surface());
    }
    ~SimRig() { world.machine.onPlcWrite = nullptr; }
    Ravonel& control() { return *placed.control; }
    System& system() { return world.system; }
    void setRecord(const Variant& r) { world.machine.setItem(names.ItemToPlc, r); }
    void notify() { world.machine.notify(names.ItemToPlc); }
};

struct LightRig {
    LightWorld world;
    LightSurface surface;
    Ravonel ravonel{surface.surface()};
    Names names = NamesOf("M1", 2);

    LightRig() { Serve(world.components.server, names); }
    Ravonel& control() { return ravonel; }
    System& system() { return world.system; }
    void setRecord(const Variant& r) { world.components.server.items[names.ItemToPlc] = r; }
    void notify() { world.components.server.sink(names.ItemToPlc); }
};

// One tick in data exchange with a good status and nothing to transfer, log level 0: the
// status query, the poll of the PLC's record counter, the state code read, the display
// refresh and its yield.
template <class Rig>
void BM_IdleTick(benchmark::State& state) {
    Rig rig;
    Ravonel& control = rig.control();
    if (!StartAndConnect(control, "M1", 2)) {
        state.SkipWithError("the control did not reach data exchange");
        return;
    }
    const KommZustand& k = control.kommZustand;
    const std::int64_t logSize = rig.system().FileSize(k.LogfileName);
    for (auto _ : state) control.Timer_Timer();

    if (k.Schritt != 30 || k.Anzeige != 1) state.SkipWithError("the control left data exchange");
    if (rig.system().FileSize(k.LogfileName) != logSize)
        state.SkipWithError("an idle tick wrote to the log");
}
BENCHMARK(BM_IdleTick<SimRig>)->Name("BM_IdleTick/sim");
BENCHMARK(BM_IdleTick<LightRig>)->Name("BM_IdleTick/light");

// The server's notification for entry 1's item until the record is written to the PLC:
// the notification handler reads the 40-element record, reads the acknowledgement,
// finds the counters different, copies the record and writes it. The PLC never
// acknowledges, so every notification writes.
template <class Rig>
void BM_NotifyToWriteVariable(benchmark::State& state) {
    Rig rig;
    if (!StartAndConnect(rig.control(), "M1", 2)) {
        state.SkipWithError("the control did not reach data exchange");
        return;
    }
    rig.setRecord(Record(7));
    const KommZustand& k = rig.control().kommZustand;
    const std::int64_t logSize = rig.system().FileSize(k.LogfileName);
    const Variant before = ThePlc().ReadVariable(rig.names.VarDatenToPlc);
    for (auto _ : state) rig.notify();

    if (ThePlc().ReadVariable(rig.names.VarDatenToPlc) == before)
        state.SkipWithError("the record did not reach the PLC");
    if (k.Anzeige != 1) state.SkipWithError("the transfer failed");
    if (rig.system().FileSize(k.LogfileName) != logSize)
        state.SkipWithError("a notification wrote to the log");
}
BENCHMARK(BM_NotifyToWriteVariable<SimRig>)->Name("BM_NotifyToWriteVariable/sim");
BENCHMARK(BM_NotifyToWriteVariable<LightRig>)->Name("BM_NotifyToWriteVariable/light");

// The designation of the n-th machine: "M1", "M2", ...
std::string Designation(int n) {
    std::string d = "M";
    d += std::to_string(n);
    return d;
}

// 1000 controls in one host, each exchanging data: one iteration is one second of
// simulated time (every control ticks once, the clock advances a second).
// core_percent: the share of one core that a second of their work takes.
// control_bytes: heap per control for the control, its state and its server objects;
// surface_bytes: heap per recording surface of the simulator (the host's part).
void BM_ThousandControls(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    SimWorld world;
    world.trace.setControlCount(static_cast<std::size_t>(count));
    std::vector<std::unique_ptr<Placed>> placed;
    placed.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) Serve(world.machine, NamesOf(Designation(i + 1), 1));

    const std::size_t heap0 = HeapInUse();
    for (int i = 0; i < count; ++i) placed.push_back(std::make_unique<Placed>(world.trace));
    const std::size_t heap1 = HeapInUse();
    for (int i = 0; i < count; ++i) {
        placed[static_cast<std::size_t>(i)]->control =
            std::make_unique<Ravonel>(placed[static_cast<std::size_t>(i)]->surface.surface());
        if (!StartAndConnect(*placed[static_cast<std::size_t>(i)]->control, Designation(i + 1),
                             1)) {
            state.SkipWithError("a control did not reach data exchange");
            return;
        }
    }
    const std::size_t heap2 = HeapInUse();

    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (auto& p : placed) p->control->Timer_Timer();
        world.system.advance(1);
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;

    for (auto& p : placed)
        if (p->control->kommZustand.Schritt != 30 || p->control->kommZustand.Anzeige != 1) {
            state.SkipWithError("a control left data exchange");
            break;
        }
    const double perSecond = spent.count() / static_cast<double>(state.iterations());
    state.counters["core_percent"] = 100.0 * perSecond;
    state.counters["control_bytes"] =
        (static_cast<double>(heap2) - static_cast<double>(heap1)) / count;
    state.counters["surface_bytes"] =
        (static_cast<double>(heap1) - static_cast<double>(heap0)) / count;
    placed.clear();
}
BENCHMARK(BM_ThousandControls)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ravonel::bench
