#include "cycle/Cycle.h"

#include <cmath>
#include <cstdlib>
#include <memory>

#include "diagnostics/Guard.h"
#include "diagnostics/Lines.h"
#include "outside/Checked.h"
#include "outside/DateTime.h"
#include "outside/Error.h"
#include "outside/Outside.h"
#include "outside/Plc.h"
#include "records/States.h"

namespace ravonel {

namespace {

// The status word of a server in good order.
constexpr std::int16_t kStatusGut = 1;

// The error line for a status word; null for the good word 1 and for words without a line.
struct StatusZeile {
    std::int16_t wort;
    const char* text;
    std::int16_t nummer;
};
constexpr StatusZeile kStatusZeilen[] = {
    {0, "$$$@Omniquay.Status.50$$$", 50},
    {2, "$$$@Omniquay.Status.52$$$", 52},
    {3, "$$$@Omniquay.Status.53$$$", 53},
    {4, "$$$@Omniquay.Status.54$$$", 54},
};

const StatusZeile* ZeileFuer(std::int16_t wort) {
    for (const auto& z : kStatusZeilen)
        if (z.wort == wort) return &z;
    return nullptr;
}

// The state code for the PLC from the display state and the status word, the conditions
// tested in this order. For a bad status the code is 50 plus the word, which raises
// overflow when it does not fit 16 bits.
std::int16_t Zustandscode(std::int16_t wert, std::int16_t serverStatus) {
    if (wert == anzeige::kVerbunden && serverStatus == kStatusGut) return zustand::kGut;
    if (wert == anzeige::kStart || wert > anzeige::kTransferFehler) return zustand::kAus;
    if (wert == anzeige::kVerbinden) return zustand::kVerbinden;
    if (wert == anzeige::kVerbindungFehler) return zustand::kVerbindungFehler;
    if (wert == anzeige::kStatusSchlecht) return AddI2(zustand::kStatusBasis, serverStatus);
    if (wert == anzeige::kTransferFehler) return zustand::kTransferFehler;
    return zustand::kVerbundenUnklar;
}

std::int32_t Farbe(std::int16_t wert) {
    if (wert < anzeige::kStart) return farbe::kSchwarz;
    if (wert == anzeige::kStart) return farbe::kSchwarz;
    if (wert == anzeige::kVerbunden) return farbe::kGruen;
    if (wert == anzeige::kVerbinden) return farbe::kGelb;
    return farbe::kRot;
}

// A whole number of a double as a 16-bit integer; out of range (or not a number) raises
// overflow.
std::int16_t GanzI2(double v) {
    const double ganz = std::floor(v);
    if (!(ganz >= -32768.0 && ganz <= 32767.0)) throw Error::of(err::kOverflow);
    return static_cast<std::int16_t>(ganz);
}

// A number with at least two digits, never cut: 4 → "04", 100 → "100", -4 → "-04".
std::string Zweistellig(std::int16_t n) {
    const int betrag = std::abs(static_cast<int>(n));
    std::string ziffern = std::to_string(betrag);
    if (ziffern.size() < 2) ziffern.insert(0, 2 - ziffern.size(), '0');
    return n < 0 ? "-" + ziffern : ziffern;
}

}  // namespace

std::int16_t SchrittDaten(KommZustand& kommZustand, LanguageSelector* VWLanguage) {
    std::int16_t ergebnis = kFalse;
    // An ended control queries nothing and exchanges no data.
    if (kommZustand.Beendet == kTrue) return ergebnis;
    Guard g(kommZustand.ObjektName + ".SchrittDaten");

    // The status query clears its own failure without a report: the outcome is the flag.
    std::int16_t abfrageOk = kFalse;
    g([&] {
        Guard still(g.source(), Guard::Ignore());
        abfrageOk = Flag(still([&] {
            // Held across the call, so that a release from inside it cannot pull the
            // object away under us.
            std::shared_ptr<StatusObject> status = kommZustand.StatusObjekt;
            kommZustand.ServerStatus =
                Need(status.get())
                    .ErrorStatus(kommZustand.InstanzSchluessel, kommZustand.TimerTimeOut)
                    .toI2();
        }));
    });
    g([&] {
        if (const StatusZeile* z = ZeileFuer(kommZustand.ServerStatus))
            SetzeFehlerZeile(z->text, TimeOfDayNow(), z->nummer, 0, kFalse, kommZustand, g.source(),
                             VWLanguage);
    });
    if (abfrageOk != kTrue) {
        g([&] { kommZustand.Anzeige = anzeige::kVerbindungFehler; });
        g([&] {
            SetzeFehlerZeile("$$$@Omniquay.Status.20$$$", TimeOfDayNow(), 20, 0, kFalse,
                             kommZustand, g.source(), VWLanguage);
        });
    } else {
        g([&] {
            kommZustand.Anzeige = kommZustand.ServerStatus == kStatusGut ? anzeige::kVerbunden
                                                                         : anzeige::kStatusSchlecht;
        });
    }
    g([&] {
        ergebnis = Flag(kommZustand.Anzeige == anzeige::kVerbunden &&
                        kommZustand.ServerStatus == kStatusGut);
    });
    return ergebnis;
}

void StatusAuswerten(KommZustand& kommZustand, MaschinenStatus& Aktuell, MaschinenStatus& Gemeldet,
                     const std::string& Quelle) {
    Guard g(Quelle + ".StatusAuswerten");
    // An ended control tells the PLC 0, whatever its display state says.
    g([&] {
        Aktuell.Zustand = kommZustand.Beendet == kTrue
                              ? zustand::kAus
                              : Zustandscode(kommZustand.Anzeige, kommZustand.ServerStatus);
    });

    // What the PLC holds now; an unreadable variable counts as 0.
    std::int16_t gelesen = 0;
    g([&] { gelesen = ThePlc().ReadVariable(kommZustand.ZustandVariable).toI2(); });
    if (Aktuell.Zustand != Gemeldet.Zustand || Aktuell.Zustand != gelesen) {
        g([&] {
            ThePlc().WriteVariable(kommZustand.ZustandVariable, Variant::I2(Aktuell.Zustand));
        });
        // Also after a failed write: the value read still differs, so the next pass writes
        // again.
        g([&] { Gemeldet.Zustand = Aktuell.Zustand; });
    }
}

void Anzeigen(KommZustand& kommZustand, const std::string& Quelle) {
    Guard g(Quelle + ".Anzeigen");
    std::int32_t fuellfarbe = farbe::kSchwarz;
    g([&] { fuellfarbe = Farbe(kommZustand.Anzeige); });
    g([&] {
        Shape& shape = Need(kommZustand.ShapeKomm);
        if (shape.fillColor() != fuellfarbe) shape.setFillColor(fuellfarbe);
    });
    g([&] {
        LanguageLabel& label = Need(kommZustand.KommText);
        if (label.textOff() != kommZustand.KommZeile) label.setTextOff(kommZustand.KommZeile);
    });
    if (kommZustand.FehlerNummer != 0) {
        // The label keeps what it shows when the text cannot be formed, rather than
        // losing the error it shows to an empty text.
        std::string fehlerText;
        const bool geformt = g([&] {
            fehlerText =
                TheSystem().TimeText(kommZustand.FehlerZeit) + " " + kommZustand.FehlerZeile;
        });
        if (geformt) {
            g([&] {
                LanguageLabel& label = Need(kommZustand.FehlerText);
                if (label.textOff() != fehlerText) label.setTextOff(fehlerText);
            });
        }
    }
    g([&] { TheHost().yield(); });
}

// A number of seconds that cannot be shown (beyond 16-bit minutes, negative beyond
// them, or not a number) is reported as an overflow and answers an empty text: the
// line then shows no countdown rather than a wrong one.
std::string ZeitString(const double& Sekunden, const std::string& Quelle) {
    Guard g(Quelle + ".ZeitString");
    std::int16_t minuten = 0;
    std::int16_t rest = 0;
    std::string ergebnis;
    const bool minutenOk = g([&] { minuten = GanzI2(Sekunden / 60.0); });
    const bool restOk = minutenOk && g([&] { rest = GanzI2(Sekunden - 60.0 * minuten); });
    if (restOk) g([&] { ergebnis = Zweistellig(minuten) + ":" + Zweistellig(rest); });
    return ergebnis;
}

}  // namespace ravonel
