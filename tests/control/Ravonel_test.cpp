// The control shell: the names and settings Init builds, its start-up lines, the public
// members and the end of the control.
#include <algorithm>

#include "control/ControlFixture.h"
#include "diagnostics/MGlobal.h"
#include "records/Names.h"

namespace ravonel::test {
namespace {

using Lines = std::vector<std::string>;

// Designation and number go into the names as plain text: "M1" and 2 give the key "M1_Ravonel_2"
// and the log "Ravonel-M1_2.log". A negative number keeps its sign, and an empty designation
// leaves its separators standing, as in "_Ravonel_2".
TEST(Control, InitBuildsEveryNameFromDesignationAndNumber) {
    struct Case {
        std::string bezeichnung;
        std::int16_t nummer;
        std::string schluessel, titel, logfile, heading;
    };
    const Case cases[] = {
        {"M1", 2, "M1_Ravonel_2", "Omniquay - Ravonel 2", "/panel/Ravonel-M1_2.log",
         "M1_Ravonel_2 - 1033|@Ravonel.M1.Part2.0"},
        {"M1", -3, "M1_Ravonel_-3", "Omniquay - Ravonel -3", "/panel/Ravonel-M1_-3.log",
         "M1_Ravonel_-3 - 1033|@Ravonel.M1.Part-3.0"},
        {"", 2, "_Ravonel_2", "Omniquay - Ravonel 2", "/panel/Ravonel-_2.log",
         "_Ravonel_2 - 1033|@Ravonel..Part2.0"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.schluessel);
        Rig r;
        World& w = r.w;
        Ravonel& c = *r.c;
        std::int16_t nummer = t.nummer;
        // Differs from the 1 that the rig's own init passes, so the check of AktuelleMaschine
        // below proves that the value given here arrived.
        std::int16_t maschine = 7;
        std::string bezeichnung = t.bezeichnung;
        // Called directly and not through the rig, because the machine number and the last
        // argument differ from what the rig passes.
        c.Init(nummer, maschine, bezeichnung, false);

        const KommZustand& k = c.kommZustand;
        EXPECT_EQ(k.InstanzSchluessel, t.schluessel);
        EXPECT_EQ(k.AnzahlEintraege, 1);
        // The single entry is at index 1, matching AnzahlEintraege, and not at index 0.
        const DatenEintrag& e = c.Eintraege[1];
        EXPECT_EQ(e.Name, "Data");
        EXPECT_EQ(e.Dimension, 39);
        // The scheme itself is checked against literal names in the naming test.
        const names::ControlNames n = names::NamesOf(t.bezeichnung, t.nummer);
        EXPECT_EQ(e.ItemFromPlc, n.ItemFromPlc);
        EXPECT_EQ(e.ItemToPlc, n.ItemToPlc);
        EXPECT_EQ(e.VarDatenToPlc, n.VarDatenToPlc);
        EXPECT_EQ(e.VarAuftragToPlc, n.VarAuftragToPlc);
        EXPECT_EQ(e.VarDatenFromPlc, n.VarDatenFromPlc);
        EXPECT_EQ(e.VarAuftragFromPlc, n.VarAuftragFromPlc);
        EXPECT_EQ(k.ZustandVariable, n.ZustandVariable);
        EXPECT_EQ(k.LogfileName, t.logfile);
        EXPECT_EQ(MGlobal().FehlerTitel, t.titel);
        // Flags of this kind hold -1 when set and 0 when not; Verbunden and Beendet in the tests
        // below follow the same rule.
        EXPECT_EQ(MGlobal().InitErfolgt, -1);
        EXPECT_EQ(MGlobal().Kennwert, 33023);
        EXPECT_EQ(c.Aktuell.Nummer, t.nummer);
        EXPECT_EQ(c.Aktuell.AktuelleMaschine, 7);
        EXPECT_EQ(c.Aktuell.MaschinenBezeichnung, t.bezeichnung);
        EXPECT_EQ(c.Aktuell.Initialisiert, -1);
        EXPECT_EQ(w.heading.shown, t.heading);
        // The first tick ran: the start countdown with the timer running.
        EXPECT_EQ(k.Schritt, 10);
        // The next tick brings this to 0 and the one after makes the first connection attempt,
        // which is why startAndConnect ticks twice after Init.
        EXPECT_EQ(k.Zaehler, 1);
        EXPECT_TRUE(w.timer.on);
        // The control keeps plain addresses of the world's surface objects. The rig declares the
        // world before the control, so the control is destroyed first and the addresses stay valid
        // for its whole life.
        EXPECT_EQ(k.ShapeKomm, &w.shape);
        EXPECT_EQ(k.KommText, &w.komm);
        EXPECT_EQ(k.FehlerText, &w.fehler);
        EXPECT_EQ(k.CommandLogFile, &w.logfile);
        EXPECT_TRUE(w.components.reports.empty());
    }
}

// Each case gives the INI text and the settings expected from it. A setting that is absent or out
// of range takes its default without any message box or report.
TEST(Control, InitSettingsFromTheIniFileWithTheirDefaults) {
    struct Case {
        const char* name;
        const char* ini;  // nullptr: no INI file
        std::string path;
        std::int32_t size;
        std::int16_t level;
        std::int16_t neu, test, timeout;
    };
    // What counts as out of range differs by key. Size 0 falls back to 100 and level -2 to 0,
    // while both connection timers accept 0. Timeout -1 becomes 3, but timeout 0 is kept. 40000
    // does not fit a 16-bit field, so TimerNewConnection gets 300. Section and key names match in
    // any case, blanks around the equals sign are dropped, and keys under [Other] are not used.
    const Case cases[] = {
        {"no file", nullptr, "/panel", 100, 0, 300, 10, 3},
        {"zero and negative",
         "[General]\nLogfileSize=0\nLogfileLevel=-2\nTimerNewConnection=0\n"
         "TimerTestConnection=0\nTimerTimeOut=-1\n",
         "/panel", 100, 0, 0, 0, 3},
        {"values taken",
         "; panel settings\n[general]\nlogfilepath = /var/log/rav\nLogfileSize=5\n"
         "LogfileLevel=5\nTimerNewConnection=40000\nTimerTestConnection=7\nTimerTimeOut=0\n",
         "/var/log/rav", 5, 5, 300, 7, 0},
        {"other section only", "[Other]\nLogfileSize=9\nTimerTimeOut=8\n", "/panel", 100, 0, 300,
         10, 3},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Rig r;
        World& w = r.w;
        if (t.ini) w.system.files[kIni] = t.ini;
        Ravonel& c = *r.c;
        r.init();
        const KommZustand& k = c.kommZustand;
        EXPECT_EQ(k.LogfilePath, t.path);
        // The file name is derived from the path setting, so a new folder must show up in both
        // fields.
        EXPECT_EQ(k.LogfileName, t.path + "/Ravonel-M1_2.log");
        EXPECT_EQ(k.LogfileSize, t.size);
        EXPECT_EQ(k.LogfileLevel, t.level);
        // The caption shows the level in use and not the INI text: for -2 it reads "0".
        EXPECT_EQ(w.level.shownCaption(), std::to_string(t.level));
        EXPECT_EQ(k.TimerNewConnection, t.neu);
        EXPECT_EQ(k.TimerTestConnection, t.test);
        EXPECT_EQ(k.TimerTimeOut, t.timeout);
        EXPECT_TRUE(w.system.messageBoxes.empty());
        EXPECT_TRUE(w.components.reports.empty());
    }
}

TEST_F(ControlTest, InitLogsItsStartLinesOncePerInit) {
    init();
    // Between the two empty lines stand the marker, the instance key, then the entry's name,
    // dimension, two items and four variables. The order matters, as the list is compared line by
    // line.
    const Lines start = {"",
                         "######################## START #########################",
                         "M1_Ravonel_2",
                         "Data",
                         "39",
                         "M1_Ravonel_2\\Data_FromPlc",
                         "M1_Ravonel_2\\Data_ToPlc",
                         "Ch1.M1_T_ravonel<.mM1_rv_datazs>",
                         "Ch1.M1_T_ravonel<.mM1_rv_datazsauf>",
                         "Ch1.M1_T_ravonel<.mM1_rv_datavs>",
                         "Ch1.M1_T_ravonel<.mM1_rv_datavsauf>",
                         ""};
    Lines expected;
    // logTexts returns whole lines, so kind, date and time are put in front here. The clock double
    // gives the same time for every line.
    for (const auto& text : start) expected.push_back("T; 05:01:2026; 08:00:00; " + text);
    EXPECT_EQ(logTexts(), expected);

    // A further Init logs again, into the log of its new name.
    init("M2", 3);
    // The first log must be untouched by the second Init, whose lines go to a file of their own.
    EXPECT_EQ(logTexts(), expected);
    const Lines again = logTexts("/panel/Ravonel-M2_3.log");
    // Stops the test before the index below could run past a shorter log.
    ASSERT_EQ(again.size(), expected.size());
    EXPECT_EQ(again[2], "T; 05:01:2026; 08:00:00; M2_Ravonel_3");
}

// Three separate steps of Init are made to fail. Each must make its own report, and the steps
// after it must still run, up to the running timer.
TEST_F(ControlTest, InitReportsEachFailingItemAndGoesOn) {
    w.faults.fail("level.caption");
    w.faults.fail("lang.Language");
    w.faults.fail("frame.height");
    init();
    // The trailing blank belongs to the reported name; without it the comparison fails.
    EXPECT_EQ(reportedProcedures(),
              (Lines{"Ravonel.InitLet ", "Ravonel.InitLet ", "Ravonel.InitLet "}));
    // The caption is still the one from before Init, and the height below is still 0: a failed
    // step leaves the earlier value in place.
    EXPECT_EQ(w.level.shownCaption(), "Command2");
    EXPECT_EQ(c->AbsoluteHoehe(), 0);
    // Without the selector's language the heading waits for the next language change.
    EXPECT_EQ(w.heading.shown, "");
    // The names, the countdown and the timer show that Init went through to its end despite the
    // failures.
    EXPECT_EQ(c->kommZustand.ZustandVariable, kZustandVar);
    EXPECT_EQ(c->kommZustand.Zaehler, 1);
    EXPECT_TRUE(w.timer.on);
}

// One control is initialised again for each case, so a height that was measured only once would
// fail from the second case on.
TEST_F(ControlTest, AbsoluteHoeheIsTheHeightOfTheLastInit) {
    EXPECT_EQ(c->AbsoluteHoehe(), 0);
    struct Case {
        float height;
        std::int32_t expected;
    };
    // Halves round to the even neighbour: 1140.5 gives 1140 but 1141.5 gives 1142, and 0.5 gives
    // 0. Rounding halves up would fail the first and the last case.
    const Case cases[] = {{1140.5f, 1140}, {1141.5f, 1142}, {1139.4f, 1139}, {0.5f, 0}};
    for (const Case& t : cases) {
        SCOPED_TRACE(t.height);
        w.frame.h = t.height;
        init();
        w.frame.h = 5000.0f;  // a resize after Init is not measured
        EXPECT_EQ(c->AbsoluteHoehe(), t.expected);
    }
}

TEST_F(ControlTest, StartAndRefreshChangeNothing) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "before Init" : "after Init");
        if (round == 1) init();
        const std::size_t journal = w.journal.size();
        // A copy, not a reference: it has to keep the old values while the calls below run on the
        // live record.
        const KommZustand before = c->kommZustand;
        const bool timer = w.timer.on;
        bool value = true;
        c->Start(true);
        c->Start(false);
        c->Refresh(value);
        EXPECT_EQ(w.journal.size(), journal);
        EXPECT_EQ(w.timer.on, timer);
        EXPECT_EQ(c->kommZustand.Schritt, before.Schritt);
        EXPECT_EQ(c->kommZustand.Zaehler, before.Zaehler);
        EXPECT_EQ(c->kommZustand.KommZeile, before.KommZeile);
        EXPECT_FALSE(c->busy());
    }
}

// Follows the control through its whole end: Terminate while connected, a late tick, a late reset
// click and at last the destruction.
TEST_F(ControlTest, TerminateWhileConnectedTearsDownAndStopsTheCycle) {
    startAndConnect();
    ASSERT_EQ(c->kommZustand.Verbunden, -1);
    // Set to 1 so that the 0 found after Terminate can only come from its own write.
    w.components.plcVars[kZustandVar] = Variant::I2(1);
    const std::string komm = w.komm.shown;
    const std::int32_t fill = w.shape.fill;
    // Marks the end of the start-up entries, so that only what Terminate causes is compared.
    const std::size_t mark = w.journal.size();
    bool value = true;
    c->Terminate(value);

    // The order is part of the check: the state is written first, then the item is unregistered,
    // and only then are the three server objects released.
    EXPECT_EQ(journalFrom(mark, {"server", "plc WriteVariable"}),
              (Lines{"plc WriteVariable \"" + std::string(kZustandVar) + "\"",
                     "server UnregisterItem \"" + std::string(kItemToPlc) + "\"",
                     "server release first", "server release access", "server release status"}));
    EXPECT_EQ(w.components.plcVars[kZustandVar], Variant::I2(0));
    EXPECT_TRUE(w.components.server.registered.empty());
    EXPECT_EQ(c->kommZustand.Beendet, -1);
    EXPECT_EQ(c->kommZustand.Verbunden, 0);
    EXPECT_EQ(c->kommZustand.ServerObjekt, nullptr);
    EXPECT_EQ(c->kommZustand.StatusObjekt, nullptr);
    EXPECT_EQ(c->QVR_ObjDataAccess, nullptr);
    EXPECT_FALSE(w.timer.on);
    // No tick follows: the lines and the indicator keep their last appearance.
    EXPECT_EQ(w.komm.shown, komm);
    EXPECT_EQ(w.shape.fill, fill);
    EXPECT_TRUE(w.components.reports.empty());

    // A tick that still arrives runs to its end but leaves the timer off; so does the tick
    // of a reset clicked while its button is still enabled.
    c->Timer_Timer();
    EXPECT_FALSE(w.timer.on);
    // The click below stands for one an operator could still make, which needs the button to be
    // enabled at this point.
    ASSERT_TRUE(w.reset.isEnabled());
    c->CommandReset_Click();
    // The reset goes as far as setting the countdown back to 1 and showing its line, but with the
    // control ended nothing switches the timer on again.
    EXPECT_EQ(c->kommZustand.Zaehler, 1);
    EXPECT_EQ(w.komm.shown, "1033|@Omniquay.System.11 : 00:01");
    EXPECT_FALSE(w.timer.on);

    // The destruction ends the control a second time: state 0 again, nothing released twice.
    const std::size_t end = w.journal.size();
    // This is the smart pointer's reset, which destroys the control; it has nothing to do with the
    // panel's reset button.
    c.reset();
    EXPECT_EQ(journalFrom(end, {"server", "plc WriteVariable"}),
              (Lines{"plc WriteVariable \"" + std::string(kZustandVar) + "\""}));
}

// An ended control stays ended. A second Init still builds the names and logs its start lines,
// here into the same file because the name is the same, but it neither clears Beendet nor starts
// the timer.
TEST_F(ControlTest, TerminateThenInitStartsNothing) {
    init();
    bool value = false;
    c->Terminate(value);
    ticks(1);
    init("M1", 2);
    const Lines log = logTexts();
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "T; 05:01:2026; 08:00:00; ######################## START "
                         "#########################"),
              2);
    EXPECT_EQ(c->kommZustand.Schritt, 10);
    // After a normal Init this is 1. Here the tick after Terminate has run the countdown down and
    // the second Init does not raise it again.
    EXPECT_EQ(c->kommZustand.Zaehler, 0);
    EXPECT_EQ(c->kommZustand.Beendet, -1);
    EXPECT_FALSE(w.timer.on);
    EXPECT_EQ(c->kommZustand.InstanzSchluessel, "M1_Ravonel_2");
}

// The end of the control when the state code cannot be written: through Terminate the
// failure ends it there; at the destruction it is reported and the tear-down still runs.
TEST(Control, FailingStateWriteAtTheEnd) {
    // destroy chooses between destroying the control and calling Terminate. server holds the
    // journal lines expected from that step alone, and reports the procedures that must report a
    // failure.
    struct Case {
        const char* name;
        bool destroy;
        const char* alsoFailing;
        Lines server;
        Lines reports;
    };
    const Lines teardown = {"server UnregisterItem \"" + std::string(kItemToPlc) + "\"",
                            "server release first", "server release access",
                            "server release status"};
    // At the destruction a failing unregister changes nothing visible: the releases still follow
    // and the only report is the one for the state write. Through Terminate no server line appears
    // at all.
    const Case cases[] = {
        {"destruction", true, nullptr, teardown, {"Ravonel.Control_Terminate"}},
        {"destruction, unregister failing too",
         true,
         "server.unregister",
         teardown,
         {"Ravonel.Control_Terminate"}},
        {"Terminate", false, nullptr, {}, {"Ravonel.Terminate"}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Rig r;
        World& w = r.w;
        // A reference to the owning pointer and not to the control, because some cases destroy the
        // control through it.
        std::unique_ptr<Ravonel>& c = r.c;
        r.init();
        c->Timer_Timer();
        c->Timer_Timer();
        ASSERT_EQ(c->kommZustand.Verbunden, -1);
        // Armed only once the connection stands, so the start runs undisturbed and the fault is
        // left for the write at the end.
        w.faults.fail("plc.write");
        if (t.alsoFailing) w.faults.fail(t.alsoFailing);
        const std::size_t reports = w.components.reports.size();
        const std::size_t mark = w.journal.size();
        if (t.destroy) {
            c.reset();
        } else {
            bool value = true;
            c->Terminate(value);
            // The control counts as ended and its timer is off even though the write failed, but
            // the connection is still up. That leaves the tear-down to the destruction.
            EXPECT_EQ(c->kommZustand.Beendet, -1);
            EXPECT_EQ(c->kommZustand.Verbunden, -1);
            EXPECT_FALSE(w.timer.on);
        }
        EXPECT_EQ(r.journalFrom(mark, {"server"}), t.server);
        ASSERT_EQ(w.components.reports.size(), reports + t.reports.size());
        for (std::size_t i = 0; i < t.reports.size(); ++i) {
            // Hides the rig's r inside this loop only; after it r is the rig again.
            const Report& r = w.components.reports[reports + i];
            EXPECT_EQ(r.number, kFakeError);
            EXPECT_EQ(r.text.substr(r.text.rfind("###") + 3), t.reports[i]);
        }
        if (!t.destroy) {
            // The destruction that follows writes again and now tears the connection down.
            const std::size_t end = w.journal.size();
            c.reset();
            EXPECT_EQ(r.journalFrom(end, {"server"}), teardown);
        }
    }
}

TEST_F(ControlTest, NotificationsReachTheControlOnlyFromItsCurrentObject) {
    startAndConnect();
    // The world hands out only a weak reference. Holding a shared one here keeps the object alive
    // after the control lets go of it, so it can still be asked to notify.
    std::shared_ptr<FakeDataAccess> first = w.components.lastAccess.lock();
    ASSERT_TRUE(first);
    std::size_t mark = w.journal.size();
    // The result tells whether a route to the control exists, and the item read in the journal
    // shows that the control acted on it.
    EXPECT_TRUE(first->notify(kItemToPlc));
    EXPECT_FALSE(journalFrom(mark, {"server ReadItem"}).empty());

    // Released by the reset: the object held elsewhere no longer reaches the control.
    c->CommandReset_Click();
    mark = w.journal.size();
    EXPECT_FALSE(first->notify(kItemToPlc));
    EXPECT_TRUE(journalFrom(mark, {"server ReadItem"}).empty());

    // An object kept after a failed attempt loses its route when the control goes.
    w.faults.fail("server.connect");
    ticks(2);
    ASSERT_EQ(c->kommZustand.Verbunden, 0);
    std::shared_ptr<FakeDataAccess> kept = w.components.lastAccess.lock();
    ASSERT_TRUE(kept);
    // Makes sure the control itself still holds the object after the failure; otherwise the last
    // check would not show that the destruction cut the route.
    ASSERT_EQ(c->QVR_ObjDataAccess, kept);
    c.reset();
    EXPECT_FALSE(kept->notify(kItemToPlc));
}

TEST_F(ControlTest, BusyWhileAnEntryPointYields) {
    init();
    std::vector<bool> seen;
    // busy can only be seen as true from inside a running call, so the question is put during a
    // yield and the answer kept for later.
    atYield(1, [&] { seen.push_back(c->busy()); });
    c->Timer_Timer();
    // An action runs for one yield only, so it is armed anew for the second entry point.
    atYield(1, [&] { seen.push_back(c->busy()); });
    c->CommandLogFile_Click();
    // Two answers also prove that both calls yielded; a call without a yield would leave the list
    // short.
    EXPECT_EQ(seen, (std::vector<bool>{true, true}));
    EXPECT_FALSE(c->busy());
}

}  // namespace
}  // namespace ravonel::test
