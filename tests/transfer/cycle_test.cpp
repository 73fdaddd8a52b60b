// Both transfers inside the running control: the first good data step after a connection,
// the server's notifications, the PLC's acknowledgement and the PLC's own records.
#include <gtest/gtest.h>

#include <string>

#include "TransferFixture.h"
#include "control/Ravonel.h"
#include "outside/Checked.h"

namespace ravonel::test {
namespace {

TEST(TransferCycle, RecordsFlowBothWaysOnceConnected) {
    World w;
    w.system.files["/panel/Ravonel.ini"] = "[General]\r\nTimerNewConnection=1\r\n";
    auto& items = w.components.server.items;
    auto& plc = w.components.plcVars;
    items[kItemFromPlc] = Record(VarType::R8, 39);
    items[kItemToPlc] = Record(VarType::I2, 39, {0, 7, 21, 22});
    plc[kDatenFromPlc] = Record(VarType::I2, 39);
    plc[kDatenToPlc] = Record(VarType::I2, 39);
    plc[kAuftragToPlc] = Variant::I4(7);  // the PLC already holds the record's counter
    plc[kAuftragFromPlc] = Variant::I2(0);

    Ravonel c(w.surface());
    std::int16_t nummer = 2, maschine = 1;
    std::string bezeichnung = "M1";
    c.Init(nummer, maschine, bezeichnung, true);
    auto writesToPlc = [&] {
        int n = 0;
        for (const auto& line : w.journal) n += line == "plc WriteVariable \"" + kDatenToPlc + "\"";
        return n;
    };

    // After the connection the first good data step writes the record although the PLC's
    // acknowledgement equals its counter.
    int ticks = 0;
    while (writesToPlc() == 0 && ticks < 20) {
        c.Timer_Timer();
        ++ticks;
    }
    ASSERT_EQ(writesToPlc(), 1) << "no record reached the PLC within " << ticks << " ticks";
    EXPECT_EQ(plc[kDatenToPlc], items[kItemToPlc]);
    EXPECT_EQ(c.kommZustand.Schritt, 30);
    EXPECT_EQ(c.kommZustand.Anzeige, 1);
    EXPECT_EQ(c.kommZustand.AllesSenden, kFalse);

    // Later good ticks leave an acknowledged record alone.
    for (int i = 0; i < 3; ++i) c.Timer_Timer();
    EXPECT_EQ(writesToPlc(), 1);

    // A new record on the server reaches the PLC at its notification.
    items[kItemToPlc] = Record(VarType::I2, 39, {0, 8, 31, 32});
    auto access = w.components.lastAccess.lock();
    ASSERT_TRUE(access);
    ASSERT_TRUE(access->notify(kItemToPlc));
    EXPECT_EQ(writesToPlc(), 2);
    EXPECT_EQ(plc[kDatenToPlc], items[kItemToPlc]);

    // Until the PLC acknowledges it, every notification writes it again; afterwards none.
    ASSERT_TRUE(access->notify(kItemToPlc));
    EXPECT_EQ(writesToPlc(), 3);
    plc[kAuftragToPlc] = Variant::I4(8);
    ASSERT_TRUE(access->notify(kItemToPlc));
    c.Timer_Timer();
    EXPECT_EQ(writesToPlc(), 3);

    // A record of the PLC reaches the server within one tick, in the server's element
    // type, and only once.
    plc[kDatenFromPlc] = Record(VarType::I2, 39, {1, 2, 3});
    plc[kAuftragFromPlc] = Variant::I2(1);
    c.Timer_Timer();
    EXPECT_EQ(items[kItemFromPlc], Record(VarType::R8, 39, {1, 2, 3}));
    EXPECT_EQ(c.kommZustand.LetzterAuftragFromPlc[1], 1);
    items[kItemFromPlc] = Variant();
    c.Timer_Timer();
    EXPECT_TRUE(items[kItemFromPlc].empty());

    EXPECT_TRUE(w.components.reports.empty());
    EXPECT_EQ(c.kommZustand.FehlerNummer, 0);
}

}  // namespace
}  // namespace ravonel::test
