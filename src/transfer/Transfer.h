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

// The order counter of a record in the form the acknowledgement's type selects: element 0
// for a 16-bit acknowledgement, else element 0 x 65536 + element 1. Raises what the
// element access raises.
double Auftragszaehler(const Variant& Quittung, const Variant& Datensatz);

// True (-1) when the acknowledgement equals the record's order counter.
std::int16_t AuftragszählerGleich(const Variant& Quittung, const Variant& Datensatz,
                                  const std::string& Quelle);

}  // namespace ravonel
