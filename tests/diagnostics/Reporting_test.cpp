/*
 * Lets statements fail inside a Guard and checks what reaches the fake error service. The Guard
 * catches the exception and reports it under its source name, and the report text takes its U, B
 * and F values from MGlobal at that moment. MGlobal also counts the reports, and that count
 * decides which one is marked as first.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "diagnostics/Guard.h"
#include "diagnostics/MGlobal.h"
#include "support/Fakes.h"

namespace ravonel {
namespace {

using test::World;

// The exception ends inside the Guard, so Fail returns normally and can be called repeatedly.
void Fail(const std::string& source) {
    Guard g(source);
    g([] { throw Error::of(err::kOverflow); });
}

// Sets the three values the report text shows: the title after U, InitErfolgt after B, where -1
// reads as true, and Kennwert after F.
void InitAs(std::int16_t nummer) {
    MGlobal().FehlerTitel = "Omniquay - Ravonel " + std::to_string(nummer);
    MGlobal().InitErfolgt = -1;
    MGlobal().Kennwert = 33023;
}

TEST(MeldeFehler, ReportTextCarriesTheValuesOfTheLatestInit) {
    World w;
    Fail("Ravonel.Timer_Timer");
    InitAs(1);
    Fail("Ravonel.Timer_Timer");
    InitAs(2);
    Fail("Ravonel.CommandLevel_Click");

    ASSERT_EQ(w.components.reports.size(), 3u);
    EXPECT_EQ(w.components.reports[0].text, "###U:### ###B:false### ###F:0###Ravonel.Timer_Timer");
    EXPECT_EQ(w.components.reports[1].text,
              "###U:Omniquay - Ravonel 1### ###B:true### ###F:33023###Ravonel.Timer_Timer");
    EXPECT_EQ(w.components.reports[2].text,
              "###U:Omniquay - Ravonel 2### ###B:true### ###F:33023###Ravonel.CommandLevel_Click");
    EXPECT_EQ(w.components.reports[1].number, 6.0);
    EXPECT_EQ(w.components.reports[1].description, "Overflow");
    EXPECT_EQ(w.components.reports[1].source, "Ravonel");
}

TEST(MeldeFehler, FirstReportCreatesTheServiceOnceForAllSources) {
    World w;
    Fail("Ravonel.Timer_Timer");
    Fail("Ravonel.CommandReset_Click");
    Fail("Ravonel.Timer_Timer");

    ASSERT_EQ(w.components.reports.size(), 3u);
    EXPECT_TRUE(w.components.reports[0].first);
    EXPECT_FALSE(w.components.reports[1].first);
    EXPECT_FALSE(w.components.reports[2].first);
    EXPECT_EQ(w.faults.calls("create.error"), 1);
    EXPECT_EQ(MGlobal().FehlerZaehler, 3);
}

TEST(MeldeFehler, AFailingServiceNeverStopsTheCaller) {
    World w;
    // No service can be made: the report is lost and not counted, so the next report
    // creates the service and is its first.
    w.faults.fail("create.error");
    // The exception from creating the service must not escape either, or this call would end the
    // test.
    Fail("Ravonel.Timer_Timer");
    EXPECT_TRUE(w.components.reports.empty());
    EXPECT_EQ(MGlobal().FehlerZaehler, 0);

    Fail("Ravonel.Timer_Timer");
    ASSERT_EQ(w.components.reports.size(), 1u);
    EXPECT_TRUE(w.components.reports[0].first);

    // A failing "ErrMessage" is swallowed; the service stays and the report counts.
    w.faults.fail("error.ErrMessage");
    Fail("Ravonel.Timer_Timer");
    Fail("Ravonel.Timer_Timer");
    ASSERT_EQ(w.components.reports.size(), 2u);
    EXPECT_FALSE(w.components.reports[1].first);
    // One failed creation and one successful one: the failing "ErrMessage" did not cause a third.
    EXPECT_EQ(w.faults.calls("create.error"), 2);
    // The lost "ErrMessage" report counts as well, giving 3 although only two reports were
    // recorded.
    EXPECT_EQ(MGlobal().FehlerZaehler, 3);

    // The count stops at its 16-bit limit and reports go on.
    MGlobal().FehlerZaehler = 32767;
    // One more would not fit into 16 bits, so the count must hold its value while the report still
    // goes out.
    Fail("Ravonel.Timer_Timer");
    EXPECT_EQ(MGlobal().FehlerZaehler, 32767);
    EXPECT_EQ(w.components.reports.size(), 3u);
    EXPECT_FALSE(w.components.reports.back().first);
}

TEST(Guard, ReportsEveryFailingStatementAndRunsToTheEnd) {
    World w;
    std::vector<int> ran;
    Guard g("Ravonel.SchrittStart");
    // The Guard returns false for a failed statement and true for a completed one, and stays
    // usable after each failure.
    EXPECT_FALSE(g([&] { throw Error(440, "server gone", "QVR"); }));
    EXPECT_TRUE(g([&] { ran.push_back(2); }));
    EXPECT_FALSE(g([&] { throw std::runtime_error("broken"); }));
    EXPECT_FALSE(g([&] { throw std::bad_alloc(); }));
    EXPECT_FALSE(g([&] { throw 42; }));
    EXPECT_TRUE(g([&] { ran.push_back(6); }));

    EXPECT_EQ(ran, (std::vector<int>{2, 6}));
    struct Expected {
        double number;
        std::string description;
        std::string source;
    };
    // An Error keeps its own number, text and source. Other standard exceptions become 51 with
    // their what() text, bad_alloc becomes 7, and a thrown value that is no exception class, such
    // as 42, becomes 51 with a fixed text.
    const std::vector<Expected> expected = {
        {440, "server gone", "QVR"},
        {51, "broken", "Ravonel"},
        {7, "Out of memory", "Ravonel"},
        {51, "Internal error", "Ravonel"},
    };
    // Has to be an ASSERT, since the loop indexes the reports by the expected count.
    ASSERT_EQ(w.components.reports.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const test::Report& r = w.components.reports[i];
        EXPECT_EQ(r.number, expected[i].number);
        EXPECT_EQ(r.description, expected[i].description);
        EXPECT_EQ(r.source, expected[i].source);
        EXPECT_EQ(r.text, "###U:### ###B:false### ###F:0###Ravonel.SchrittStart");
    }
}

TEST(Guard, ReporterWithoutABoundWorldStillReturns) {
    World w;
    // Replaces the world's binding with an empty one, so the report finds no service, is dropped
    // and leaves the count at 0.
    BindOutside(Outside{});
    Fail("Ravonel.Timer_Timer");
    EXPECT_EQ(MGlobal().FehlerZaehler, 0);
}

}  // namespace
}  // namespace ravonel
