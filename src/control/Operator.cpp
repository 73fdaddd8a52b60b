// The operator's buttons for the diary and the panel's language switch.
#include "config/MService.h"
#include "control/Ravonel.h"
#include "diagnostics/Guard.h"
#include "diagnostics/Lines.h"
#include "diagnostics/Process.h"
#include "outside/Checked.h"
#include "outside/System.h"
#include "records/States.h"

namespace ravonel {

void Ravonel::CommandLevel_Click() {
    Entry entry(*this);
    KommZustand& k = kommZustand;
    Guard g(k.ObjektName + ".CommandLevel_Click");
    g([&] { k.LogfileLevel = AddI2(k.LogfileLevel, 1); });
    g([&] {
        if (k.LogfileLevel > 3) k.LogfileLevel = 0;
    });
    g([&] { Need(surface_.CommandLevel).setCaption(std::to_string(k.LogfileLevel)); });
    g([&] { SaveIni(Variant::I2(k.LogfileLevel), "General", "LogfileLevel", IniDatei(), kFalse); });
}

void Ravonel::CommandLogFile_Click() {
    Entry entry(*this);
    Guard g(kommZustand.ObjektName + ".CommandLogFile_Click");
    g([&] { Need(surface_.CommandLogFile).setBackColor(farbe::kHellgrau); });
    // The editor's command line names the log file as it is, behind the editor's path.
    g([&] { StarteUndWarte(std::string(kEditorProgram) + " " + kommZustand.LogfileName); });
}

void Ravonel::VWLanguage_LanguageChange(std::int32_t /*Sprache*/) {
    Entry entry(*this);
    KommZustand& k = kommZustand;
    Guard g(k.ObjektName + ".VWLanguage_LanguageChange");
    LanguageSelector* const sprache = surface_.VWLanguage;
    bool initialisiert = false;
    g([&] { initialisiert = Aktuell.Initialisiert == kTrue; });
    if (!initialisiert) return;

    // The heading changes only when both the lookup and the label succeed.
    g([&] {
        const std::string schluessel = "@Ravonel." + Aktuell.MaschinenBezeichnung + ".Part" +
                                       std::to_string(Aktuell.Nummer) + ".0";
        const std::string text = Need(sprache).Text(schluessel).toStr();
        Need(surface_.Überschrift).setText(k.InstanzSchluessel + " - " + text);
    });
    // Both lines again from the texts last given, looked up afresh, not logged.
    g([&] {
        const std::string roh = k.FehlerRohText;
        const double zeit = k.FehlerZeit;
        const std::int16_t nummer = k.FehlerNummer;
        SetzeFehlerZeile(roh, zeit, nummer, -1, kTrue, k, g.source(), sprache);
    });
    g([&] {
        const std::string roh = k.KommRohText;
        const double zeit = k.KommZeit;
        SetzeKommZeile(roh, zeit, -1, kTrue, k, g.source(), sprache);
    });
}

}  // namespace ravonel
