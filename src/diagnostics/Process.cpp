#include "diagnostics/Process.h"

#include "outside/Outside.h"

namespace ravonel {

void StarteUndWarte(const std::string& Kommandozeile) {
    // A start that fails answers no process; its wait ends at once and nothing is reported.
    const ProcessHandle prozess = TheSystem().StartProcess(Kommandozeile);
    try {
        bool laeuft = false;
        do {
            laeuft = TheSystem().WaitProcess(prozess, 100);
            TheHost().yield();
        } while (laeuft);
    } catch (...) {
        // The failure belongs to the caller; the process handle is released all the same.
        try {
            if (prozess != 0) TheSystem().CloseProcess(prozess);
        } catch (...) {
        }
        throw;
    }
    if (prozess != 0) TheSystem().CloseProcess(prozess);
}

}  // namespace ravonel
