// The outside world of the control module: the component factory, the host and the
// operating-system services, bound once for the whole module (they are shared by every
// instance of the control, like the application-wide PLC access).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "outside/Components.h"
#include "outside/Host.h"
#include "outside/System.h"

namespace ravonel {

struct Outside {
    Components* components = nullptr;
    Host* host = nullptr;
    System* system = nullptr;
};

// The reporter's module-wide values (the module MGlobal): the three values the most
// recent Init of any instance set, the error-message component made at the first report,
// and the number of reports made through it.
struct MGlobalState {
    std::string FehlerTitel;
    std::int16_t InitErfolgt = 0;
    std::int32_t Kennwert = 0;
    std::shared_ptr<ErrorMessage> FehlerMeldung;
    std::int16_t FehlerZaehler = 0;
};

// Everything the module holds for all its instances: the bound world and what was made
// through it or set for it. Binding a world starts all of it afresh, so nothing made
// through an earlier world is used after it (at load: nothing bound, numbers and flags 0,
// strings and references empty).
struct ModuleState {
    Outside world;
    std::shared_ptr<PlcAccess> plc;                // the application-wide PLC access
    std::shared_ptr<PathComponent> pathComponent;  // the panel's path component (INI access)
    MGlobalState reporter;
};

// The module state the calling thread sees: its own while a ThreadModule stands on it,
// else the process's one.
ModuleState& TheModule();

// Binds the module's outside world; the host does this before it creates a control.
// The whole module state starts afresh with it (binding the same world again too). On a
// thread with a ThreadModule it binds that thread's state.
void BindOutside(const Outside& world);

// A module state of one thread's own, for a host that runs controls on several threads at
// once: while it stands, every control on the thread that made it sees its world, its
// PLC access, its path component and its reporter, and no other thread's. Each of the
// host's threads makes one before its first control and keeps it until its last control
// has ended; each control's calls then all come from its thread. What was made through it
// is released when it goes, on its thread, and the thread sees the state it saw before.
class ThreadModule {
  public:
    explicit ThreadModule(const Outside& world);
    ~ThreadModule();
    ThreadModule(const ThreadModule&) = delete;
    ThreadModule& operator=(const ThreadModule&) = delete;

  private:
    ModuleState state_;
    ModuleState* outer_;
};
const Outside& BoundOutside();

// The parts of the bound world; each raises "object not set" (91) when it is missing.
Components& TheComponents();
Host& TheHost();
System& TheSystem();

// The current time of day of the bound system, with a zero date part.
double TimeOfDayNow();

// The application-wide PLC variable access, created on its first use and shared by every
// control instance. A failed creation raises and is tried again on the next use.
PlcAccess& ThePlc();

}  // namespace ravonel
