// The panel's PLC variable access: reads and writes PLC variables by their full names.
#pragma once

#include <cstdint>
#include <string>

#include "outside/Variant.h"

namespace ravonel {

class PlcAccess {
public:
    virtual ~PlcAccess() = default;
    // The 16-bit result is the component's own; the control ignores it.
    virtual std::int16_t WriteVariable(const std::string& name, const Variant& value) = 0;
    virtual Variant ReadVariable(const std::string& name) = 0;
};

}  // namespace ravonel
