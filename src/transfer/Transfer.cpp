// The two transfer directions. Each procedure runs its steps one guarded statement at a
// time under one of two rules: the general rule reports a failure with the message text of
// the step in progress and goes on; the transfer-error rule shows the failure on the error
// line, sets the display state 5 and sends the step machine to its test wait, so that
// nothing more is read or written until the connection has been tested again.
#include "transfer/Transfer.h"

#include <cctype>

#include "diagnostics/Guard.h"
#include "diagnostics/Lines.h"
#include "diagnostics/Logfile.h"
#include "diagnostics/MGlobal.h"
#include "outside/Checked.h"
#include "outside/DateTime.h"
#include "outside/Outside.h"

namespace ravonel {

namespace {

// The working values of one call: the message text naming the step in progress and one
// counter slot per entry.
struct Arbeitswerte {
    std::string Meldung;
    Table1<Variant, kMaxEintraege> Zaehlerstand;
};

double Tageszeit() {
    return TimeOfDay(TheSystem().Now());
}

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

// General rule: the failure goes to the reporter; the reported procedure name is the
// source name, a blank and the message text at that moment.
FailureHandler Allgemein(const std::string& quelle, const Arbeitswerte& w) {
    return [&quelle, &w](const Error& e) {
        MeldeFehler(static_cast<double>(e.number()), e.description(), e.source(),
                    quelle + " " + w.Meldung);
    };
}

// Transfer error: error line with the message text, display state 5, test wait. The
// state changes even when the error line cannot be set, so the call stops reading and
// writing in any case.
void Transferfehler(KommZustand& kommZustand, LanguageSelector* VWLanguage,
                    const std::string& quelle, const Arbeitswerte& w) {
    Guard zeile(quelle + " " + w.Meldung);
    zeile([&] {
        SetzeFehlerZeile("$$$@OmniQuay.Status.5$$$ " + w.Meldung, Tageszeit(), 5, 0, kFalse,
                         kommZustand, quelle, VWLanguage);
    });
    kommZustand.Anzeige = 5;
    kommZustand.Schritt = 40;
    kommZustand.Zaehler = 0;
}

FailureHandler TransferfehlerRegel(KommZustand& kommZustand, LanguageSelector* VWLanguage,
                                   const std::string& quelle, const Arbeitswerte& w) {
    return [&kommZustand, VWLanguage, &quelle, &w](const Error&) {
        Transferfehler(kommZustand, VWLanguage, quelle, w);
    };
}

// Copies element k of `von` into element k of `nach`, converted to the element type of
// `nach`, for k from 0 to `bis`; an element that cannot be stored is handled by the
// guard's current rule and skipped, so the buffer keeps its previous value there.
void KopiereElemente(Guard& g, Variant& nach, const Variant& von, std::int16_t bis) {
    for (std::int32_t k = 0; k <= bis; ++k) {
        g([&] { nach.set(k, von.at(k)); });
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

void DatenQVRtoPLC(const std::string& ItemName, DataAccess* QVR_ObjDataAccess,
                   KommZustand& kommZustand, EintragTabelle& Eintraege,
                   LanguageSelector* VWLanguage, const std::string& Quelle) {
    auto& k = kommZustand;
    const std::string quelle = Quelle + ".DatenQVRtoPLC";
    Arbeitswerte w;
    const FailureHandler allgemein = Allgemein(quelle, w);
    const FailureHandler transfer = TransferfehlerRegel(k, VWLanguage, quelle, w);
    Guard g(quelle, allgemein);
    auto trace = [&](const std::string& text) { SchreibeLogfile(text, "T", 3, k, quelle); };
    bool weiter = false;

    // Initial pass: while everything is to be sent, read the three arrays of each entry
    // and check their size; the PLC's record and the server's record become the buffers.
    const std::int16_t anzahlInit = k.AnzahlEintraege;
    for (std::int32_t i = 1; i <= anzahlInit; ++i) {
        weiter = false;
        g([&] { weiter = k.Anzeige != 1; });
        if (weiter) continue;
        g.setHandler(transfer);
        g([&] { weiter = k.AllesSenden != kTrue; });
        if (weiter) continue;
        g([&] {
            const double zeit = Tageszeit();
            SetzeKommZeile(Tageszeittext(zeit) + " DataQVRtoPLC Init " + Eintraege[i].Name, zeit, 0,
                           kFalse, k, quelle, VWLanguage);
        });
        g([&] {
            const auto& e = Eintraege[i];
            w.Meldung = "DataQVRtoPLC read " + e.Name + " " + e.ItemFromPlc + " " +
                        std::to_string(e.Dimension);
        });
        g([&] {
            auto& e = Eintraege[i];
            if (k.Anzeige == 1)
                e.WertItemFromPlc = Need(QVR_ObjDataAccess).ReadItem(e.ItemFromPlc, k.TimerTimeOut);
        });
        g([&] {
            const auto& e = Eintraege[i];
            if (k.Anzeige == 1 && CheckVar(e.WertItemFromPlc, e.Dimension, quelle) == kFalse) {
                w.Meldung += " wrong dimension";
                Transferfehler(k, VWLanguage, quelle, w);
            }
        });
        g([&] {
            auto& e = Eintraege[i];
            if (k.Anzeige == 1) e.WertFromPlc = ThePlc().ReadVariable(e.VarDatenFromPlc);
        });
        g([&] {
            const auto& e = Eintraege[i];
            if (k.Anzeige == 1 && CheckVar(e.WertFromPlc, e.Dimension, quelle) == kFalse) {
                w.Meldung = "DataQVRtoPLC " + e.VarDatenFromPlc + " " +
                            std::to_string(e.Dimension) + " wrong dimension";
                Transferfehler(k, VWLanguage, quelle, w);
            }
        });
        g([&] {
            auto& e = Eintraege[i];
            if (k.Anzeige == 1) e.WertToPlc = ThePlc().ReadVariable(e.VarDatenToPlc);
        });
        g([&] {
            const auto& e = Eintraege[i];
            if (k.Anzeige == 1 && CheckVar(e.WertToPlc, e.Dimension, quelle) == kFalse) {
                w.Meldung = "DataQVRtoPLC " + e.VarDatenToPlc + " " + std::to_string(e.Dimension) +
                            " wrong dimension";
                Transferfehler(k, VWLanguage, quelle, w);
            }
        });
    }

    // Transfer pass: each selected entry's record goes to the PLC unless the PLC has
    // already acknowledged its order counter.
    g([&] { trace("DatenQVRtoPLC A:" + std::to_string(k.AnzahlEintraege)); });
    const std::int16_t anzahl = k.AnzahlEintraege;
    for (std::int32_t i = 1; i <= anzahl; ++i) {
        g([&] { trace("DatenQVRtoPLC B:" + std::to_string(k.Anzeige)); });
        weiter = false;
        g([&] { weiter = k.Anzeige != 1; });
        if (weiter) continue;
        g([&] { trace("DatenQVRtoPLC C:" + ItemName + "#" + Eintraege[i].ItemToPlc); });
        bool gewaehlt = false;
        g([&] {
            const std::string name = Gross(ItemName);
            gewaehlt = name == Gross(Eintraege[i].ItemToPlc) || name == "ALL";
        });
        if (!gewaehlt) continue;
        g([&] {
            const auto& e = Eintraege[i];
            w.Meldung =
                "DataQVRtoPLC  " + e.Name + " " + e.ItemToPlc + " " + std::to_string(e.Dimension);
        });
        g([&] { trace("DatenQVRtoPLC D:" + std::to_string(k.Anzeige)); });
        // The record's read and check fail as a transfer error for every entry, also after
        // an earlier entry of this pass went back to the general rule.
        g.setHandler(transfer);
        g([&] {
            auto& e = Eintraege[i];
            if (k.Anzeige == 1)
                e.WertItemToPlc = Need(QVR_ObjDataAccess).ReadItem(e.ItemToPlc, k.TimerTimeOut);
        });
        g([&] {
            const auto& e = Eintraege[i];
            if (k.Anzeige == 1 && CheckVar(e.WertItemToPlc, e.Dimension, quelle) == kFalse) {
                w.Meldung += " wrong dimension";
                Transferfehler(k, VWLanguage, quelle, w);
            }
        });
        g.setHandler(allgemein);
        weiter = false;
        g([&] { weiter = k.Anzeige != 1; });
        if (weiter) continue;
        g([&] { w.Zaehlerstand[i] = ThePlc().ReadVariable(Eintraege[i].VarAuftragToPlc); });
        g([&] {
            trace("DatenQVRtoPLC E:" + FlagText(k.AllesSenden) +
                  "#1:" + Eintraege[i].VarAuftragToPlc + "#2:" + w.Zaehlerstand[i].toStr());
        });
        weiter = false;
        g([&] {
            // The comparison runs even while everything is to be sent, so that its
            // failures are reported on every call.
            const bool gleich = AuftragszählerGleich(w.Zaehlerstand[i], Eintraege[i].WertItemToPlc,
                                                     quelle) == kTrue;
            weiter = gleich && k.AllesSenden != kTrue;
        });
        if (weiter) continue;
        g([&] {
            const double zeit = Tageszeit();
            SetzeKommZeile(Tageszeittext(zeit) + " DataQVRtoPLC read " + ItemName, zeit, 2, kFalse,
                           k, quelle, VWLanguage);
        });
        // The copy index is 16 bits wide: a record whose upper bound does not fit is
        // reported as an overflow and not written at all.
        DatenEintrag* ziel = nullptr;
        std::int16_t bis = -1;
        if (!g([&] {
                bis = CheckedI2(Eintraege[i].WertItemToPlc.ubound());
                ziel = &Eintraege[i];
            }))
            continue;
        KopiereElemente(g, ziel->WertToPlc, ziel->WertItemToPlc, bis);
        g([&] {
            auto& e = Eintraege[i];
            ThePlc().WriteVariable(e.VarDatenToPlc, e.WertToPlc);
        });
    }
}

void DatenPLCtoQVR(DataAccess* QVR_ObjDataAccess, KommZustand& kommZustand,
                   EintragTabelle& Eintraege, LanguageSelector* VWLanguage,
                   const std::string& Quelle) {
    auto& k = kommZustand;
    const std::string quelle = Quelle + ".DatenPLCtoQVR";
    Arbeitswerte w;
    const FailureHandler allgemein = Allgemein(quelle, w);
    const FailureHandler transfer = TransferfehlerRegel(k, VWLanguage, quelle, w);
    Guard g(quelle, allgemein);
    bool weiter = false;

    const std::int16_t anzahl = k.AnzahlEintraege;
    for (std::int32_t i = 1; i <= anzahl; ++i) {
        weiter = false;
        g([&] { weiter = k.Anzeige != 1; });
        if (weiter) continue;
        g([&] { w.Zaehlerstand[i] = ThePlc().ReadVariable(Eintraege[i].VarAuftragFromPlc); });
        weiter = false;
        g([&] { weiter = k.Anzeige != 1; });
        if (weiter) continue;
        // Any change of the PLC's counter, up or down, announces a new record; a counter
        // that cannot be compared is reported and the record transferred.
        weiter = false;
        g([&] {
            weiter = EqualAsNumbers(w.Zaehlerstand[i], Variant::R8(k.LetzterAuftragFromPlc[i]));
        });
        if (weiter) continue;
        g([&] { w.Meldung = "DataPLCtoQVR " + Eintraege[i].Name; });
        g([&] {
            const double zeit = Tageszeit();
            SetzeKommZeile(Tageszeittext(zeit) + " " + w.Meldung, zeit, 2, kFalse, k, quelle,
                           VWLanguage);
        });
        // A record that cannot be read is not replaced by the one read before: the entry
        // waits for the next call, so the server never gets an old record under a new
        // counter.
        if (!g([&] {
                auto& e = Eintraege[i];
                e.WertFromPlc = ThePlc().ReadVariable(e.VarDatenFromPlc);
            }))
            continue;
        // The copy runs over the buffer's index range; its index is 16 bits wide, so a
        // buffer whose upper bound does not fit is reported as an overflow and not written.
        DatenEintrag* ziel = nullptr;
        std::int16_t bis = -1;
        if (!g([&] {
                bis = CheckedI2(Eintraege[i].WertItemFromPlc.ubound());
                ziel = &Eintraege[i];
            }))
            continue;
        KopiereElemente(g, ziel->WertItemFromPlc, ziel->WertFromPlc, bis);
        g.setHandler(transfer);
        g([&] {
            const auto& e = Eintraege[i];
            w.Meldung = "DataPLCtoQVR write " + e.Name + " " + e.ItemFromPlc + " " +
                        std::to_string(e.Dimension);
        });
        g([&] {
            auto& e = Eintraege[i];
            Need(QVR_ObjDataAccess)
                .SetValueWithTimeout(e.ItemFromPlc, k.TimerTimeOut, e.WertItemFromPlc);
        });
        g.setHandler(allgemein);
        g([&] {
            if (k.Anzeige == 1) k.LetzterAuftragFromPlc[i] = w.Zaehlerstand[i].toR8();
        });
    }
}

}  // namespace ravonel
