// Both transfers inside the running control: the first good data step after a connection,
// the server's notifications, the PLC's acknowledgement and the PLC's own records.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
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

// A connected control on the test doubles, ticked until its first copy of all entries.
struct Connected {
    Connected() {
        w.system.files["/panel/Ravonel.ini"] = "[General]\r\nTimerNewConnection=1\r\n";
        items()[kItemFromPlc] = Record(VarType::I2, 39);
        items()[kItemToPlc] = Record(VarType::I2, 39, {0, 1, 11});
        plc()[kDatenFromPlc] = Record(VarType::I2, 39);
        plc()[kDatenToPlc] = Record(VarType::I2, 39);
        plc()[kAuftragToPlc] = Variant::I4(0);
        plc()[kAuftragFromPlc] = Variant::I2(0);
        c = std::make_unique<Ravonel>(w.surface());
        std::int16_t nummer = 2, maschine = 1;
        std::string bezeichnung = "M1";
        c->Init(nummer, maschine, bezeichnung, true);
    }
    std::map<std::string, Variant>& items() { return w.components.server.items; }
    std::map<std::string, Variant>& plc() { return w.components.plcVars; }
    int WritesToPlc() const {
        int n = 0;
        for (const auto& line : w.journal) n += line == "plc WriteVariable \"" + kDatenToPlc + "\"";
        return n;
    }
    void TickUntilDataExchange() {
        for (int i = 0; i < 10 && !(c->kommZustand.Schritt == 30 && WritesToPlc() > 0); ++i)
            c->Timer_Timer();
        ASSERT_EQ(c->kommZustand.Schritt, 30);
    }
    bool Notify() {
        auto access = w.components.lastAccess.lock();
        return access && access->notify(kItemToPlc);
    }

    World w;
    std::unique_ptr<Ravonel> c;
};

// A record whose write to the PLC failed reaches the PLC at the next data step, with no
// further notification, and is written only once it has.
TEST(TransferCycle, FailedWriteIsRepeatedAtTheNextDataStep) {
    const struct {
        const char* name;
        bool atNotify;  // the failed write is the notified one, else the copy of all entries
        int failures;
    } cases[] = {
        {"at a notification", true, 1},
        {"at a notification, twice", true, 2},
        {"at the copy of all entries", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connected t;
        if (!c.atNotify) t.w.faults.fail("plc.write:" + kDatenToPlc, 1, c.failures);
        t.TickUntilDataExchange();
        if (c.atNotify) {
            t.items()[kItemToPlc] = Record(VarType::I2, 39, {0, 2, 21});
            t.w.faults.fail("plc.write:" + kDatenToPlc, 1, c.failures);
            ASSERT_TRUE(t.Notify());
        }
        EXPECT_NE(t.plc()[kDatenToPlc], t.items()[kItemToPlc]);
        const int before = t.WritesToPlc();
        for (int n = 1; n <= c.failures; ++n) {
            SCOPED_TRACE("data step " + std::to_string(n));
            t.c->Timer_Timer();
            EXPECT_EQ(t.WritesToPlc(), before + n);
        }
        EXPECT_EQ(t.plc()[kDatenToPlc], t.items()[kItemToPlc]);
        EXPECT_EQ(t.w.components.reports.size(), static_cast<std::size_t>(c.failures));
        // Written once, it is not written again.
        t.c->Timer_Timer();
        t.c->Timer_Timer();
        EXPECT_EQ(t.WritesToPlc(), before + c.failures);
        EXPECT_EQ(t.c->kommZustand.Schritt, 30);
        EXPECT_EQ(t.c->kommZustand.Anzeige, 1);
    }
}

// A transfer error, wherever it happens, sends the step machine to its test wait; after it
// the data step copies all entries again.
TEST(TransferCycle, TransferErrorSendsTheStepMachineToItsTestWait) {
    const struct {
        const char* name;
        std::function<void(Connected&)> fault;  // makes the next transfer fail
        bool atNotify;
    } cases[] = {
        {"record read at a notification",
         [](Connected& t) { t.w.faults.fail("server.read:" + kItemToPlc); }, true},
        {"record read at a pending retry",
         [](Connected& t) {
             t.w.faults.fail("plc.write:" + kDatenToPlc);
             ASSERT_TRUE(t.Notify());
             t.w.faults.fail("server.read:" + kItemToPlc);
         },
         false},
        {"server write of the PLC's record",
         [](Connected& t) {
             t.plc()[kAuftragFromPlc] = Variant::I2(1);
             t.w.faults.fail("server.write:" + kItemFromPlc);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connected t;
        t.TickUntilDataExchange();
        c.fault(t);
        if (c.atNotify)
            ASSERT_TRUE(t.Notify());
        else
            t.c->Timer_Timer();
        EXPECT_EQ(t.c->kommZustand.Anzeige, 5);
        EXPECT_EQ(t.c->kommZustand.Schritt, 40);
        EXPECT_EQ(t.c->kommZustand.Zaehler, 0);
        EXPECT_EQ(t.c->kommZustand.FehlerNummer, 5);
        // The test wait of TimerTestConnection ticks (10), then the copy of all entries.
        for (int n = 0; n < 10; ++n) t.c->Timer_Timer();
        EXPECT_EQ(t.c->kommZustand.Schritt, 30);
        EXPECT_EQ(t.c->kommZustand.AllesSenden, kTrue);
        t.c->Timer_Timer();
        EXPECT_EQ(t.c->kommZustand.Anzeige, 1);
        EXPECT_EQ(t.plc()[kDatenToPlc], t.items()[kItemToPlc]);
    }
}

}  // namespace
}  // namespace ravonel::test
