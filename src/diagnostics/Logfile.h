// The control's diary: one line per entry, filtered by level, kept within its size limit.
// Both procedures skip failing statements without a report.
#pragma once

#include <cstdint>
#include <string>

#include "records/Records.h"

namespace ravonel {

void SchreibeLogfile(const std::string& Text, const std::string& Art, std::int16_t Level,
                     KommZustand& kommZustand, const std::string& Quelle);

void KuerzeLogfile(KommZustand& kommZustand, const std::string& Datei);

}  // namespace ravonel
