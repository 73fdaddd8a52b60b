// The reporter and its module-wide state, shared by every instance of the control.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "outside/Components.h"

namespace ravonel {

struct MGlobalState {
    std::string FehlerTitel;
    std::int16_t InitErfolgt = 0;
    std::int32_t Kennwert = 0;
    std::shared_ptr<ErrorMessage> FehlerMeldung;
    std::int16_t FehlerZaehler = 0;
};

// The module-wide values; at load numbers and flags are 0, strings and references empty.
MGlobalState& MGlobal();

// Returns the module-wide values to their state at load (for hosts that restart the
// module, and for tests).
void ResetMGlobal();

// Hands a failure to the panel's error-message service. Never raises.
void MeldeFehler(double number, const std::string& description, const std::string& source,
                 const std::string& procedure);

}  // namespace ravonel
