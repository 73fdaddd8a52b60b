// Starting the operator's editor and waiting for it without blocking the host.
#pragma once

#include <string>

namespace ravonel {

// Starts the command line and waits for the process to end, yielding to the host every
// 100 ms. Guards nothing: failures reach the caller.
void StarteUndWarte(const std::string& Kommandozeile);

}  // namespace ravonel
