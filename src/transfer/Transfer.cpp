// The two transfer directions. Each procedure runs its steps one guarded statement at a
// time, and each statement names the rule it runs under, one guard per rule: the general
// rule reports a failure with the message text of the step in progress and goes on; the
// transfer-error rule shows the failure on the error line and sets the display state 5,
// so that nothing more is read or written in the call, and the call answers that a
// transfer error happened: its caller then sends the step machine to its test wait.
#include "transfer/Transfer.h"

#include <cctype>
#include <cmath>
#include <functional>

#include "diagnostics/Guard.h"
#include "diagnostics/Lines.h"
#include "diagnostics/Logfile.h"
#include "diagnostics/MGlobal.h"
#include "outside/Checked.h"
#include "outside/DateTime.h"
#include "outside/Outside.h"
#include "records/States.h"

namespace ravonel {

namespace {

// The number that the error line shows for a transfer error.
constexpr std::int16_t kFehlerNummer = 5;
// The log level of the trace entries.
constexpr std::int16_t kTraceStufe = 3;
// The log levels of the error line, and of the communication lines of the first copy and
// of a transfer.
constexpr std::int16_t kStufeFehler = 0;
constexpr std::int16_t kStufeInit = 0;
constexpr std::int16_t kStufeTransfer = 2;

std::string Tageszeittext(double zeit) {
    return TheSystem().TimeText(zeit);
}

std::string Gross(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string FlagText(std::int16_t flag) {
    return flag == kTrue ? "True" : "False";
}

// One call of a transfer: its source name, the communication state, the working values
// (the message text naming the step in progress, one counter slot per entry, whether a
// transfer error happened) and the two failure rules, each a guard of its own.
class Aufruf {
  public:
    Aufruf(std::string quelle_, KommZustand& k_, LanguageSelector* sprache_)
        : quelle(std::move(quelle_)),
          k(k_),
          sprache(sprache_),
          allgemein(quelle, [this](const Error& e) { Melden(e); }),
          transfer(quelle, [this](const Error&) { Transferfehler(); }) {}
    Aufruf(const Aufruf&) = delete;
    Aufruf& operator=(const Aufruf&) = delete;

    bool verbunden() const { return k.Anzeige == anzeige::kVerbunden; }

    void Trace(const std::string& text) { SchreibeLogfile(text, "T", kTraceStufe, k, quelle); }

    void KommZeile(const std::string& text, std::int16_t stufe) {
        const double zeit = TimeOfDayNow();
        SetzeKommZeile(Tageszeittext(zeit) + text, zeit, stufe, kFalse, k, quelle, sprache);
    }

    // Transfer error: the error line with the message text and the display state 5. The
    // state changes even when the error line cannot be set, so the call stops reading and
    // writing in any case.
    void Transferfehler() {
        Guard zeile(quelle + " " + Meldung);
        zeile([&] {
            SetzeFehlerZeile("$$$@OmniQuay.Status.5$$$ " + Meldung, TimeOfDayNow(), kFehlerNummer,
                             kStufeFehler, kFalse, k, quelle, sprache);
        });
        k.Anzeige = anzeige::kTransferFehler;
        Fehler = kTrue;
    }

    const std::string quelle;
    KommZustand& k;
    LanguageSelector* const sprache;
    std::string Meldung;
    Table1<Variant, kMaxEintraege> Zaehlerstand;
    std::int16_t Fehler = kFalse;
    // General rule: the failure goes to the reporter under the source name, a blank and
    // the message text at that moment; the next statement runs.
    Guard allgemein;
    // Transfer-error rule: a failing statement is a transfer error.
    Guard transfer;

  private:
    void Melden(const Error& e) {
        MeldeFehler(static_cast<double>(e.number()), e.description(), e.source(),
                    quelle + " " + Meldung);
    }
};

using Feld = Variant DatenEintrag::*;

// Reads one data array of an entry and checks its size, two statements under the
// transfer-error rule: if the connection is good, the field is read with `lesen`; if it is
// still good and CheckVar rejects the value against the entry's dimension, the message
// text becomes `falsch` and the transfer error follows. The entry is looked up in each
// statement, so a lookup that fails is a transfer error as well.
void LiesUndPruefe(Aufruf& a, const std::function<DatenEintrag&()>& eintrag, Feld feld,
                   const std::function<Variant(const DatenEintrag&)>& lesen,
                   const std::function<std::string(const DatenEintrag&)>& falsch) {
    a.transfer([&] {
        DatenEintrag& e = eintrag();
        if (a.verbunden()) e.*feld = lesen(e);
    });
    a.transfer([&] {
        const DatenEintrag& e = eintrag();
        if (a.verbunden() && CheckVar(e.*feld, e.Dimension, a.quelle) == kFalse) {
            a.Meldung = falsch(e);
            a.Transferfehler();
        }
    });
}

std::string MitDimension(const std::string& text, const DatenEintrag& e) {
    return text + " " + std::to_string(e.Dimension);
}

// An order counter as a number, compared for equality only; an empty value is 0. A value
// that is no number (an array, a text that is none, not-a-number) raises type mismatch.
double ZaehlerAlsZahl(const Variant& zaehler) {
    const double zahl = zaehler.toR8();
    if (std::isnan(zahl)) throw Error::of(err::kTypeMismatch);
    return zahl;
}

// Copies element k of `von` into element k of `nach`, converted to the element type of
// `nach`, for k from 0 to `bis`, each store under the guard's rule. An index outside
// either array (a record longer or shorter than the buffer) is skipped, the buffer keeping
// its previous value there. Any other failed store (an element that overflows the
// buffer's type or does not convert to it) makes the record torn: the answer is false and
// `nach` stays whole as it was, so no mixture of two records is ever written.
bool KopiereElemente(Guard& g, Variant& nach, const Variant& von, std::int16_t bis) {
    Variant neu = nach;
    bool ganz = true;
    for (std::int32_t k = 0; k <= bis; ++k) {
        g([&] {
            try {
                neu.set(k, von.at(k));
            } catch (const Error& e) {
                if (e.number() != err::kSubscript) ganz = false;
                throw;
            } catch (...) {
                ganz = false;
                throw;
            }
        });
    }
    if (ganz) nach = std::move(neu);
    return ganz;
}

// The counter of the last PLC record seen: the counter of a record refused as torn while
// one is marked, else the counter of the last record written to the server. A PLC counter
// equal to it announces nothing; any other counter announces a record, so a PLC that goes
// back from a refused record to the counter of the record before it (a counter toggling
// between two values) has its new record transferred.
double ZuletztGesehen(const DatenEintrag& e, double letzter) {
    return e.VerworfenerAuftragFromPlc.empty() ? letzter : e.VerworfenerAuftragFromPlc.toR8();
}

// Initial pass: while everything is to be sent, read the three arrays of each entry and
// check their size; the PLC's record and the server's record become the buffers.
void Anfangsdurchlauf(Aufruf& a, DataAccess* QVR_ObjDataAccess, EintragTabelle& Eintraege) {
    KommZustand& k = a.k;
    const std::int16_t anzahl = k.AnzahlEintraege;
    for (std::int32_t i = 1; i <= anzahl; ++i) {
        const auto eintrag = [&]() -> DatenEintrag& { return Eintraege[i]; };
        bool weiter = false;
        a.allgemein([&] { weiter = !a.verbunden(); });
        if (weiter) continue;
        a.transfer([&] { weiter = k.AllesSenden != kTrue; });
        if (weiter) continue;
        a.transfer([&] { a.KommZeile(" DataQVRtoPLC Init " + eintrag().Name, kStufeInit); });
        a.transfer([&] {
            const DatenEintrag& e = eintrag();
            a.Meldung = MitDimension("DataQVRtoPLC read " + e.Name + " " + e.ItemFromPlc, e);
        });
        LiesUndPruefe(
            a, eintrag, &DatenEintrag::WertItemFromPlc,
            [&](const DatenEintrag& e) {
                return Need(QVR_ObjDataAccess).ReadItem(e.ItemFromPlc, k.TimerTimeOut);
            },
            [&](const DatenEintrag&) { return a.Meldung + " wrong dimension"; });
        LiesUndPruefe(
            a, eintrag, &DatenEintrag::WertFromPlc,
            [](const DatenEintrag& e) { return ThePlc().ReadVariable(e.VarDatenFromPlc); },
            [](const DatenEintrag& e) {
                return MitDimension("DataQVRtoPLC " + e.VarDatenFromPlc, e) + " wrong dimension";
            });
        LiesUndPruefe(
            a, eintrag, &DatenEintrag::WertToPlc,
            [](const DatenEintrag& e) { return ThePlc().ReadVariable(e.VarDatenToPlc); },
            [](const DatenEintrag& e) {
                return MitDimension("DataQVRtoPLC " + e.VarDatenToPlc, e) + " wrong dimension";
            });
    }
}

// Transfer pass: each selected entry's record goes to the PLC unless the PLC has already
// acknowledged its order counter.
void Transferdurchlauf(Aufruf& a, const std::string& ItemName, DataAccess* QVR_ObjDataAccess,
                       EintragTabelle& Eintraege) {
    KommZustand& k = a.k;
    a.allgemein([&] { a.Trace("DatenQVRtoPLC A:" + std::to_string(k.AnzahlEintraege)); });
    const std::int16_t anzahl = k.AnzahlEintraege;
    for (std::int32_t i = 1; i <= anzahl; ++i) {
        const auto eintrag = [&]() -> DatenEintrag& { return Eintraege[i]; };
        a.allgemein([&] { a.Trace("DatenQVRtoPLC B:" + std::to_string(k.Anzeige)); });
        bool weiter = false;
        a.allgemein([&] { weiter = !a.verbunden(); });
        if (weiter) continue;
        a.allgemein([&] { a.Trace("DatenQVRtoPLC C:" + ItemName + "#" + eintrag().ItemToPlc); });
        bool gewaehlt = false;
        a.allgemein([&] {
            const std::string name = Gross(ItemName);
            gewaehlt = name == Gross(eintrag().ItemToPlc) || name == "ALL";
        });
        if (!gewaehlt) continue;
        a.allgemein([&] {
            const DatenEintrag& e = eintrag();
            a.Meldung = MitDimension("DataQVRtoPLC  " + e.Name + " " + e.ItemToPlc, e);
        });
        a.allgemein([&] { a.Trace("DatenQVRtoPLC D:" + std::to_string(k.Anzeige)); });
        LiesUndPruefe(
            a, eintrag, &DatenEintrag::WertItemToPlc,
            [&](const DatenEintrag& e) {
                return Need(QVR_ObjDataAccess).ReadItem(e.ItemToPlc, k.TimerTimeOut);
            },
            [&](const DatenEintrag&) { return a.Meldung + " wrong dimension"; });
        a.allgemein([&] { weiter = !a.verbunden(); });
        if (weiter) continue;
        a.allgemein([&] { a.Zaehlerstand[i] = ThePlc().ReadVariable(eintrag().VarAuftragToPlc); });
        a.allgemein([&] {
            a.Trace("DatenQVRtoPLC E:" + FlagText(k.AllesSenden) +
                    "#1:" + eintrag().VarAuftragToPlc + "#2:" + a.Zaehlerstand[i].toStr());
        });
        a.allgemein([&] {
            // The comparison runs even while everything is to be sent, so that its
            // failures are reported on every call.
            const bool gleich =
                AuftragszählerGleich(a.Zaehlerstand[i], eintrag().WertItemToPlc, a.quelle) == kTrue;
            weiter = gleich && k.AllesSenden != kTrue;
        });
        if (weiter) {
            // The PLC has this record: nothing is left to write for the entry.
            a.allgemein([&] { eintrag().Ausstehend = kFalse; });
            continue;
        }
        a.allgemein([&] { a.KommZeile(" DataQVRtoPLC read " + ItemName, kStufeTransfer); });
        // The copy index is 16 bits wide: a record whose upper bound does not fit is
        // reported as an overflow and not written at all. Such a record, like a torn one,
        // can never be written and is not tried again: the PLC keeps its whole previous
        // record until a newer one replaces it.
        std::int16_t bis = -1;
        const bool kopierbar =
            a.allgemein([&] { bis = CheckedI2(eintrag().WertItemToPlc.ubound()); });
        bool ganz = false;
        if (kopierbar) {
            a.allgemein([&] {
                DatenEintrag& e = eintrag();
                ganz = KopiereElemente(a.allgemein, e.WertToPlc, e.WertItemToPlc, bis);
            });
        }
        if (!ganz) {
            a.allgemein([&] { eintrag().Ausstehend = kFalse; });
            continue;
        }
        const bool geschrieben = a.allgemein([&] {
            const DatenEintrag& e = eintrag();
            ThePlc().WriteVariable(e.VarDatenToPlc, e.WertToPlc);
        });
        // A failed write leaves the entry pending: the next data step writes it again.
        a.allgemein([&] { eintrag().Ausstehend = Flag(!geschrieben); });
    }
}

}  // namespace

std::int16_t CheckVar(const Variant& Wert, const std::int16_t& Dimension,
                      const std::string& Quelle) {
    Guard g(Quelle + ".CheckVar");
    std::int16_t gut = kFalse;
    g([&] {
        if (!Wert.isArray()) return;
        gut = Flag(Wert.ubound() >= Dimension);
    });
    return gut;
}

std::int16_t AuftragszählerGleich(const Variant& Quittung, const Variant& Datensatz,
                                  const std::string& Quelle) {
    Guard g(Quelle + ".AuftragszählerGleich");
    std::int16_t gleich = kTrue;
    g([&] {
        if (Quittung.type() == VarType::I2) {
            gleich = Flag(EqualAsNumbers(Datensatz.at(0), Quittung));
        } else {
            const double zaehler = Auftragszaehler(Quittung, Datensatz);
            gleich = Flag(EqualAsNumbers(Variant::R8(zaehler), Quittung));
        }
    });
    return gleich;
}

double Auftragszaehler(const Variant& Quittung, const Variant& Datensatz) {
    if (Quittung.type() == VarType::I2) return Datensatz.at(0).toR8();
    // A 32-bit counter with its high part in element 0, computed in floating point so
    // that no element value can overflow it.
    return Datensatz.at(0).toR8() * 65536.0 + Datensatz.at(1).toR8();
}

std::int16_t DatenQVRtoPLC(const std::string& ItemName, DataAccess* QVR_ObjDataAccess,
                           KommZustand& kommZustand, EintragTabelle& Eintraege,
                           LanguageSelector* VWLanguage, const std::string& Quelle) {
    Aufruf a(Quelle + ".DatenQVRtoPLC", kommZustand, VWLanguage);
    Anfangsdurchlauf(a, QVR_ObjDataAccess, Eintraege);
    Transferdurchlauf(a, ItemName, QVR_ObjDataAccess, Eintraege);
    return a.Fehler;
}

std::int16_t AusstehendeQVRtoPLC(DataAccess* QVR_ObjDataAccess, KommZustand& kommZustand,
                                 EintragTabelle& Eintraege, LanguageSelector* VWLanguage,
                                 const std::string& Quelle) {
    Guard g(Quelle + ".AusstehendeQVRtoPLC");
    std::int16_t fehler = kFalse;
    std::int16_t anzahl = 0;
    g([&] { anzahl = kommZustand.AnzahlEintraege; });
    for (std::int32_t i = 1; i <= anzahl; ++i) {
        g([&] {
            if (Eintraege[i].Ausstehend != kTrue) return;
            const std::string item = Eintraege[i].ItemToPlc;
            if (DatenQVRtoPLC(item, QVR_ObjDataAccess, kommZustand, Eintraege, VWLanguage,
                              Quelle) == kTrue)
                fehler = kTrue;
        });
    }
    return fehler;
}

std::int16_t DatenPLCtoQVR(DataAccess* QVR_ObjDataAccess, KommZustand& kommZustand,
                           EintragTabelle& Eintraege, LanguageSelector* VWLanguage,
                           const std::string& Quelle) {
    Aufruf a(Quelle + ".DatenPLCtoQVR", kommZustand, VWLanguage);
    KommZustand& k = a.k;
    const std::int16_t anzahl = k.AnzahlEintraege;
    for (std::int32_t i = 1; i <= anzahl; ++i) {
        const auto eintrag = [&]() -> DatenEintrag& { return Eintraege[i]; };
        bool weiter = false;
        a.allgemein([&] { weiter = !a.verbunden(); });
        if (weiter) continue;
        // A counter that cannot be read announces nothing: the entry waits for the next
        // call and keeps the counter remembered so far, so no record goes to the server
        // twice.
        if (!a.allgemein(
                [&] { a.Zaehlerstand[i] = ThePlc().ReadVariable(eintrag().VarAuftragFromPlc); }))
            continue;
        a.allgemein([&] { weiter = !a.verbunden(); });
        if (weiter) continue;
        // Any change of the PLC's counter, up or down, announces a new record; a counter
        // that cannot be compared as a number is reported and announces nothing either.
        double zaehler = 0;
        if (!a.allgemein([&] { zaehler = ZaehlerAlsZahl(a.Zaehlerstand[i]); })) continue;
        a.allgemein(
            [&] { weiter = zaehler == ZuletztGesehen(eintrag(), k.LetzterAuftragFromPlc[i]); });
        if (weiter) continue;
        a.allgemein([&] { a.Meldung = "DataPLCtoQVR " + eintrag().Name; });
        a.allgemein([&] { a.KommZeile(" " + a.Meldung, kStufeTransfer); });
        // A record that cannot be read is not replaced by the one read before: the entry
        // waits for the next call, so the server never gets an old record under a new
        // counter.
        if (!a.allgemein([&] {
                DatenEintrag& e = eintrag();
                e.WertFromPlc = ThePlc().ReadVariable(e.VarDatenFromPlc);
            }))
            continue;
        // The copy runs over the buffer's index range; its index is 16 bits wide, so a
        // buffer whose upper bound does not fit is reported as an overflow and not written.
        std::int16_t bis = -1;
        if (!a.allgemein([&] { bis = CheckedI2(eintrag().WertItemFromPlc.ubound()); })) continue;
        // A torn record is not written and its counter is not remembered as written; the
        // server keeps its whole previous record, and the record is not read again until
        // the PLC's counter changes. Its counter is the last one seen until a record
        // reaches the server.
        bool ganz = false;
        a.allgemein([&] {
            DatenEintrag& e = eintrag();
            ganz = KopiereElemente(a.allgemein, e.WertItemFromPlc, e.WertFromPlc, bis);
        });
        if (!ganz) {
            a.allgemein([&] { eintrag().VerworfenerAuftragFromPlc = Variant::R8(zaehler); });
            continue;
        }
        a.transfer([&] {
            const DatenEintrag& e = eintrag();
            a.Meldung = MitDimension("DataPLCtoQVR write " + e.Name + " " + e.ItemFromPlc, e);
        });
        a.transfer([&] {
            DatenEintrag& e = eintrag();
            Need(QVR_ObjDataAccess)
                .SetValueWithTimeout(e.ItemFromPlc, k.TimerTimeOut, e.WertItemFromPlc);
        });
        a.allgemein([&] {
            if (!a.verbunden()) return;
            k.LetzterAuftragFromPlc[i] = zaehler;
            eintrag().VerworfenerAuftragFromPlc = Variant();
        });
    }
    return a.Fehler;
}

}  // namespace ravonel
