// The data step, the state code for the PLC, the display refresh and the countdown text,
// on the test doubles.
#include "cycle/Cycle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "outside/Checked.h"
#include "outside/DateTime.h"
#include "support/Fakes.h"

namespace ravonel {
namespace {

using test::World;

// Passed to the procedures under test as the name of their caller. A report then names the whole
// chain, so an error in StatusAuswerten is looked up as "Ravonel.Timer_Timer.StatusAuswerten".
constexpr const char* kTick = "Ravonel.Timer_Timer";

// How many reports name `procedure` as the failing procedure (the end of the report text).
int ReportsFrom(const World& w, const std::string& procedure, double number = -1) {
    int n = 0;
    // The "###" in front ties the match to the complete procedure name. A search for
    // "Ravonel.SchrittDaten" does not count a report that ends in
    // "Ravonel.SchrittDaten.SetzeFehlerZeile.HoleIndexText", so a failure has to be reported at
    // exactly the expected depth.
    const std::string tail = "###" + procedure;
    for (const auto& r : w.components.reports) {
        // The length has to be tested first: for a report shorter than the tail the unsigned
        // subtraction would wrap and compare would throw out_of_range.
        const bool named = r.text.size() >= tail.size() &&
                           r.text.compare(r.text.size() - tail.size(), tail.size(), tail) == 0;
        // A negative number, the default, accepts a report with whatever error number it has.
        if (named && (number < 0 || r.number == number)) ++n;
    }
    return n;
}

int Count(const std::vector<std::string>& lines) {
    return static_cast<int>(lines.size());
}

// ---- SchrittDaten ----

struct DatenFall {
    const char* name;
    Variant antwort;      // what ErrorStatus answers
    std::int16_t vorher;  // ServerStatus before the step
    std::int16_t status;  // ServerStatus after it
    // Anzeige after the step: 1 for a good word, 4 for a bad word, 3 for a query that failed.
    std::int16_t anzeige;
    std::int16_t ergebnis;
    std::int16_t nummer;  // FehlerNummer after the step, 0 when no line was set
    // The line as the step stores it, without a time of day. The time is kept apart in FehlerZeit
    // and joined to it on display.
    const char* zeile;
};

TEST(SchrittDaten, StatusWordsSetDisplayStateAndErrorLine) {
    const DatenFall faelle[] = {
        {"good", Variant::I2(1), 0, 1, 1, kTrue, 0, ""},
        {"word 0", Variant::I2(0), 1, 0, 4, kFalse, 50, "#50: 1033|@Omniquay.Status.50"},
        {"word 2", Variant::I2(2), 1, 2, 4, kFalse, 52, "#52: 1033|@Omniquay.Status.52"},
        {"word 3", Variant::I4(3), 1, 3, 4, kFalse, 53, "#53: 1033|@Omniquay.Status.53"},
        {"word 4", Variant::R8(4.0), 1, 4, 4, kFalse, 54, "#54: 1033|@Omniquay.Status.54"},
        {"word 7", Variant::I2(7), 1, 7, 4, kFalse, 0, ""},
        {"word -3", Variant::I2(-3), 1, -3, 4, kFalse, 0, ""},
        {"text of a number", Variant::Str("1"), 0, 1, 1, kTrue, 0, ""},
        // A conversion that fails is a failed query: the previous word stays.
        {"not a number", Variant::Str("bad"), 1, 1, 3, kFalse, 20, "#20: 1033|@Omniquay.Status.20"},
        {"beyond 16 bits", Variant::I4(40000), 1, 1, 3, kFalse, 20,
         "#20: 1033|@Omniquay.Status.20"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        World w;
        KommZustand k = w.kommZustand();
        k.StatusObjekt = w.components.CreateStatusObject();
        k.ServerStatus = f.vorher;
        // No row expects 2, so a step that forgot to set the display state would fail in every
        // row.
        k.Anzeige = 2;
        w.components.server.status = f.antwort;

        EXPECT_EQ(SchrittDaten(k, &w.lang), f.ergebnis);
        EXPECT_EQ(k.ServerStatus, f.status);
        EXPECT_EQ(k.Anzeige, f.anzeige);
        EXPECT_EQ(k.FehlerNummer, f.nummer);
        EXPECT_EQ(k.FehlerZeile, f.zeile);
        // Comparing the whole list also proves that the step asks the server exactly once, even
        // when the answer cannot be converted.
        EXPECT_EQ(w.lines("server ErrorStatus"),
                  std::vector<std::string>{"server ErrorStatus \"M1_Ravonel_2\" 3"});
        EXPECT_TRUE(w.components.reports.empty());
    }
}

TEST(SchrittDaten, FailedQueryIsSilentAndShowsLine20) {
    struct Fall {
        const char* name;
        bool ohneObjekt;
    };
    for (const Fall f : {Fall{"ErrorStatus fails", false}, Fall{"no status object", true}}) {
        SCOPED_TRACE(f.name);
        World w;
        KommZustand k = w.kommZustand();
        // With no status object the query fails before it gets an answer, and the outcome has to
        // be the same as for a server error.
        if (!f.ohneObjekt) k.StatusObjekt = w.components.CreateStatusObject();
        k.ServerStatus = 1;  // a good status before
        w.faults.fail("server.status");

        EXPECT_EQ(SchrittDaten(k, &w.lang), kFalse);
        EXPECT_EQ(k.ServerStatus, 1);
        EXPECT_EQ(k.Anzeige, 3);
        EXPECT_EQ(k.FehlerNummer, 20);
        EXPECT_EQ(k.FehlerZeile, "#20: 1033|@Omniquay.Status.20");
        EXPECT_TRUE(w.components.reports.empty());
        const std::string log = w.system.files[k.LogfileName];
        EXPECT_NE(log.find("#20: "), std::string::npos);
        EXPECT_EQ(log.find("#50: "), std::string::npos);
    }
}

TEST(SchrittDaten, FailedQueryRightAfterStartLogsLine50ThenLine20) {
    World w;
    KommZustand k = w.kommZustand();
    k.StatusObjekt = w.components.CreateStatusObject();
    k.ServerStatus = 0;  // cleared by the start step
    w.faults.fail("server.status");

    EXPECT_EQ(SchrittDaten(k, &w.lang), kFalse);
    EXPECT_EQ(k.Anzeige, 3);
    EXPECT_EQ(k.FehlerNummer, 20);
    EXPECT_EQ(k.FehlerZeile, "#20: 1033|@Omniquay.Status.20");
    const std::string log = w.system.files[k.LogfileName];
    const auto at50 = log.find("#50: 1033|@Omniquay.Status.50");
    const auto at20 = log.find("#20: 1033|@Omniquay.Status.20");
    ASSERT_NE(at50, std::string::npos);
    ASSERT_NE(at20, std::string::npos);
    EXPECT_LT(at50, at20);
}

TEST(SchrittDaten, FailuresAroundTheLineAreReportedUnderItsSourceName) {
    {
        SCOPED_TRACE("the lookup fails inside the error line");
        World w;
        KommZustand k = w.kommZustand();
        k.StatusObjekt = w.components.CreateStatusObject();
        w.components.server.status = Variant::I2(2);
        w.faults.fail("lang.GetText");
        EXPECT_EQ(SchrittDaten(k, &w.lang), kFalse);
        // The report names the innermost procedure, while number 52 and display state 4 are set
        // regardless of the missing text.
        EXPECT_EQ(ReportsFrom(w, "Ravonel.SchrittDaten.SetzeFehlerZeile.HoleIndexText"), 1);
        EXPECT_EQ(k.FehlerNummer, 52);
        EXPECT_EQ(k.Anzeige, 4);
    }
    {
        SCOPED_TRACE("the clock fails: the line is skipped, the display state still set");
        World w;
        KommZustand k = w.kommZustand();
        k.StatusObjekt = w.components.CreateStatusObject();
        w.components.server.status = Variant::I2(3);
        w.faults.fail("system.Now");
        EXPECT_EQ(SchrittDaten(k, &w.lang), kFalse);
        // This time the error surfaces in the data step itself, so the report carries no deeper
        // name, and FehlerNummer keeps its 0 because the line was not set.
        EXPECT_EQ(ReportsFrom(w, "Ravonel.SchrittDaten", test::kFakeError), 1);
        EXPECT_EQ(k.FehlerNummer, 0);
        EXPECT_EQ(k.Anzeige, 4);
    }
}

// An ended control queries nothing: the data step answers false and leaves the state as
// it was, whatever the server would say.
TEST(SchrittDaten, EndedControlQueriesNothing) {
    World w;
    KommZustand k = w.kommZustand();
    k.StatusObjekt = w.components.CreateStatusObject();
    k.Beendet = kTrue;
    k.ServerStatus = 1;
    k.Anzeige = 1;

    EXPECT_EQ(SchrittDaten(k, &w.lang), kFalse);
    EXPECT_TRUE(w.lines("server ErrorStatus").empty());
    EXPECT_EQ(k.ServerStatus, 1);
    EXPECT_EQ(k.Anzeige, 1);
    EXPECT_EQ(k.FehlerNummer, 0);
    EXPECT_TRUE(w.components.reports.empty());
}

// ---- StatusAuswerten ----

class StatusAuswertenTest : public ::testing::Test {
  protected:
    World w;
    // Has to stay below w: members are initialised in order of declaration, and this one is built
    // from the world.
    KommZustand k = w.kommZustand();
    MaschinenStatus aktuell;
    MaschinenStatus gemeldet;

    // No code in these tests is -1, so the first pass finds a difference and writes whatever the
    // PLC holds.
    void SetUp() override { gemeldet.Zustand = -1; }
    void Pass() { StatusAuswerten(k, aktuell, gemeldet, kTick); }
    int Writes() const { return Count(w.lines("plc WriteVariable")); }
    // Gives a reference, so a test can also change the value behind the control's back, as a PLC
    // that lost it would.
    Variant& Plc() { return w.components.plcVars[k.ZustandVariable]; }
};

TEST_F(StatusAuswertenTest, StateCodeTable) {
    struct Fall {
        std::int16_t anzeige;
        std::int16_t status;
        std::int16_t code;
    };
    // Display state 1 gives 3 with status word 1 and otherwise 2; negative states give 2 as well.
    // State 2 gives 1, 3 gives 4, 5 gives 5, and 0 or anything above 5 gives 0. State 4 gives 50
    // plus the status word, tried up to both ends of what is possible in 16 bits: 50 + 32717 =
    // 32767 and 50 - 32768 = -32718.
    const Fall faelle[] = {
        {1, 1, 3},  {0, 1, 0},   {0, 0, 0},         {6, 1, 0},           {32767, 0, 0}, {2, 1, 1},
        {2, 0, 1},  {3, 1, 4},   {4, 0, 50},        {4, 2, 52},          {4, 3, 53},    {4, 4, 54},
        {4, 7, 57}, {4, -3, 47}, {4, 32717, 32767}, {4, -32768, -32718}, {5, 1, 5},     {5, 4, 5},
        {1, 0, 2},  {1, 4, 2},   {-1, 1, 2},        {-32768, 1, 2},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(::testing::Message() << "Anzeige " << f.anzeige << ", status " << f.status);
        k.Anzeige = f.anzeige;
        k.ServerStatus = f.status;
        // Rows run on one world, and some neighbours share a code. Without this the second of them
        // would have nothing to write.
        gemeldet.Zustand = -1;
        Pass();
        EXPECT_EQ(aktuell.Zustand, f.code);
        EXPECT_EQ(gemeldet.Zustand, f.code);
        EXPECT_EQ(Plc(), Variant::I2(f.code));
    }
    EXPECT_TRUE(w.components.reports.empty());
}

// An ended control tells the PLC 0 whatever its display state and status word say, also
// where the code would overflow; it writes only when the PLC or the code last written
// differs.
TEST_F(StatusAuswertenTest, EndedControlReportsZero) {
    k.Beendet = kTrue;
    struct Fall {
        std::int16_t anzeige;
        std::int16_t status;
    };
    for (const Fall f : {Fall{1, 1}, Fall{1, 0}, Fall{2, 1}, Fall{3, 1}, Fall{4, 2}, Fall{4, 32718},
                         Fall{5, 1}, Fall{0, 0}}) {
        SCOPED_TRACE(::testing::Message() << "Anzeige " << f.anzeige << ", status " << f.status);
        k.Anzeige = f.anzeige;
        k.ServerStatus = f.status;
        // PLC and last written code both start at 3, so the first pass has to write the 0 and the
        // second has to find nothing left to do.
        gemeldet.Zustand = 3;
        Plc() = Variant::I2(3);
        Pass();
        EXPECT_EQ(aktuell.Zustand, 0);
        EXPECT_EQ(gemeldet.Zustand, 0);
        EXPECT_EQ(Plc(), Variant::I2(0));
        const int writes = Writes();
        Pass();
        EXPECT_EQ(Writes(), writes);
    }
    EXPECT_TRUE(w.components.reports.empty());
}

// 50 + 32718 is 32768, one more than 16 bits hold. The pass reports error 6 and keeps the earlier
// code 3, and since the PLC already holds 3 nothing is written.
TEST_F(StatusAuswertenTest, OverflowingBadStatusIsReportedAndKeepsTheCode) {
    k.Anzeige = 1;
    k.ServerStatus = 1;
    Pass();
    ASSERT_EQ(aktuell.Zustand, 3);
    const int writes = Writes();

    k.Anzeige = 4;
    k.ServerStatus = 32718;
    Pass();
    EXPECT_EQ(aktuell.Zustand, 3);
    EXPECT_EQ(ReportsFrom(w, "Ravonel.Timer_Timer.StatusAuswerten", 6), 1);
    EXPECT_EQ(Writes(), writes);
    EXPECT_EQ(Plc(), Variant::I2(3));
}

TEST_F(StatusAuswertenTest, WritesOnlyWhenTheCodeOrThePlcDiffers) {
    k.Anzeige = 1;
    k.ServerStatus = 1;
    Pass();
    EXPECT_EQ(Writes(), 1);
    EXPECT_EQ(w.lines("plc WriteVariable").back(),
              "plc WriteVariable \"Ch1.M1_T_ravonel<.mM1_rv_zustand>\"");
    Pass();
    Pass();
    EXPECT_EQ(Writes(), 1);
    // Read on every pass all the same.
    EXPECT_EQ(Count(w.lines("plc ReadVariable")), 3);

    // The PLC lost the code: it gets it back within one pass.
    Plc() = Variant::I2(0);
    // gemeldet still says 3 here, so the value read from the PLC is the only thing that can
    // trigger this write.
    Pass();
    EXPECT_EQ(Writes(), 2);
    EXPECT_EQ(Plc(), Variant::I2(3));
    Pass();
    EXPECT_EQ(Writes(), 2);

    // The code changes.
    k.Anzeige = 5;
    // The opposite case: the PLC and gemeldet agree on 3, and the new code 5 differs from both.
    Pass();
    EXPECT_EQ(Writes(), 3);
    EXPECT_EQ(Plc(), Variant::I2(5));
    EXPECT_EQ(gemeldet.Zustand, 5);
    EXPECT_TRUE(w.components.reports.empty());
}

TEST(StatusAuswerten, UnreadablePlcIsReportedEveryPassAndCountsAsZero) {
    struct Fall {
        const char* name;
        std::int16_t anzeige;
        int writes;  // over three passes, the first forced by Gemeldet -1
    };
    // A failed read counts as 0. Code 3 differs from that 0 in each pass, giving three writes.
    // Code 0 equals it, so only the first pass writes, because gemeldet is still -1.
    for (const Fall f : {Fall{"code 3", 1, 3}, Fall{"code 0", 0, 1}}) {
        SCOPED_TRACE(f.name);
        World w2;
        KommZustand k2 = w2.kommZustand();
        MaschinenStatus a, m;
        m.Zustand = -1;
        k2.Anzeige = f.anzeige;
        k2.ServerStatus = 1;
        w2.faults.failAlways("plc.read");
        for (int pass = 1; pass <= 3; ++pass) {
            StatusAuswerten(k2, a, m, kTick);
            EXPECT_EQ(ReportsFrom(w2, "Ravonel.Timer_Timer.StatusAuswerten", test::kFakeError),
                      pass);
        }
        EXPECT_EQ(Count(w2.lines("plc WriteVariable")), f.writes);
    }
}

// Text that is no number fails in the conversion with error 13, type mismatch. The pass goes on to
// write the code again although gemeldet already holds it.
TEST_F(StatusAuswertenTest, PlcHoldingGarbageIsReportedAndRewritten) {
    k.Anzeige = 1;
    k.ServerStatus = 1;
    Pass();
    Plc() = Variant::Str("garbage");
    Pass();
    EXPECT_EQ(ReportsFrom(w, "Ravonel.Timer_Timer.StatusAuswerten", 13), 1);
    EXPECT_EQ(Plc(), Variant::I2(3));
}

TEST_F(StatusAuswertenTest, FailedWriteStillCopiesAndIsRepeated) {
    k.Anzeige = 1;
    k.ServerStatus = 1;
    Plc() = Variant::I2(0);
    w.faults.fail("plc.write");
    Pass();
    EXPECT_EQ(ReportsFrom(w, "Ravonel.Timer_Timer.StatusAuswerten", test::kFakeError), 1);
    // gemeldet takes the code even though the write failed, so it cannot trigger the repeat. The
    // repeat relies on reading the PLC again in the next pass, where 0 still differs from 3.
    EXPECT_EQ(gemeldet.Zustand, 3);
    EXPECT_EQ(Plc(), Variant::I2(0));

    Pass();  // the value read still differs
    EXPECT_EQ(Writes(), 2);
    EXPECT_EQ(Plc(), Variant::I2(3));
    Pass();
    EXPECT_EQ(Writes(), 2);
}

TEST_F(StatusAuswertenTest, PlcThatCannotBeCreatedIsReported) {
    k.Anzeige = 2;
    w.faults.fail("create.plc", 1, 2);
    Pass();
    // The read and the write each try to create the access and fail.
    EXPECT_EQ(ReportsFrom(w, "Ravonel.Timer_Timer.StatusAuswerten", test::kFakeError), 2);
    // Display state 2 gives code 1, noted here although nothing reached the PLC. The next pass can
    // create the access, reads a differing value and writes the 1.
    EXPECT_EQ(gemeldet.Zustand, 1);
    Pass();
    EXPECT_EQ(Plc(), Variant::I2(1));
}

// ---- Anzeigen ----

TEST(Anzeigen, IndicatorColourFollowsTheDisplayState) {
    struct Fall {
        std::int16_t anzeige;
        std::int32_t farbe;
    };
    // The colours have blue in the high byte and red in the low one, so 0x0000C0 is red and
    // 0x00FFFF yellow. States from 3 up are red, 0 and below black.
    const Fall faelle[] = {{0, 0x000000}, {1, 0x008000}, {2, 0x00FFFF}, {3, 0x0000C0},
                           {4, 0x0000C0}, {5, 0x0000C0}, {6, 0x0000C0}, {-1, 0x000000}};
    for (const auto& f : faelle) {
        SCOPED_TRACE(::testing::Message() << "Anzeige " << f.anzeige);
        World w;
        KommZustand k = w.kommZustand();
        k.Anzeige = f.anzeige;
        Anzeigen(k, kTick);
        EXPECT_EQ(w.shape.fill, f.farbe);
        // The journal holds the colour in decimal, so green 0x008000 appears as 32768. The single
        // entry shows that the first refresh writes the colour even when it is black.
        EXPECT_EQ(w.lines("surface indicator"),
                  std::vector<std::string>{"surface indicator " + std::to_string(f.farbe)});
    }
}

TEST(Anzeigen, ShowsTheLinesAndWritesNothingWhileTheStateStays) {
    World w;
    KommZustand k = w.kommZustand();
    k.Anzeige = 1;
    k.KommZeile = "08:00:00 DataQVRtoPLC read x";
    k.FehlerZeile = "#20: Status query failed";
    k.FehlerNummer = 20;
    // Keeps the time of day and drops the date, since the label shows only hours, minutes and
    // seconds in front of the line.
    k.FehlerZeit = TimeOfDay(DateFromCivil(CivilTime{2026, 1, 5, 7, 59, 3}));

    Anzeigen(k, kTick);
    EXPECT_EQ(w.komm.shown, "08:00:00 DataQVRtoPLC read x");
    EXPECT_EQ(w.fehler.shown, "07:59:03 #20: Status query failed");
    EXPECT_EQ(w.shape.fill, 0x008000);
    // The turn for the host comes last, after the indicator and both labels have been updated.
    EXPECT_EQ(w.journal.back(), "yield");

    w.journal.clear();
    for (int i = 0; i < 3; ++i) Anzeigen(k, kTick);
    // Refreshing an unchanged state costs one yield per call and no write to the surface, which
    // matters because this runs in every tick.
    EXPECT_EQ(w.journal, (std::vector<std::string>{"yield", "yield", "yield"}));
    EXPECT_EQ(w.host.yields, 4);

    // Only what changed is written.
    k.KommZeile = "next";
    Anzeigen(k, kTick);
    EXPECT_EQ(w.lines("surface"), std::vector<std::string>{"surface komm \"next\""});
    EXPECT_TRUE(w.components.reports.empty());
}

// FehlerNummer decides whether there is an error line, not the text. With number 0 a composed
// FehlerZeile is ignored and the label keeps its old text instead of being cleared.
TEST(Anzeigen, ErrorTextIsNeverWrittenWhileThereIsNoErrorLine) {
    World w;
    KommZustand k = w.kommZustand();
    w.fehler.shown = "07:00:00 #4: old";
    k.FehlerZeile = "#0: composed but not shown";
    k.FehlerNummer = 0;
    Anzeigen(k, kTick);
    Anzeigen(k, kTick);
    EXPECT_TRUE(w.lines("surface fehler").empty());
    EXPECT_EQ(w.fehler.shown, "07:00:00 #4: old");
    EXPECT_EQ(w.faults.calls("fehler.textoff"), 0);
}

// The three elements are updated independently: an error in one gives one report and does not keep
// the others from being written or the host from getting its turn.
TEST(Anzeigen, FailingElementLeavesTheOthersUpdated) {
    struct Fall {
        const char* name;
        const char* fault;  // empty: the indicator is missing
        bool shape, komm, fehler;
    };
    const Fall faelle[] = {
        {"indicator fails", "shape.fill", false, true, true},
        {"indicator missing", "", false, true, true},
        {"communication label fails", "komm.textoff", true, false, true},
        {"error label fails", "fehler.textoff", true, true, false},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        World w;
        KommZustand k = w.kommZustand();
        k.Anzeige = 2;
        k.KommZeile = "komm";
        k.FehlerZeile = "#4: no connection";
        k.FehlerNummer = 4;
        k.FehlerZeit = TimeOfDay(DateFromCivil(CivilTime{2026, 1, 5, 8, 0, 0}));
        // An empty fault name stands for the missing indicator. Using it gives error 91, object
        // not set, instead of the error number of the fakes.
        if (*f.fault)
            w.faults.fail(f.fault);
        else
            k.ShapeKomm = nullptr;

        Anzeigen(k, kTick);
        EXPECT_EQ(w.shape.fill == 0x00FFFF, f.shape);
        EXPECT_EQ(w.komm.shown == "komm", f.komm);
        EXPECT_EQ(w.fehler.shown == "08:00:00 #4: no connection", f.fehler);
        EXPECT_EQ(ReportsFrom(w, "Ravonel.Timer_Timer.Anzeigen", *f.fault ? test::kFakeError : 91),
                  1);
        EXPECT_EQ(w.host.yields, 1);
    }
}

// ---- ZeitString ----

TEST(ZeitString, MinutesAndSeconds) {
    struct Fall {
        double sekunden;
        const char* text;
    };
    // Minutes are not carried into hours, so 6000 seconds show as 100:00, and 59.9 is cut to 59,
    // not rounded up to 01:00. The last row is the largest that fits: 32767 * 60 + 59 = 1966079.
    const Fall faelle[] = {
        {299, "04:59"},  {10, "00:10"},   {6000, "100:00"}, {32767, "546:07"},
        {0, "00:00"},    {59, "00:59"},   {60, "01:00"},    {1, "00:01"},
        {59.9, "00:59"}, {3599, "59:59"}, {3600, "60:00"},  {1966079, "32767:59"},
    };
    World w;
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.sekunden);
        const double sekunden = f.sekunden;
        EXPECT_EQ(ZeitString(sekunden, kTick), f.text);
        EXPECT_EQ(sekunden, f.sekunden);
    }
    EXPECT_TRUE(w.components.reports.empty());
}

TEST(ZeitString, UnshowableSecondsReportOverflowAndAnswerNothing) {
    // 1966080 seconds are 32768 minutes, one more than 16 bits hold; -1966141 is a little below
    // -32769 minutes, past the lower end. Infinity and NaN have no minute count at all and must
    // end in the same error 6.
    const double faelle[] = {1966080, -1966141, 1e300, std::numeric_limits<double>::infinity(),
                             std::nan("")};
    for (const double sekunden : faelle) {
        SCOPED_TRACE(sekunden);
        World w;
        EXPECT_EQ(ZeitString(sekunden, kTick), "");
        EXPECT_EQ(ReportsFrom(w, "Ravonel.Timer_Timer.ZeitString", 6), 1);
        // One report in total, so the overflow is not reported a second time under another name or
        // number.
        EXPECT_EQ(w.components.reports.size(), 1u);
    }
}

}  // namespace
}  // namespace ravonel
