#include "outside/Outside.h"

#include <utility>

#include "outside/DateTime.h"
#include "outside/Error.h"

namespace ravonel {

ModuleState& TheModule() {
    static ModuleState state;
    return state;
}

void BindOutside(const Outside& world) {
    // What the old world made is released only once the new state stands, so a
    // component that reaches the module while it goes sees the new world. The world is
    // copied first: it may be the bound one itself.
    ModuleState fresh;
    fresh.world = world;
    ModuleState old = std::exchange(TheModule(), std::move(fresh));
}

const Outside& BoundOutside() {
    return TheModule().world;
}

Components& TheComponents() {
    return Need(TheModule().world.components);
}
Host& TheHost() {
    return Need(TheModule().world.host);
}
System& TheSystem() {
    return Need(TheModule().world.system);
}

double TimeOfDayNow() {
    return TimeOfDay(TheSystem().Now());
}

PlcAccess& ThePlc() {
    std::shared_ptr<PlcAccess>& plc = TheModule().plc;
    if (!plc) {
        plc = TheComponents().CreatePlcAccess();
        if (!plc) throw Error::of(err::kCannotCreate);
    }
    return *plc;
}

}  // namespace ravonel
