/*
 * Builds names by concatenation alone: nothing is checked or escaped, so an empty designation
 * still yields a name. The item builders expect the instance key and the variable builders the
 * member path; NamesOf derives both once and feeds them on.
 */
#include "records/Names.h"

namespace ravonel::names {

namespace {

// Returns an owned string, so the result outlives the views passed in.
std::string Joined(std::string_view head, std::string_view tail) {
    std::string s(head);
    s += tail;
    return s;
}

}  // namespace

std::string InstanzSchluessel(std::string_view bezeichnung, std::int16_t nummer) {
    return Joined(bezeichnung, "_Ravonel_") + std::to_string(nummer);
}

// The designation goes in twice, and the "<" opened here is closed only by the ">" ending each
// variable suffix.
std::string PlcPfad(std::string_view bezeichnung) {
    return Joined(Joined("Ch1.", bezeichnung), "_T_ravonel<.m") + std::string(bezeichnung);
}

std::string ItemFromPlc(std::string_view schluessel) {
    return Joined(schluessel, "\\Data_FromPlc");
}

std::string ItemToPlc(std::string_view schluessel) {
    return Joined(schluessel, "\\Data_ToPlc");
}

std::string VarDatenToPlc(std::string_view pfad) {
    return Joined(pfad, "_rv_datazs>");
}

std::string VarAuftragToPlc(std::string_view pfad) {
    return Joined(pfad, "_rv_datazsauf>");
}

std::string VarDatenFromPlc(std::string_view pfad) {
    return Joined(pfad, "_rv_datavs>");
}

std::string VarAuftragFromPlc(std::string_view pfad) {
    return Joined(pfad, "_rv_datavsauf>");
}

std::string ZustandVariable(std::string_view pfad) {
    return Joined(pfad, "_rv_zustand>");
}

ControlNames NamesOf(std::string_view bezeichnung, std::int16_t nummer) {
    const std::string schluessel = InstanzSchluessel(bezeichnung, nummer);
    const std::string pfad = PlcPfad(bezeichnung);
    // Filled by position: the fields are all strings, so a swapped pair would still compile and
    // must follow ControlNames' order.
    return ControlNames{schluessel,
                        ItemFromPlc(schluessel),
                        ItemToPlc(schluessel),
                        VarDatenToPlc(pfad),
                        VarAuftragToPlc(pfad),
                        VarDatenFromPlc(pfad),
                        VarAuftragFromPlc(pfad),
                        ZustandVariable(pfad)};
}

}  // namespace ravonel::names
