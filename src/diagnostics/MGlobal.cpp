#include "diagnostics/MGlobal.h"

namespace ravonel {

MGlobalState& MGlobal() {
    return TheModule().reporter;
}

void MeldeFehler(double number, const std::string& description, const std::string& source,
                 const std::string& procedure) {
    // The reporter runs inside its caller's failure handling and must return normally:
    // when the service cannot be created or fails, the report is dropped.
    MGlobalState& g = MGlobal();
    const std::string initialised = g.InitErfolgt == -1 ? "true" : "false";
    bool first = false;
    if (g.FehlerZaehler == 0) {
        first = true;
        try {
            g.FehlerMeldung = TheComponents().CreateErrorMessage();
        } catch (...) {
            g.FehlerMeldung.reset();
        }
    }
    try {
        const std::string text = "###U:" + g.FehlerTitel + "### ###B:" + initialised +
                                 "### ###F:" + std::to_string(g.Kennwert) + "###" + procedure;
        if (g.FehlerMeldung) g.FehlerMeldung->ErrMessage(number, description, source, text, first);
    } catch (...) {
    }
    // A report without a service is not counted, so the next report tries to create it
    // again; the count stops at its 16-bit limit rather than overflow.
    if (g.FehlerMeldung && g.FehlerZaehler < 32767) ++g.FehlerZaehler;
}

}  // namespace ravonel
