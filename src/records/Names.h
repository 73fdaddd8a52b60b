// The names of a control in the outside world: its instance key on the data server, the
// server items of its entry under that key, and its PLC variables under the member path of
// its designation. Init, the simulated machine, the stand-in machine and the benchmarks all
// take the names from here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ravonel::names {

// DESIGNATION_Ravonel_NUMBER, e.g. "M1_Ravonel_2".
std::string InstanzSchluessel(std::string_view bezeichnung, std::int16_t nummer);
// The member path of a designation's PLC variables, e.g. "Ch1.M1_T_ravonel<.mM1".
std::string PlcPfad(std::string_view bezeichnung);

// The server items of the entry under an instance key.
std::string ItemFromPlc(std::string_view schluessel);  // KEY\Data_FromPlc
std::string ItemToPlc(std::string_view schluessel);    // KEY\Data_ToPlc

// The PLC variables under a member path.
std::string VarDatenToPlc(std::string_view pfad);      // PATH_rv_datazs>
std::string VarAuftragToPlc(std::string_view pfad);    // PATH_rv_datazsauf>
std::string VarDatenFromPlc(std::string_view pfad);    // PATH_rv_datavs>
std::string VarAuftragFromPlc(std::string_view pfad);  // PATH_rv_datavsauf>
std::string ZustandVariable(std::string_view pfad);    // PATH_rv_zustand>

// All names of the control with a designation and a number, for the hosts and machines
// that serve it.
struct ControlNames {
    std::string InstanzSchluessel;
    std::string ItemFromPlc;
    std::string ItemToPlc;
    std::string VarDatenToPlc;
    std::string VarAuftragToPlc;
    std::string VarDatenFromPlc;
    std::string VarAuftragFromPlc;
    std::string ZustandVariable;
};
ControlNames NamesOf(std::string_view bezeichnung, std::int16_t nummer);

}  // namespace ravonel::names
