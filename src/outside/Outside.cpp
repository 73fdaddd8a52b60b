#include "outside/Outside.h"

#include "outside/Error.h"

namespace ravonel {

namespace {
Outside world;
std::shared_ptr<PlcAccess> plc;
}  // namespace

void BindOutside(const Outside& w) {
    world = w;
    plc.reset();
}

const Outside& BoundOutside() { return world; }

Components& TheComponents() { return Need(world.components); }
Host& TheHost() { return Need(world.host); }
System& TheSystem() { return Need(world.system); }

PlcAccess& ThePlc() {
    if (!plc) {
        plc = TheComponents().CreatePlcAccess();
        if (!plc) throw Error::of(err::kCannotCreate);
    }
    return *plc;
}

}  // namespace ravonel
