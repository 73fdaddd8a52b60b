// The step machine of the control: one tick a second, the start step, the connection
// attempt and the operator's reset.
#include "cycle/Cycle.h"

#include "control/Ravonel.h"
#include "diagnostics/Guard.h"
#include "diagnostics/Lines.h"
#include "diagnostics/Logfile.h"
#include "outside/Checked.h"
#include "outside/DateTime.h"
#include "outside/Outside.h"
#include "records/States.h"
#include "transfer/Transfer.h"

namespace ravonel {

namespace {

constexpr std::int16_t kSchrittStart = 10;
constexpr std::int16_t kSchrittVerbindung = 20;
constexpr std::int16_t kSchrittDaten = 30;
constexpr std::int16_t kSchrittTest = 40;

constexpr const char* kTextStart = "$$$@Omniquay.System.11$$$";
constexpr const char* kTextVerbindung = "$$$@Omniquay.System.12$$$";
constexpr const char* kTextTest = "$$$@Omniquay.System.13$$$ : ";
constexpr const char* kTextDaten = "$$$@Omniquay.System.14$$$";
constexpr const char* kTextKeineVerbindung = "$$$@Omniquay.Status.4$$$";

}  // namespace

void Ravonel::Timer_Timer() {
    Entry entry(*this);
    ++tickDepth_;
    Takt();
    --tickDepth_;
    // A reset clicked while the tick yielded to the host is carried out now that the tick
    // has ended, so it restarts the step machine instead of being overridden by the rest
    // of the tick, and its own tick does not run inside this one.
    if (tickDepth_ == 0 && resetPending_) {
        resetPending_ = false;
        CommandReset_Click();
    }
}

void Ravonel::Takt() {
    KommZustand& k = kommZustand;
    Guard g(k.ObjektName + ".Timer_Timer");
    const std::string& quelle = g.source();
    LanguageSelector* const sprache = surface_.VWLanguage;
    bool wiederholen = false;

    // A line for the communication line: a countdown is never logged, a plain line is.
    const auto countdown = [&](const std::string& text, std::int16_t rest) {
        const double sekunden = rest;
        SetzeKommZeile(text + ZeitString(sekunden, quelle), TimeOfDayNow(), -1, kFalse, k, quelle,
                       sprache);
    };
    const auto zeile = [&](const std::string& text) {
        SetzeKommZeile(text, TimeOfDayNow(), 0, kFalse, k, quelle, sprache);
    };

    g([&] { Need(surface_.timer).setEnabled(false); });
    g([&] { k.Zaehler = AddI2(k.Zaehler, 1); });
    do {
        g([&] { wiederholen = false; });
        switch (k.Schritt) {
            case kSchrittStart:
                g([&] { k.Anzeige = 0; });
                g([&] { k.ServerStatus = 0; });
                if (k.Zaehler <= 2) {
                    g([&] {
                        countdown(std::string(kTextStart) + " : ", CheckedI2(2 - k.Zaehler));
                    });
                } else {
                    g([&] { zeile(kTextStart); });
                    g([&] { SchrittStart(); });
                    g([&] { k.Schritt = kSchrittVerbindung; });
                    g([&] { k.Zaehler = k.TimerNewConnection; });
                    g([&] { wiederholen = true; });
                }
                break;
            case kSchrittVerbindung:
                g([&] { k.Anzeige = 2; });
                if (k.Zaehler < k.TimerNewConnection) {
                    g([&] {
                        countdown(std::string(kTextVerbindung) + " : ",
                                  CheckedI2(k.TimerNewConnection - k.Zaehler));
                    });
                } else {
                    g([&] { zeile(kTextVerbindung); });
                    g([&] { SchrittNeueVerbindung(quelle); });
                    if (k.Verbunden == kTrue) {
                        g([&] { k.Schritt = kSchrittDaten; });
                        g([&] { k.Zaehler = 0; });
                        g([&] { k.AllesSenden = kTrue; });
                        g([&] { zeile(kTextDaten); });
                    } else {
                        g([&] {
                            SetzeFehlerZeile(kTextKeineVerbindung, TimeOfDayNow(), 4, 0, kFalse, k,
                                             quelle, sprache);
                        });
                        g([&] { k.Schritt = kSchrittVerbindung; });
                        g([&] { k.Zaehler = 0; });
                    }
                }
                break;
            case kSchrittDaten: {
                std::int16_t gut = kFalse;
                g([&] { gut = SchrittDaten(k, sprache); });
                if (gut == kTrue) {
                    if (k.AllesSenden == kTrue) {
                        g([&] {
                            const std::shared_ptr<DataAccess> access = QVR_ObjDataAccess;
                            const std::int16_t fehler =
                                DatenQVRtoPLC("All", access.get(), k, Eintraege, sprache, quelle);
                            if (fehler == kTrue) Testwarten();
                        });
                        g([&] { k.AllesSenden = kFalse; });
                    } else {
                        g([&] {
                            const std::shared_ptr<DataAccess> access = QVR_ObjDataAccess;
                            const std::int16_t fehler =
                                AusstehendeQVRtoPLC(access.get(), k, Eintraege, sprache, quelle);
                            if (fehler == kTrue) Testwarten();
                        });
                    }
                    g([&] {
                        const std::shared_ptr<DataAccess> access = QVR_ObjDataAccess;
                        const std::int16_t fehler =
                            DatenPLCtoQVR(access.get(), k, Eintraege, sprache, quelle);
                        if (fehler == kTrue) Testwarten();
                    });
                    g([&] { k.Zaehler = 0; });
                } else {
                    g([&] { k.Zaehler = 0; });
                    g([&] { k.Schritt = kSchrittTest; });
                    g([&] { wiederholen = true; });
                }
                break;
            }
            case kSchrittTest:
                if (k.Zaehler < k.TimerTestConnection) {
                    g([&] { countdown(kTextTest, CheckedI2(k.TimerTestConnection - k.Zaehler)); });
                } else {
                    g([&] { k.Zaehler = 0; });
                    g([&] { k.Schritt = kSchrittDaten; });
                    g([&] { k.AllesSenden = kTrue; });
                    g([&] { zeile(kTextDaten); });
                }
                break;
            default:
                // Any other step does nothing; the state and the display still follow.
                break;
        }
        g([&] { StatusAuswerten(k, Aktuell, Gemeldet, quelle); });
        g([&] { Anzeigen(k, quelle); });
    } while (wiederholen);
    g([&] {
        if (k.Beendet != kTrue) Need(surface_.timer).setEnabled(true);
    });
}

void Ravonel::Testwarten() {
    kommZustand.Schritt = schritt::kTest;
    kommZustand.Zaehler = 0;
}

void Ravonel::SchrittStart() {
    Guard g(kommZustand.ObjektName + ".SchrittStart");
    g([&] { SchreibeLogfile(g.source(), "S", 0, kommZustand, g.source()); });
    g([&] { Need(surface_.CommandReset).setEnabled(true); });
    g([&] { Gemeldet.Zustand = -1; });
}

void Ravonel::SchrittNeueVerbindung(const std::string& Quelle) {
    KommZustand& k = kommZustand;
    Guard g(Quelle + ".SchrittNeueVerbindung");
    g([&] { k.Verbunden = kTrue; });

    // From here on a failing operation is not reported: the attempt counts as failed, the
    // host gets one turn, and every later operation is skipped by its test of Verbunden.
    // Each object is held by a reference of its own across the operation, since a reset
    // run by the host during a yield may release the members.
    g.setHandler([&k](const Error&) {
        k.Verbunden = kFalse;
        TheHost().yield();
    });
    const auto yield = [&] { g([] { TheHost().yield(); }); };

    g([&] {
        std::shared_ptr<ServerObject> neu = TheComponents().CreateServerObject();
        if (!neu) throw Error::of(err::kCannotCreate);
        k.ServerObjekt = std::move(neu);
    });
    yield();
    if (k.Verbunden == kTrue) {
        g([&] {
            std::shared_ptr<StatusObject> neu = TheComponents().CreateStatusObject();
            if (!neu) throw Error::of(err::kCannotCreate);
            k.StatusObjekt = std::move(neu);
        });
        yield();
        g([&] {
            if (k.Verbunden == kTrue) {
                const std::shared_ptr<StatusObject> status = k.StatusObjekt;
                Need(status.get()).Start();
            }
        });
        yield();
    }
    if (k.Verbunden == kTrue) {
        g([&] {
            std::shared_ptr<DataAccess> neu = TheComponents().CreateDataAccess();
            if (!neu) throw Error::of(err::kCannotCreate);
            SetDataAccess(std::move(neu));
        });
        yield();
        g([&] {
            if (k.Verbunden == kTrue) {
                const std::shared_ptr<DataAccess> access = QVR_ObjDataAccess;
                Need(access.get()).Connect();
            }
        });
        yield();
    }
    if (k.Verbunden == kTrue) {
        std::int16_t anzahl = 0;
        g([&] { anzahl = k.AnzahlEintraege; });
        for (int i = 1; i <= anzahl; ++i) {
            g([&] {
                if (k.Verbunden == kTrue) {
                    const std::shared_ptr<DataAccess> access = QVR_ObjDataAccess;
                    Need(access.get()).RegisterItem(Eintraege[i].ItemToPlc);
                }
            });
            yield();
        }
    }
    g([&] { k.Anzeige = k.Verbunden == kTrue ? 1 : 3; });
}

void Ravonel::CommandReset_Click() {
    Entry entry(*this);
    if (tickDepth_ > 0) {
        resetPending_ = true;
        return;
    }
    KommZustand& k = kommZustand;
    Guard g(k.ObjektName + ".CommandReset_Click");
    g([&] { Need(surface_.CommandReset).setEnabled(false); });
    g([&] { Need(surface_.timer).setEnabled(false); });
    g([&] { k.Anzeige = 0; });
    g([&] { k.ServerStatus = 0; });
    g([&] { Gemeldet.Zustand = -1; });
    g([&] { k.Schritt = 10; });
    g([&] { k.Zaehler = 0; });
    g([&] { k.AllesSenden = kFalse; });
    g([&] { Need(surface_.CommandLogFile).setBackColor(0xC0C0C0); });
    g([&] { SchreibeLogfile("Reset", "S", 0, k, g.source()); });
    g([&] {
        if (k.Verbunden == kTrue) VerbindungAbbauen();
    });
    g([&] { k.Verbunden = kFalse; });
    g([&] { Timer_Timer(); });
}

}  // namespace ravonel
