// The outside world of the control module: the component factory, the host and the
// operating-system services, bound once for the whole module (they are shared by every
// instance of the control, like the application-wide PLC access).
#pragma once

#include <memory>

#include "outside/Components.h"
#include "outside/Host.h"
#include "outside/System.h"

namespace ravonel {

struct Outside {
    Components* components = nullptr;
    Host* host = nullptr;
    System* system = nullptr;
};

// Binds the module's outside world; the host does this before it creates a control.
// Binding another world drops the application-wide PLC access made through the old one.
void BindOutside(const Outside& world);
const Outside& BoundOutside();

// The parts of the bound world; each raises "object not set" (91) when it is missing.
Components& TheComponents();
Host& TheHost();
System& TheSystem();

// The application-wide PLC variable access, created on its first use and shared by every
// control instance. A failed creation raises and is tried again on the next use.
PlcAccess& ThePlc();

}  // namespace ravonel
