// The data step, the state code for the PLC, the display refresh and the countdown text.
#pragma once

#include <cstdint>
#include <string>

#include "records/Records.h"

namespace ravonel {

// Queries the server's status; answers true (-1) when the data exchange may go on.
std::int16_t SchrittDaten(KommZustand& kommZustand, LanguageSelector* VWLanguage);

void StatusAuswerten(KommZustand& kommZustand, MaschinenStatus& Aktuell,
                     MaschinenStatus& Gemeldet, const std::string& Quelle);

void Anzeigen(KommZustand& kommZustand, const std::string& Quelle);

std::string ZeitString(const double& Sekunden, const std::string& Quelle);

}  // namespace ravonel
