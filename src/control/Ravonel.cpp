// The control shell: creation, Init, the public members, the end of the control and the
// route of the server's notifications.
#include "control/Ravonel.h"

#include <cmath>
#include <limits>

#include "config/MService.h"
#include "diagnostics/Guard.h"
#include "diagnostics/Logfile.h"
#include "diagnostics/MGlobal.h"
#include "outside/Checked.h"
#include "outside/Outside.h"
#include "records/Names.h"
#include "records/States.h"
#include "transfer/Transfer.h"

namespace ravonel {

namespace {

// CommandLevel_Click writes LogfileLevel back under the same section name, spelled out there, so
// the two must change together.
constexpr const char* kSektion = "General";

// The control's height as a whole number, a half rounding to the even neighbour.
std::int32_t GanzeHoehe(float hoehe) {
    // In the default rounding mode 2.5 becomes 2 and 3.5 becomes 4.
    const double gerundet = std::nearbyint(static_cast<double>(hoehe));
    // The negated range test also catches NaN, for which both comparisons are false; converting
    // such a value or one out of range to an integer would be undefined.
    if (!(gerundet >= std::numeric_limits<std::int32_t>::min() &&
          gerundet <= std::numeric_limits<std::int32_t>::max()))
        throw Error::of(err::kOverflow);
    return static_cast<std::int32_t>(gerundet);
}

}  // namespace

Ravonel::Ravonel(const Surface& surface)
    : surface_(surface), self_(std::make_shared<Ravonel*>(this)) {
    Control_Initialize();
}

Ravonel::~Ravonel() {
    // An exception leaving a destructor would end the process, so nothing may get past this point.
    try {
        Control_Terminate(true);
    } catch (...) {
    }
    // Whatever an object held after a failed attempt goes with the members; its
    // notifications no longer reach this control.
    self_.reset();
    // Control_Terminate tears down only while Verbunden is kTrue. After a failed attempt it is
    // kFalse although the objects created before the failure are still held, so they are released
    // here.
    try {
        kommZustand.ServerObjekt.reset();
        SetDataAccess(nullptr);
        kommZustand.StatusObjekt.reset();
    } catch (...) {
    }
}

void Ravonel::Control_Initialize() {
    kommZustand.ObjektName = "Ravonel";
}

std::string Ravonel::IniDatei() {
    return TheSystem().ProgramFolder() + "/" + TheSystem().ProgramBaseName() + ".ini";
}

// Init runs as a chain of separately guarded steps whose order matters: settings, then names and
// paths, then the log, then the display and the first tick. The reference arguments are only read.
void Ravonel::Init(std::int16_t& Nummer, std::int16_t& AktuelleMaschine,
                   std::string& MaschinenBezeichnung, bool /*value*/) {
    // Entry counts rather than flags: the language handler and Timer_Timer called below raise the
    // count again, and busy() stays true until Init itself returns.
    Entry entry(*this);
    KommZustand& k = kommZustand;
    const std::string quelle = k.ObjektName + ".InitLet";
    Guard g(quelle, Guard::Report(quelle + " "));

    g([&] { k.LogfilePath = LoadIniString(kSektion, "LogfilePath", IniDatei(), kFalse, kFalse); });
    g([&] {
        if (k.LogfilePath.empty()) k.LogfilePath = TheSystem().ProgramFolder();
    });
    g([&] { k.LogfileSize = LoadIniInteger(kSektion, "LogfileSize", IniDatei(), kFalse, kFalse); });
    g([&] {
        if (k.LogfileSize < 1) k.LogfileSize = 100;
    });
    g([&] {
        k.LogfileLevel = LoadIniInteger(kSektion, "LogfileLevel", IniDatei(), kFalse, kFalse);
    });
    // Only the lower bound is enforced. A level of 7 in the file stays 7 until the next
    // CommandLevel_Click, which counts to 8 and wraps to 0.
    g([&] {
        if (k.LogfileLevel < 1) k.LogfileLevel = 0;
    });
    g([&] { Need(surface_.CommandLevel).setCaption(std::to_string(k.LogfileLevel)); });
    g([&] {
        k.TimerNewConnection =
            LoadIniInteger(kSektion, "TimerNewConnection", IniDatei(), kFalse, kFalse);
    });
    // Only negative values are replaced. With 300, a failed attempt sets Zaehler to 0 and the
    // 300th tick after it tries again; 0 and 1 both mean an attempt on every tick.
    g([&] {
        if (k.TimerNewConnection < 0) k.TimerNewConnection = 300;
    });
    g([&] {
        k.TimerTestConnection =
            LoadIniInteger(kSektion, "TimerTestConnection", IniDatei(), kFalse, kFalse);
    });
    // With 10, nine ticks of the test step show a countdown from 9 to 1 and the tenth returns to
    // the data step.
    g([&] {
        if (k.TimerTestConnection < 0) k.TimerTestConnection = 10;
    });
    g([&] {
        k.TimerTimeOut = LoadIniInteger(kSektion, "TimerTimeOut", IniDatei(), kFalse, kFalse);
    });
    g([&] {
        if (k.TimerTimeOut < 0) k.TimerTimeOut = 3;
    });

    // The display functions receive k and not the Surface, so the elements they need are handed
    // over through k.
    g([&] { k.ShapeKomm = surface_.ShapeKomm; });
    g([&] { k.KommText = surface_.KommText; });
    g([&] { k.FehlerText = surface_.FehlerText; });
    g([&] { k.CommandLogFile = surface_.CommandLogFile; });

    g([&] { Aktuell.AktuelleMaschine = AktuelleMaschine; });
    g([&] { Aktuell.MaschinenBezeichnung = MaschinenBezeichnung; });
    g([&] { Aktuell.Nummer = Nummer; });
    // VWLanguage_LanguageChange returns early until this is set, and it reads the designation and
    // number, so this must come after them and before the call below.
    g([&] { Aktuell.Initialisiert = kTrue; });

    g([&] { k.InstanzSchluessel = names::InstanzSchluessel(MaschinenBezeichnung, Nummer); });
    // Entries are numbered from 1; the loops over them here, in VerbindungAbbauen and in
    // SchrittNeueVerbindung run from 1 up to and including this count.
    g([&] { k.AnzahlEintraege = 1; });

    // Entry 1: the server items under the instance key, the PLC variables under the
    // designation's member path.
    std::string P;
    g([&] { P = names::PlcPfad(MaschinenBezeichnung); });
    g([&] { Eintraege[1].Name = "Data"; });
    g([&] { Eintraege[1].Dimension = 39; });
    g([&] { Eintraege[1].ItemFromPlc = names::ItemFromPlc(k.InstanzSchluessel); });
    g([&] { Eintraege[1].ItemToPlc = names::ItemToPlc(k.InstanzSchluessel); });
    g([&] { Eintraege[1].VarDatenToPlc = names::VarDatenToPlc(P); });
    g([&] { Eintraege[1].VarAuftragToPlc = names::VarAuftragToPlc(P); });
    g([&] { Eintraege[1].VarDatenFromPlc = names::VarDatenFromPlc(P); });
    g([&] { Eintraege[1].VarAuftragFromPlc = names::VarAuftragFromPlc(P); });
    g([&] { k.ZustandVariable = names::ZustandVariable(P); });

    g([&] { MGlobal().FehlerTitel = "Omniquay - Ravonel " + std::to_string(Nummer); });
    // Designation "M1" with number 2 gives a file named Ravonel-M1_2.log in LogfilePath. The name
    // must stand before the first log line below.
    g([&] {
        k.LogfileName = k.LogfilePath + "/" + k.ObjektName + "-" + MaschinenBezeichnung + "_" +
                        std::to_string(Nummer) + ".log";
    });
    g([&] { MGlobal().InitErfolgt = kTrue; });
    g([&] { MGlobal().Kennwert = 33023; });

    const auto log = [&](const std::string& text) { SchreibeLogfile(text, "T", 0, k, "Init"); };
    g([&] { log(""); });
    g([&] { log("######################## START #########################"); });
    g([&] { log(k.InstanzSchluessel); });
    std::int16_t anzahl = 0;
    g([&] { anzahl = k.AnzahlEintraege; });
    for (int i = 1; i <= anzahl; ++i) {
        g([&] { log(Eintraege[i].Name); });
        g([&] { log(std::to_string(Eintraege[i].Dimension)); });
        g([&] { log(Eintraege[i].ItemFromPlc); });
        g([&] { log(Eintraege[i].ItemToPlc); });
        g([&] { log(Eintraege[i].VarDatenToPlc); });
        g([&] { log(Eintraege[i].VarAuftragToPlc); });
        g([&] { log(Eintraege[i].VarDatenFromPlc); });
        g([&] { log(Eintraege[i].VarAuftragFromPlc); });
    }
    g([&] { log(""); });

    g([&] { k.Hoehe = GanzeHoehe(Need(surface_.frame).height()); });
    // The handler ignores its argument and looks the texts up itself; this call fills the heading
    // for the first time.
    g([&] {
        const std::int32_t sprache = Need(surface_.VWLanguage).Language().toI4();
        VWLanguage_LanguageChange(sprache);
    });
    g([&] { ZumStartschritt(); });
    // The first tick runs at once and enables the timer at its end, which keeps the ticks coming.
    // It raises Zaehler from 0 to 1 and shows a countdown of 1. Init does not clear Beendet, so
    // after Terminate it starts no ticks.
    g([&] {
        if (k.Beendet != kTrue) Timer_Timer();
    });
}

void Ravonel::Start(bool /*value*/) {
    Entry entry(*this);
}

void Ravonel::Refresh(bool& /*value*/) {
    Entry entry(*this);
}

// Answers the height Init stored, 0 before that, without measuring the frame again.
std::int32_t Ravonel::AbsoluteHoehe() {
    Entry entry(*this);
    Guard g(kommZustand.ObjektName + ".AbsoluteHoeheGet");
    std::int32_t hoehe = 0;
    g([&] { hoehe = kommZustand.Hoehe; });
    return hoehe;
}

void Ravonel::Terminate(bool& /*value*/) {
    Entry entry(*this);
    Guard g(kommZustand.ObjektName + ".Terminate");
    g([&] { Control_Terminate(); });
}

void Ravonel::Control_Terminate(bool atDestruction) {
    KommZustand& k = kommZustand;
    // Through Terminate the first three items are unguarded: a failure ends the procedure
    // and reaches Terminate. At the destruction nobody is left to hand it to, so it is
    // reported here and the tear-down still runs, releasing the server's registrations.
    Guard vorn(k.ObjektName + ".Control_Terminate");
    const auto schritt = [&](auto&& statement) {
        if (atDestruction)
            vorn(statement);
        else
            statement();
    };
    // Set first, because a tick or connection attempt that is yielding to the host tests Beendet
    // when it resumes and then neither goes on nor enables the timer again.
    schritt([&] { k.Beendet = kTrue; });
    schritt([&] { Need(surface_.timer).setEnabled(false); });
    // If this write fails during Terminate, the tear-down below is skipped and Verbunden stays
    // kTrue; the destructor's call then catches up on it.
    schritt([&] { ThePlc().WriteVariable(k.ZustandVariable, Variant::I2(zustand::kAus)); });

    Guard g(vorn.source(), Guard::Ignore());
    g([&] {
        if (k.Verbunden == kTrue) VerbindungAbbauen();
    });
    // Keeps a second run, such as the destructor's after Terminate, from tearing down again.
    g([&] { k.Verbunden = kFalse; });
}

void Ravonel::VerbindungAbbauen() {
    KommZustand& k = kommZustand;
    Guard g(k.ObjektName, Guard::Ignore());
    std::int16_t anzahl = 0;
    g([&] { anzahl = k.AnzahlEintraege; });
    for (int i = 1; i <= anzahl; ++i) {
        // Each entry has its own guard, so one failing item does not keep the next from being
        // unregistered. This must happen before SetDataAccess(nullptr) empties the member.
        g([&] {
            const std::shared_ptr<DataAccess> access = QVR_ObjDataAccess;
            Need(access.get()).UnregisterItem(Eintraege[i].ItemToPlc);
        });
    }
    g([&] { k.ServerObjekt.reset(); });
    g([&] { SetDataAccess(nullptr); });
    g([&] { k.StatusObjekt.reset(); });
}

// Expects an object other than the current member: clearing the old object's sink below would
// otherwise remove the route just set.
void Ravonel::SetDataAccess(std::shared_ptr<DataAccess> object) {
    if (object) {
        // Notifications reach the control only while it exists and while the object is
        // still its data access member.
        std::weak_ptr<Ravonel*> control = self_;
        // Used for comparison only. Capturing the shared pointer instead would let the object own
        // itself through its sink and never be freed.
        DataAccess* quelle = object.get();
        object->SetNotifySink([control, quelle](const std::string& itemName) {
            const std::shared_ptr<Ravonel*> lebend = control.lock();
            if (lebend && (*lebend)->QVR_ObjDataAccess.get() == quelle)
                (*lebend)->QVR_ObjDataAccess_Notify(itemName);
        });
    }
    // The new route is set before the member changes, so if setting it raises, the old object
    // stays in place with its route.
    std::shared_ptr<DataAccess> alt = std::move(QVR_ObjDataAccess);
    QVR_ObjDataAccess = std::move(object);
    if (alt) {
        try {
            alt->SetNotifySink(NotifySink());
        } catch (...) {
            // The route checks the member, so a released object reaches nobody anyway.
        }
    }
    alt.reset();
}

void Ravonel::QVR_ObjDataAccess_Notify(const std::string& strVarName) {
    Entry entry(*this);
    Guard g(kommZustand.ObjektName + ".QVR_ObjDataAccess_Notify");
    g([&] { SchreibeLogfile("QVR_ObjDataAccess_Notify", "T", 2, kommZustand, g.source()); });
    g([&] {
        // The local reference keeps the object alive if the member is released during the
        // transfer.
        const std::shared_ptr<DataAccess> access = QVR_ObjDataAccess;
        const std::int16_t fehler = DatenQVRtoPLC(strVarName, access.get(), kommZustand, Eintraege,
                                                  surface_.VWLanguage, g.source());
        // Testwarten restarts the test wait at 0; once it is over, the data step sends everything
        // again, including what failed here.
        if (fehler == kTrue) Testwarten();
    });
}

}  // namespace ravonel
