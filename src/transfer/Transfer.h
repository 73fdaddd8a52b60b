// The records between the data server and the PLC, each direction guarded by an order
// counter.
#pragma once

#include <cstdint>
#include <string>

#include "records/Records.h"

namespace ravonel {

// Each transfer answers true (-1) when a transfer error ended its work in the call (the
// error line is set and the display state is 5); its caller then sends the step machine
// to its test wait.

// The server's record of every entry ("All") or of the entries whose ItemToPlc is
// `ItemName`, into the PLC.
std::int16_t DatenQVRtoPLC(const std::string& ItemName, DataAccess* QVR_ObjDataAccess,
                           KommZustand& kommZustand, EintragTabelle& Eintraege,
                           LanguageSelector* VWLanguage, const std::string& Quelle);

// Runs the server-to-PLC transfer again, as a notification of its item would, for each
// entry whose last write to the PLC failed.
std::int16_t AusstehendeQVRtoPLC(DataAccess* QVR_ObjDataAccess, KommZustand& kommZustand,
                                 EintragTabelle& Eintraege, LanguageSelector* VWLanguage,
                                 const std::string& Quelle);

// The PLC's records whose order counter changed, into the server.
std::int16_t DatenPLCtoQVR(DataAccess* QVR_ObjDataAccess, KommZustand& kommZustand,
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
