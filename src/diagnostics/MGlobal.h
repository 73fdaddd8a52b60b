// The reporter and its module-wide state, shared by every instance of the control.
#pragma once

#include <string>

#include "outside/Outside.h"

namespace ravonel {

// The reporter's part of the module state; binding the outside world starts it afresh.
MGlobalState& MGlobal();

// Hands a failure to the panel's error-message service. Never raises.
void MeldeFehler(double number, const std::string& description, const std::string& source,
                 const std::string& procedure);

}  // namespace ravonel
