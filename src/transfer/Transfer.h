// The records between the data server and the PLC, each direction guarded by an order
// counter.
#pragma once

#include <cstdint>
#include <string>

#include "records/Records.h"

namespace ravonel {

void DatenQVRtoPLC(const std::string& ItemName, DataAccess* QVR_ObjDataAccess,
                   KommZustand& kommZustand, EintragTabelle& Eintraege,
                   LanguageSelector* VWLanguage, const std::string& Quelle);

void DatenPLCtoQVR(DataAccess* QVR_ObjDataAccess, KommZustand& kommZustand,
                   EintragTabelle& Eintraege, LanguageSelector* VWLanguage,
                   const std::string& Quelle);

// True (-1) when the value is an array whose upper bound reaches the dimension.
std::int16_t CheckVar(const Variant& Wert, const std::int16_t& Dimension,
                      const std::string& Quelle);

// True (-1) when the acknowledgement equals the record's order counter.
std::int16_t AuftragszählerGleich(const Variant& Quittung, const Variant& Datensatz,
                                  const std::string& Quelle);

}  // namespace ravonel
