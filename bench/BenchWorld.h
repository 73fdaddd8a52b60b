// What the benchmarks run on: a temporary folder for the control's INI and log files, the
// simulated machine (data server and PLC) with its system services and host, and
// controls on recording surfaces, started and connected until they exchange data.
#pragma once

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "LightWorld.h"
#include "Machine.h"
#include "SimHost.h"
#include "SimSurface.h"
#include "SimSystem.h"
#include "Trace.h"
#include "config/MService.h"
#include "control/Ravonel.h"
#include "diagnostics/MGlobal.h"
#include "outside/Outside.h"
#include "outside/Variant.h"
#include "records/Names.h"

namespace ravonel::bench {

// A fresh folder under `base` (the system's temporary folder when empty), removed with
// everything in it.
class TempFolder {
  public:
    explicit TempFolder(const std::string& base = "") {
        const std::filesystem::path parent =
            base.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(base);
        std::string pattern = (parent / "ravonel-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Bytes in use on the heap, for memory per object.
inline std::size_t HeapInUse() {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

// The control's INI in `folder`: log level 0, the first connection attempt at once.
inline void WriteIni(const std::string& folder) {
    std::ofstream(folder + "/Ravonel.ini")
        << "[General]\r\nLogfileLevel=0\r\nTimerNewConnection=0\r\nTimerTestConnection=10\r\n"
           "TimerTimeOut=3\r\n";
}

// Binds a world as the module's outside world with fresh module-wide state, and unbinds it.
class Binding {
  public:
    Binding(Components& components, Host& host, System& system) {
        BindOutside(Outside{&components, &host, &system});
    }
    ~Binding() { BindOutside(Outside{}); }
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;
};

// The simulated machine with the simulator's system services (a virtual clock, real
// files in a temporary folder) and host.
struct SimWorld {
    TempFolder folder;
    sim::Trace trace;  // no sink: the lines are dropped
    sim::SimSystem system{trace, folder.path()};
    sim::Machine machine{trace};
    sim::SimHost host;
    Binding binding{machine, host, system};

    SimWorld() { WriteIni(folder.path()); }
};

// The light server, PLC and host of LightWorld.h with the simulator's system services.
struct LightWorld {
    TempFolder folder;
    sim::Trace trace;
    sim::SimSystem system{trace, folder.path()};
    LightComponents components;
    LightHost host;
    Binding binding{components, host, system};

    LightWorld() { WriteIni(folder.path()); }
};

// The names a control builds for its designation and number.
using Names = names::ControlNames;
inline Names NamesOf(const std::string& designation, std::int16_t number) {
    return names::NamesOf(designation, number);
}

// A 40-element record of 16-bit integers with its order counter in element 0.
inline Variant Record(std::int16_t counter) {
    Variant r = Variant::Array(VarType::I2, 0, 39);
    r.set(0, Variant::I2(counter));
    for (std::int32_t i = 1; i <= 39; ++i) r.set(i, Variant::I2(static_cast<std::int16_t>(i)));
    return r;
}

// Server items and PLC variables of one control: both records present, every counter
// acknowledged, so that after the first copy nothing changes.
template <class SetItem, class SetPlc>
void Serve(const Names& n, SetItem&& item, SetPlc&& plc) {
    item(n.ItemToPlc, Record(0));
    item(n.ItemFromPlc, Record(0));
    plc(n.VarDatenToPlc, Record(0));
    plc(n.VarAuftragToPlc, Variant::I2(0));
    plc(n.VarDatenFromPlc, Record(0));
    plc(n.VarAuftragFromPlc, Variant::I2(0));
}
inline void Serve(sim::Machine& machine, const Names& n) {
    Serve(
        n, [&](const std::string& p, const Variant& v) { machine.setItem(p, v); },
        [&](const std::string& p, const Variant& v) { machine.setPlc(p, v); });
}
inline void Serve(LightServer& server, const Names& n) {
    Serve(
        n, [&](const std::string& p, const Variant& v) { server.items[p] = v; },
        [&](const std::string& p, const Variant& v) { server.plc[p] = v; });
}

// One control on its own recording surface.
struct Placed {
    sim::SimSurface surface;
    std::unique_ptr<Ravonel> control;

    Placed(sim::Trace& trace) : surface(trace, nullptr) {}
};

// Init, then ticks until the control exchanges data with a good status (the start takes
// three ticks, the first data step with its copy of every entry one more); answers
// whether it got there.
inline bool StartAndConnect(Ravonel& control, std::string designation, std::int16_t number) {
    std::int16_t maschine = 1;
    control.Init(number, maschine, designation, true);
    for (int i = 0; i < 4; ++i) control.Timer_Timer();
    const KommZustand& k = control.kommZustand;
    return k.Schritt == 30 && k.Anzeige == 1 && k.ServerStatus == 1 && k.AllesSenden == 0;
}

}  // namespace ravonel::bench
