// The step machine of the control: the start countdown, the connection attempts and
// their failures, the test wait, the counter's overflow and the operator's reset.
#include <cstdio>
#include <functional>

#include "control/ControlFixture.h"

namespace ravonel::test {
namespace {

using Lines = std::vector<std::string>;

constexpr std::int32_t kBlack = 0x000000;
constexpr std::int32_t kGreen = 0x008000;
constexpr std::int32_t kYellow = 0x00FFFF;
constexpr std::int32_t kRed = 0x0000C0;

const std::string kStart = "1033|@Omniquay.System.11";
const std::string kNeu = "1033|@Omniquay.System.12";
const std::string kTest = "1033|@Omniquay.System.13 : ";
const std::string kDaten = "1033|@Omniquay.System.14";
const std::string kKeineVerbindung = "08:00:00 #4: 1033|@Omniquay.Status.4";

std::string Countdown(int sekunden) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", sekunden / 60, sekunden % 60);
    return text;
}

TEST_F(ControlTest, StartCountdownThenStartAndFirstAttemptInTheThirdTick) {
    init();
    EXPECT_EQ(w.komm.shown, kStart + " : 00:01");
    EXPECT_FALSE(w.reset.isEnabled());
    EXPECT_TRUE(w.timer.on);
    ticks(1);
    EXPECT_EQ(w.komm.shown, kStart + " : 00:00");
    EXPECT_EQ(w.shape.fill, kBlack);
    EXPECT_FALSE(w.reset.isEnabled());

    const std::size_t mark = w.journal.size();
    ticks(1);
    EXPECT_TRUE(w.reset.isEnabled());
    EXPECT_EQ(logTexts().back(), "S; 05:01:2026; 08:00:00; Ravonel.SchrittStart");
    EXPECT_EQ(journalFrom(mark, {"server"}),
              (Lines{"server create first", "server create status", "server Start",
                     "server create access", "server Connect",
                     "server RegisterItem \"" + std::string(kItemToPlc) + "\""}));
    const KommZustand& k = c->kommZustand;
    EXPECT_EQ(k.Verbunden, -1);
    EXPECT_EQ(k.Schritt, 30);
    EXPECT_EQ(k.Zaehler, 0);
    EXPECT_EQ(k.AllesSenden, -1);
    EXPECT_EQ(w.komm.shown, kDaten);
    EXPECT_EQ(w.shape.fill, kGreen);
    EXPECT_TRUE(w.timer.on);

    // The data step runs from the next tick on, the full copy once.
    ticks(1);
    EXPECT_EQ(w.faults.calls("server.status"), 1);
    EXPECT_EQ(k.AllesSenden, 0);
    EXPECT_TRUE(w.components.reports.empty());
}

TEST(Control, ConnectionRetriesEveryTimerNewConnectionTicks) {
    struct Case {
        const char* ini;    // nullptr: the default of 300
        Lines lines;        // the communication line in the ticks after the failed attempt
        int attempts;       // attempts made by then
        std::int32_t fill;  // the indicator after the last tick
    };
    const Case cases[] = {
        {nullptr, {kNeu + " : 04:59", kNeu + " : 04:58"}, 1, kYellow},
        {"[General]\nTimerNewConnection=3\n",
         {kNeu + " : 00:02", kNeu + " : 00:01", kNeu},
         2,
         kRed},
        {"[General]\nTimerNewConnection=0\n", {kNeu, kNeu, kNeu}, 4, kRed},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.ini ? t.ini : "default");
        Rig r;
        World& w = r.w;
        if (t.ini) w.system.files[kIni] = t.ini;
        Ravonel& c = *r.c;
        std::int16_t nummer = 2, maschine = 1;
        std::string bezeichnung = "M1";
        w.faults.failAlways("create.first");
        c.Init(nummer, maschine, bezeichnung, true);
        c.Timer_Timer();
        c.Timer_Timer();
        // The failed attempt: display state 3 for the rest of its tick, error line 4.
        EXPECT_EQ(w.shape.fill, kRed);
        EXPECT_EQ(w.fehler.shown, kKeineVerbindung);
        EXPECT_EQ(c.kommZustand.Schritt, 20);
        EXPECT_EQ(c.kommZustand.Zaehler, 0);
        Lines shown;
        for (std::size_t i = 0; i < t.lines.size(); ++i) {
            c.Timer_Timer();
            shown.push_back(w.komm.shown);
            EXPECT_EQ(w.fehler.shown, kKeineVerbindung);
        }
        EXPECT_EQ(shown, t.lines);
        EXPECT_EQ(w.shape.fill, t.fill);
        EXPECT_EQ(w.faults.calls("create.first"), t.attempts);
        EXPECT_TRUE(w.components.reports.empty());
    }
}

TEST(Control, FailedDataStepWaitsTimerTestConnectionTicks) {
    for (int wait : {0, 2, 10}) {
        SCOPED_TRACE(wait);
        Rig r;
        World& w = r.w;
        w.system.files[kIni] = "[General]\nTimerTestConnection=" + std::to_string(wait) + "\n";
        Ravonel& c = *r.c;
        r.init();
        c.Timer_Timer();
        c.Timer_Timer();
        ASSERT_EQ(c.kommZustand.Schritt, 30);
        w.components.server.status = Variant::I2(2);

        // From the failing tick on: the countdown from the full wait down to 1, the line
        // of the data exchange, then the next data step.
        Lines expected;
        std::vector<int> queries;
        for (int left = wait; left >= 1; --left) {
            expected.push_back(kTest + Countdown(left));
            queries.push_back(1);
        }
        expected.push_back(kDaten);
        queries.push_back(1);
        expected.push_back(wait == 0 ? kDaten : kTest + Countdown(wait));
        queries.push_back(2);

        Lines shown;
        std::vector<int> made;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            c.Timer_Timer();
            shown.push_back(w.komm.shown);
            made.push_back(w.faults.calls("server.status"));
        }
        EXPECT_EQ(shown, expected);
        EXPECT_EQ(made, queries);
        EXPECT_EQ(c.kommZustand.Schritt, wait == 0 ? 30 : 40);
        EXPECT_EQ(c.kommZustand.Verbunden, -1);
        EXPECT_EQ(w.faults.calls("create.first"), 1);
    }
}

TEST_F(ControlTest, UnknownStepLeavesTheLinesWhileTheCounterClimbsToItsOverflow) {
    init();
    ticks(1);
    c->kommZustand.Schritt = 99;
    c->kommZustand.Zaehler = 32765;
    const std::string komm = w.komm.shown;
    const std::size_t mark = w.journal.size();
    ticks(2);
    EXPECT_EQ(c->kommZustand.Zaehler, 32767);
    EXPECT_TRUE(w.components.reports.empty());
    ticks(1);
    ASSERT_EQ(w.components.reports.size(), 1u);
    EXPECT_EQ(w.components.reports[0].number, 6);
    EXPECT_EQ(reportedProcedures(), Lines{"Ravonel.Timer_Timer"});
    EXPECT_EQ(c->kommZustand.Zaehler, 32767);
    EXPECT_EQ(c->kommZustand.Schritt, 99);
    EXPECT_EQ(w.komm.shown, komm);
    // The state evaluation and the display ran on every tick, and the timer goes on.
    EXPECT_EQ(journalFrom(mark, {"plc ReadVariable"}).size(), 3u);
    EXPECT_EQ(journalFrom(mark, {"yield"}).size(), 3u);
    EXPECT_TRUE(w.timer.on);
}

// Every operation of an attempt failing in turn: no report, the later operations skipped,
// the objects made so far held, a turn for the host after each operation and after the
// failure, and the error line from the tick.
TEST(Control, ConnectionAttemptFailingAtEachOperation) {
    const std::string F = "server create first", S = "server create status", St = "server Start",
                      A = "server create access", C = "server Connect",
                      R = "server RegisterItem \"" + std::string(kItemToPlc) + "\"", Y = "yield";
    struct Case {
        const char* fault;  // nullptr: the attempt succeeds
        Lines journal;      // server operations and yields from the attempt to the tick's end
        bool first, status, access;
    };
    const Case cases[] = {
        {nullptr, {F, Y, S, Y, St, Y, A, Y, C, Y, R, Y, Y}, true, true, true},
        {"create.first", {F, Y, Y, Y}, false, false, false},
        {"create.status", {F, Y, S, Y, Y, Y, Y}, true, false, false},
        {"server.start", {F, Y, S, Y, St, Y, Y, Y}, true, true, false},
        {"create.access", {F, Y, S, Y, St, Y, A, Y, Y, Y, Y}, true, true, false},
        {"server.connect", {F, Y, S, Y, St, Y, A, Y, C, Y, Y, Y}, true, true, true},
        {"server.register", {F, Y, S, Y, St, Y, A, Y, C, Y, R, Y, Y, Y}, true, true, true},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.fault ? t.fault : "none");
        Rig r;
        World& w = r.w;
        Ravonel& c = *r.c;
        r.init();
        c.Timer_Timer();
        if (t.fault) w.faults.fail(t.fault);
        std::size_t mark = w.journal.size();
        c.Timer_Timer();
        while (mark < w.journal.size() && w.journal[mark] != F) ++mark;
        Lines seen;
        for (const auto& line : r.journalFrom(mark, {"server", "yield"})) seen.push_back(line);
        EXPECT_EQ(seen, t.journal);

        const KommZustand& k = c.kommZustand;
        EXPECT_EQ(k.ServerObjekt != nullptr, t.first);
        EXPECT_EQ(k.StatusObjekt != nullptr, t.status);
        EXPECT_EQ(c.QVR_ObjDataAccess != nullptr, t.access);
        EXPECT_TRUE(w.components.reports.empty());
        if (t.fault) {
            EXPECT_EQ(k.Verbunden, 0);
            EXPECT_EQ(k.Anzeige, 3);
            EXPECT_EQ(k.Schritt, 20);
            EXPECT_EQ(k.Zaehler, 0);
            EXPECT_TRUE(w.components.server.registered.empty());
            EXPECT_EQ(w.fehler.shown, kKeineVerbindung);
            EXPECT_EQ(w.shape.fill, kRed);
        } else {
            EXPECT_EQ(k.Verbunden, -1);
            EXPECT_EQ(k.Anzeige, 1);
            EXPECT_EQ(k.Schritt, 30);
            EXPECT_EQ(w.components.server.registered.count(kItemToPlc), 1u);
            EXPECT_EQ(w.fehler.shown, "");
        }
    }
}

TEST(Control, ResetAfterSuccessAndAfterFailure) {
    struct Case {
        const char* name;
        const char* fault;
        Lines server;  // what the reset does on the server
        bool keepsObjects;
    };
    const Case cases[] = {
        {"connected",
         nullptr,
         {"server UnregisterItem \"" + std::string(kItemToPlc) + "\"", "server release first",
          "server release access", "server release status"},
         false},
        {"after a failed attempt", "create.status", {}, true},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Rig r;
        World& w = r.w;
        Ravonel& c = *r.c;
        r.init();
        c.Timer_Timer();
        if (t.fault) w.faults.fail(t.fault);
        c.Timer_Timer();
        ASSERT_TRUE(w.reset.isEnabled());
        w.logfile.back = 255;
        const std::size_t mark = w.journal.size();
        c.CommandReset_Click();

        Lines seen;
        for (std::size_t i = mark; i < w.journal.size(); ++i)
            if (w.journal[i].rfind("server", 0) == 0) seen.push_back(w.journal[i]);
        EXPECT_EQ(seen, t.server);
        const KommZustand& k = c.kommZustand;
        EXPECT_EQ(k.ServerObjekt != nullptr, t.keepsObjects);
        EXPECT_EQ(k.Verbunden, 0);
        EXPECT_EQ(k.Anzeige, 0);
        EXPECT_EQ(k.ServerStatus, 0);
        EXPECT_EQ(k.AllesSenden, 0);
        // The start countdown begins again at once, with the timer running.
        EXPECT_EQ(k.Schritt, 10);
        EXPECT_EQ(k.Zaehler, 1);
        EXPECT_EQ(w.komm.shown, kStart + " : 00:01");
        EXPECT_TRUE(w.timer.on);
        EXPECT_FALSE(w.reset.isEnabled());
        EXPECT_EQ(w.logfile.back, 0xC0C0C0);
        EXPECT_EQ(r.logTexts().back(), "S; 05:01:2026; 08:00:00; Reset");
        EXPECT_TRUE(w.components.reports.empty());
        // The error line of a failed attempt stays across the reset.
        EXPECT_EQ(w.fehler.shown, t.fault ? kKeineVerbindung : "");
    }
}

// A reset or the end of the control delivered while an attempt yields to the host: the
// attempt uses nothing the event released and makes no further operation.
TEST(Control, EventsDuringAnAttemptYield) {
    for (bool terminate : {false, true}) {
        SCOPED_TRACE(terminate ? "Terminate" : "reset");
        Rig r;
        World& w = r.w;
        Ravonel& c = *r.c;
        r.init();
        c.Timer_Timer();
        // The fifth yield of the tick, after the start pass and three operations of the
        // attempt, follows the creation of the data access object.
        w.host.onYield = Rig::AtYield{5,
                                      [&] {
                                          if (terminate) {
                                              bool value = true;
                                              c.Terminate(value);
                                          } else {
                                              c.CommandReset_Click();
                                          }
                                      },
                                      &w.host};
        c.Timer_Timer();
        if (terminate) {
            // The end takes effect at once: the attempt finds Verbunden false and stops.
            EXPECT_EQ(w.lines("server Connect").size(), 0u);
            EXPECT_EQ(w.lines("server RegisterItem").size(), 0u);
        } else {
            // A reset waits for the tick to end: the attempt completes, then the reset
            // tears the connection down and restarts the step machine at step 10.
            EXPECT_EQ(w.lines("server Connect").size(), 1u);
            EXPECT_EQ(w.lines("server RegisterItem").size(), 1u);
            EXPECT_EQ(w.lines("server UnregisterItem").size(), 1u);
            EXPECT_EQ(c.kommZustand.Schritt, 10);
            EXPECT_EQ(c.kommZustand.Zaehler, 1);
        }
        EXPECT_EQ(w.lines("server release access").size(), 1u);
        EXPECT_EQ(c.kommZustand.ServerObjekt, nullptr);
        EXPECT_EQ(c.kommZustand.StatusObjekt, nullptr);
        EXPECT_EQ(c.QVR_ObjDataAccess, nullptr);
        EXPECT_EQ(c.kommZustand.Verbunden, 0);
        EXPECT_EQ(w.timer.on, !terminate);
        EXPECT_TRUE(w.components.reports.empty());
        EXPECT_FALSE(c.busy());
    }
}

// Ticks whose yields the end of the control is delivered at, each from the state the
// tick starts in.
struct TickFall {
    const char* name;
    std::function<void(Rig&)> vorher;  // brings the control to the tick
};

const TickFall kTicks[] = {
    {"start pass and the first attempt",
     [](Rig& r) {
         r.init();
         r.ticks(1);
     }},
    {"start pass and an attempt whose connect fails",
     [](Rig& r) {
         r.init();
         r.ticks(1);
         r.w.faults.fail("server.connect");
     }},
    {"a bad status word and the test wait in one tick",
     [](Rig& r) {
         r.startAndConnect();
         r.ticks(1);
         r.w.components.server.status = Variant::I2(2);
     }},
    {"a good data step", [](Rig& r) { r.startAndConnect(); }},
};

// The host ends the control at one yield of a tick: from then on the rest of the tick
// only yields. It makes no server call, touches no PLC variable, writes nothing on the
// surface or in the log, and leaves the timer off; the PLC keeps the 0 of the end.
TEST(Control, TerminateAtEachYieldOfATickEndsTheTickThere) {
    for (const TickFall& fall : kTicks) {
        int yields = 0;
        {
            Rig clean;
            fall.vorher(clean);
            const int before = clean.w.host.yields;
            clean.c->Timer_Timer();
            yields = clean.w.host.yields - before;
        }
        ASSERT_GT(yields, 0) << fall.name;
        for (int at = 1; at <= yields; ++at) {
            SCOPED_TRACE(::testing::Message() << fall.name << ", the end at yield " << at);
            Rig r;
            fall.vorher(r);
            std::size_t mark = 0;
            std::string log;
            r.atYield(at, [&] {
                bool value = true;
                r.c->Terminate(value);
                mark = r.w.journal.size();
                log = r.w.system.files[kLog];
            });
            r.c->Timer_Timer();
            ASSERT_GT(mark, 0u);
            for (std::size_t i = mark; i < r.w.journal.size(); ++i)
                EXPECT_EQ(r.w.journal[i], "yield") << "after the end";
            EXPECT_EQ(r.w.system.files[kLog], log);
            EXPECT_EQ(r.w.components.plcVars[kZustandVar], Variant::I2(0));
            EXPECT_FALSE(r.w.timer.on);
            EXPECT_EQ(r.c->kommZustand.Verbunden, 0);
            EXPECT_TRUE(r.w.components.server.registered.empty());
            EXPECT_TRUE(r.w.components.reports.empty());
            EXPECT_FALSE(r.c->busy());
        }
    }
}

// An end whose state write fails during an attempt leaves Verbunden as the attempt had
// it; the attempt still stops there, and the host's destruction tears down what it made.
TEST(Control, EndWithAFailingStateWriteDuringAnAttempt) {
    Rig r;
    r.init();
    r.ticks(1);
    std::size_t mark = 0;
    // The fifth yield of the tick follows the creation of the data access object.
    r.atYield(5, [&] {
        r.w.faults.fail("plc.write");
        bool value = true;
        r.c->Terminate(value);
        mark = r.w.journal.size();
    });
    r.c->Timer_Timer();
    ASSERT_GT(mark, 0u);
    for (std::size_t i = mark; i < r.w.journal.size(); ++i)
        EXPECT_EQ(r.w.journal[i], "yield") << "after the end";
    EXPECT_EQ(r.c->kommZustand.Beendet, -1);
    EXPECT_EQ(r.c->kommZustand.Verbunden, -1);
    EXPECT_FALSE(r.w.timer.on);
    EXPECT_EQ(r.reportedProcedures(), Lines{"Ravonel.Terminate"});

    const std::size_t end = r.w.journal.size();
    r.c.reset();
    EXPECT_EQ(r.journalFrom(end, {"server", "plc WriteVariable"}),
              (Lines{"plc WriteVariable \"" + std::string(kZustandVar) + "\"",
                     "server UnregisterItem \"" + std::string(kItemToPlc) + "\"",
                     "server release first", "server release access", "server release status"}));
    EXPECT_EQ(r.w.components.plcVars[kZustandVar], Variant::I2(0));
}

// Ticks that still arrive after the end (a host calling the handler itself) make no
// connection attempt and exchange no data, and tell the PLC 0 at most.
TEST(Control, TicksAfterTheEndReachNothingOutside) {
    struct Fall {
        const char* name;
        bool verbunden;
    };
    for (const Fall f :
         {Fall{"ended in the start countdown", false}, Fall{"ended while connected", true}}) {
        SCOPED_TRACE(f.name);
        Rig r;
        r.w.system.files[kIni] = "[General]\r\nTimerNewConnection=1\r\n";
        if (f.verbunden)
            r.startAndConnect();
        else
            r.init();
        bool value = true;
        r.c->Terminate(value);
        const std::size_t mark = r.w.journal.size();
        r.ticks(6);
        EXPECT_TRUE(r.journalFrom(mark, {"server"}).empty());
        for (const std::string& line : r.journalFrom(mark, {"plc WriteVariable"}))
            EXPECT_EQ(line, "plc WriteVariable \"" + std::string(kZustandVar) + "\"");
        EXPECT_EQ(r.w.components.plcVars[kZustandVar], Variant::I2(0));
        EXPECT_FALSE(r.w.timer.on);
    }
}

}  // namespace
}  // namespace ravonel::test
