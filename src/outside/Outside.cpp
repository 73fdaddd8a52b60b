#include "outside/Outside.h"

#include <utility>

#include "outside/DateTime.h"
#include "outside/Error.h"

namespace ravonel {

namespace {

// The state of the thread's ThreadModule, if one stands.
thread_local ModuleState* tOwn = nullptr;

}  // namespace

ModuleState& TheModule() {
    if (tOwn != nullptr) return *tOwn;
    static ModuleState state;
    return state;
}

ThreadModule::ThreadModule(const Outside& world) : outer_(tOwn) {
    state_.world = world;
    tOwn = &state_;
}

ThreadModule::~ThreadModule() {
    // What was made through this state goes while the state is still the thread's, as
    // binding another world releases it: a component that reaches the module while it
    // goes finds nothing bound.
    { ModuleState old = std::exchange(state_, ModuleState{}); }
    tOwn = outer_;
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
