// A data entry named as Init names it for the designation "M1" and the number 2, with a
// connected control's state, the test doubles' server and PLC holding records of the
// entry's dimension, and helpers to read what the transfers left behind.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "outside/Checked.h"
#include "outside/Outside.h"
#include "outside/Variant.h"
#include "records/Names.h"
#include "records/Records.h"
#include "support/Fakes.h"
#include "transfer/Transfer.h"

namespace ravonel {

// Shows a tagged value in failure messages: its type and, for arrays, its elements.
inline void PrintTo(const Variant& v, std::ostream* os) {
    *os << TypeName(v.type());
    if (!v.isArray()) {
        if (!v.empty()) *os << " " << v.toStr();
        return;
    }
    *os << " of " << TypeName(v.elementType()) << " (" << v.lbound() << ".." << v.ubound() << "):";
    for (std::int32_t i = v.lbound(); i <= v.ubound() && i < v.lbound() + 64; ++i) {
        *os << " ";
        PrintTo(v.at(i), os);
    }
}

}  // namespace ravonel

namespace ravonel::test {

inline const std::string kCaller = "Ravonel.Timer_Timer";
// The names of the control "M1" number 2 (entry 1) and of a second entry "M2" number 3.
inline const names::ControlNames kM1 = names::NamesOf("M1", 2);
inline const names::ControlNames kM2 = names::NamesOf("M2", 3);
inline const std::string kItemFromPlc = kM1.ItemFromPlc;
inline const std::string kItemToPlc = kM1.ItemToPlc;
inline const std::string kDatenToPlc = kM1.VarDatenToPlc;
inline const std::string kAuftragToPlc = kM1.VarAuftragToPlc;
inline const std::string kDatenFromPlc = kM1.VarDatenFromPlc;
inline const std::string kAuftragFromPlc = kM1.VarAuftragFromPlc;
inline const std::string kFehlerSchluessel = "$$$@OmniQuay.Status.5$$$ ";

// An array 0..upper of element type `type`: the given values first, then `fill`.
inline Variant Record(VarType type, int upper, std::initializer_list<double> first = {},
                      double fill = 0) {
    Variant a = Variant::Array(type, 0, upper);
    int k = 0;
    for (double v : first) a.set(k++, Variant::R8(v));
    for (; k <= upper; ++k) a.set(k, Variant::R8(fill));
    return a;
}

inline void FillEntry(DatenEintrag& e, const names::ControlNames& n) {
    e.Name = "Data";
    e.Dimension = 39;
    e.ItemFromPlc = n.ItemFromPlc;
    e.ItemToPlc = n.ItemToPlc;
    e.VarDatenToPlc = n.VarDatenToPlc;
    e.VarAuftragToPlc = n.VarAuftragToPlc;
    e.VarDatenFromPlc = n.VarDatenFromPlc;
    e.VarAuftragFromPlc = n.VarAuftragFromPlc;
}

// One connected control's transfer state on its own outside world; only one at a time
// may exist, since each binds its world as the module's.
struct Rig {
    Rig() {
        FillEntry(e[1], kM1);
        k.Anzeige = 1;
        k.Schritt = 30;
        k.Zaehler = 2;
        k.LogfileLevel = 3;
        access = w.components.CreateDataAccess();
        items()[kItemFromPlc] = Record(VarType::I2, 39);
        items()[kItemToPlc] = Record(VarType::I2, 39, {0, 7, 11, 12});
        plc()[kDatenFromPlc] = Record(VarType::I2, 39);
        plc()[kDatenToPlc] = Record(VarType::I2, 39);
        plc()[kAuftragToPlc] = Variant::I4(0);
        plc()[kAuftragFromPlc] = Variant::I2(0);
        // The buffers as an earlier initial pass left them.
        e[1].WertItemFromPlc = items()[kItemFromPlc];
        e[1].WertFromPlc = plc()[kDatenFromPlc];
        e[1].WertToPlc = plc()[kDatenToPlc];
        ThePlc();  // made by an earlier transfer or the state code
        w.journal.clear();
    }

    std::map<std::string, Variant>& items() { return w.components.server.items; }
    std::map<std::string, Variant>& plc() { return w.components.plcVars; }

    // Each call keeps its answer: whether a transfer error ended its work.
    void Send(const std::string& name = "All") {
        signalled = DatenQVRtoPLC(name, access.get(), k, e, &w.lang, kCaller);
    }
    void Receive() { signalled = DatenPLCtoQVR(access.get(), k, e, &w.lang, kCaller); }
    void SendPending() { signalled = AusstehendeQVRtoPLC(access.get(), k, e, &w.lang, kCaller); }

    // The journal lines of server and PLC accesses, in order.
    std::vector<std::string> Accesses() const {
        std::vector<std::string> out;
        for (const auto& line : w.journal)
            if ((line.rfind("server ", 0) == 0 && line.rfind("server release ", 0) != 0) ||
                line.rfind("plc ", 0) == 0)
                out.push_back(line);
        return out;
    }
    int Writes(const std::string& name) const {
        int n = 0;
        for (const auto& line : w.journal)
            if (line == "plc WriteVariable \"" + name + "\"" ||
                line.rfind("server ValueWithTimeout \"" + name + "\"", 0) == 0)
                ++n;
        return n;
    }

    // The log texts of one kind, without kind, date and time.
    std::vector<std::string> Logged(const std::string& kind) {
        std::vector<std::string> out;
        const std::string& log = w.system.files[k.LogfileName];
        std::size_t p = 0;
        while (p < log.size()) {
            std::size_t end = log.find("\r\n", p);
            if (end == std::string::npos) end = log.size();
            const std::string line = log.substr(p, end - p);
            p = end + 2;
            if (line.rfind(kind + "; ", 0) != 0) continue;
            std::size_t text = line.find("; ");
            if (text != std::string::npos) text = line.find("; ", text + 2);
            if (text != std::string::npos) text = line.find("; ", text + 2);
            if (text != std::string::npos) out.push_back(line.substr(text + 2));
        }
        return out;
    }

    // The procedure part of each report (the report text after its last "###").
    std::vector<std::string> Reported() const {
        std::vector<std::string> out;
        for (const auto& r : w.components.reports)
            out.push_back(r.text.substr(r.text.rfind("###") + 3));
        return out;
    }

    // A transfer error shows on the error line, sets the display state 5 and is signalled
    // to the caller; the step machine's step is the caller's to set.
    void ExpectTransferError(const std::string& text) {
        EXPECT_EQ(k.FehlerRohText, kFehlerSchluessel + text);
        EXPECT_EQ(k.FehlerNummer, 5);
        EXPECT_EQ(k.Anzeige, 5);
        EXPECT_EQ(signalled, kTrue);
        EXPECT_EQ(k.Schritt, 30);
        EXPECT_EQ(k.Zaehler, 2);
    }

    World w;
    KommZustand k = w.kommZustand();
    EintragTabelle e;
    std::shared_ptr<DataAccess> access;
    std::int16_t signalled = kFalse;
};

class TransferTest : public ::testing::Test, protected Rig {};

}  // namespace ravonel::test
