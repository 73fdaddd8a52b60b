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

// Ticks the start step waits before the start and the first attempt.
constexpr std::int16_t kStartTicks = 2;
// The code last written counts as unknown, so the next evaluation writes whatever it finds.
constexpr std::int16_t kUngemeldet = -1;
// The error line of a failed attempt.
constexpr std::int16_t kNummerKeineVerbindung = 4;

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
            case schritt::kStart:
                g([&] { k.Anzeige = anzeige::kStart; });
                g([&] { k.ServerStatus = 0; });
                if (k.Zaehler <= kStartTicks) {
                    g([&] {
                        countdown(std::string(kTextStart) + " : ",
                                  CheckedI2(kStartTicks - k.Zaehler));
                    });
                } else {
                    g([&] { zeile(kTextStart); });
                    g([&] { SchrittStart(); });
                    g([&] { k.Schritt = schritt::kVerbindung; });
                    g([&] { k.Zaehler = k.TimerNewConnection; });
                    g([&] { wiederholen = true; });
                }
                break;
            case schritt::kVerbindung:
                g([&] { k.Anzeige = anzeige::kVerbinden; });
                if (k.Zaehler < k.TimerNewConnection) {
                    g([&] {
                        countdown(std::string(kTextVerbindung) + " : ",
                                  CheckedI2(k.TimerNewConnection - k.Zaehler));
                    });
                } else {
                    g([&] { zeile(kTextVerbindung); });
                    g([&] { SchrittNeueVerbindung(quelle); });
                    // Ended while the attempt yielded: the rest of the tick changes nothing.
                    if (k.Beendet == kTrue) return;
                    if (k.Verbunden == kTrue) {
                        g([&] { k.Schritt = schritt::kDaten; });
                        g([&] { k.Zaehler = 0; });
                        g([&] { k.AllesSenden = kTrue; });
                        g([&] { zeile(kTextDaten); });
                    } else {
                        g([&] {
                            SetzeFehlerZeile(kTextKeineVerbindung, TimeOfDayNow(),
                                             kNummerKeineVerbindung, 0, kFalse, k, quelle, sprache);
                        });
                        g([&] { k.Schritt = schritt::kVerbindung; });
                        g([&] { k.Zaehler = 0; });
                    }
                }
                break;
            case schritt::kDaten: {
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
                    g([&] { k.Schritt = schritt::kTest; });
                    g([&] { wiederholen = true; });
                }
                break;
            }
            case schritt::kTest:
                if (k.Zaehler < k.TimerTestConnection) {
                    g([&] { countdown(kTextTest, CheckedI2(k.TimerTestConnection - k.Zaehler)); });
                } else {
                    g([&] { k.Zaehler = 0; });
                    g([&] { k.Schritt = schritt::kDaten; });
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
        // Ended while the refresh yielded: no second pass follows.
    } while (wiederholen && k.Beendet != kTrue);
    g([&] {
        if (k.Beendet != kTrue) Need(surface_.timer).setEnabled(true);
    });
}

void Ravonel::ZumStartschritt() {
    kommZustand.Schritt = schritt::kStart;
    kommZustand.Zaehler = 0;
}

void Ravonel::Testwarten() {
    kommZustand.Schritt = schritt::kTest;
    kommZustand.Zaehler = 0;
}

void Ravonel::SchrittStart() {
    Guard g(kommZustand.ObjektName + ".SchrittStart");
    g([&] { SchreibeLogfile(g.source(), "S", 0, kommZustand, g.source()); });
    g([&] { Need(surface_.CommandReset).setEnabled(true); });
    g([&] { Gemeldet.Zustand = kUngemeldet; });
}

void Ravonel::SchrittNeueVerbindung(const std::string& Quelle) {
    KommZustand& k = kommZustand;
    // An ended control makes no attempt.
    if (k.Beendet == kTrue) return;
    Guard g(Quelle + ".SchrittNeueVerbindung");
    g([&] { k.Verbunden = kTrue; });
    // The next operation runs only while the attempt has not failed and the control has
    // not been ended during one of its yields (an end whose state write failed leaves
    // Verbunden true).
    const auto weiter = [&k] { return k.Verbunden == kTrue && k.Beendet != kTrue; };

    // From here on a failing operation is not reported: the attempt counts as failed, the
    // host gets one turn, and every later operation is skipped by its test of weiter.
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
    if (weiter()) {
        g([&] {
            std::shared_ptr<StatusObject> neu = TheComponents().CreateStatusObject();
            if (!neu) throw Error::of(err::kCannotCreate);
            k.StatusObjekt = std::move(neu);
        });
        yield();
        g([&] {
            if (weiter()) {
                const std::shared_ptr<StatusObject> status = k.StatusObjekt;
                Need(status.get()).Start();
            }
        });
        yield();
    }
    if (weiter()) {
        g([&] {
            std::shared_ptr<DataAccess> neu = TheComponents().CreateDataAccess();
            if (!neu) throw Error::of(err::kCannotCreate);
            SetDataAccess(std::move(neu));
        });
        yield();
        g([&] {
            if (weiter()) {
                const std::shared_ptr<DataAccess> access = QVR_ObjDataAccess;
                Need(access.get()).Connect();
            }
        });
        yield();
    }
    if (weiter()) {
        std::int16_t anzahl = 0;
        g([&] { anzahl = k.AnzahlEintraege; });
        for (int i = 1; i <= anzahl; ++i) {
            g([&] {
                if (weiter()) {
                    const std::shared_ptr<DataAccess> access = QVR_ObjDataAccess;
                    Need(access.get()).RegisterItem(Eintraege[i].ItemToPlc);
                }
            });
            yield();
        }
    }
    g([&] { k.Anzeige = k.Verbunden == kTrue ? anzeige::kVerbunden : anzeige::kVerbindungFehler; });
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
    g([&] { k.Anzeige = anzeige::kStart; });
    g([&] { k.ServerStatus = 0; });
    g([&] { Gemeldet.Zustand = kUngemeldet; });
    g([&] { ZumStartschritt(); });
    g([&] { k.AllesSenden = kFalse; });
    g([&] { Need(surface_.CommandLogFile).setBackColor(farbe::kHellgrau); });
    g([&] { SchreibeLogfile("Reset", "S", 0, k, g.source()); });
    g([&] {
        if (k.Verbunden == kTrue) VerbindungAbbauen();
    });
    g([&] { k.Verbunden = kFalse; });
    g([&] { Timer_Timer(); });
}

}  // namespace ravonel
