/*
 * Runs StarteUndWarte against a fake process and checks the sequence of start, wait, yield and
 * close, including that a started process is closed when a wait fails.
 */
#include "diagnostics/Process.h"

#include <gtest/gtest.h>

#include "support/Fakes.h"

namespace ravonel {
namespace {

using test::World;

TEST(StarteUndWarte, YieldsAfterEveryWaitAndClosesTheProcess) {
    const std::string command = "C:\\Windows\\System32\\notepad.exe /var/log/Ravonel M1_2.log";
    for (int waits : {0, 1, 5}) {
        SCOPED_TRACE(waits);
        World w;
        // The fake stays running for this many waits and ends on the next, so even 0 gives one
        // wait and one yield.
        w.system.processWaits = waits;
        StarteUndWarte(command);
        EXPECT_EQ(w.system.processes, std::vector<std::string>{command});
        EXPECT_EQ(w.faults.calls("system.WaitProcess"), waits + 1);
        EXPECT_EQ(w.host.yields, waits + 1);
        EXPECT_EQ(w.faults.calls("system.CloseProcess"), 1);
    }
}

TEST(StarteUndWarte, EventsRunWhileTheEditorIsOpen) {
    World w;
    w.system.processWaits = 2;
    int ticks = 0;
    w.host.onYield = [&] {
        ++ticks;
        w.host.onYield = [&] { ++ticks; };
    };
    StarteUndWarte("editor");
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(w.journal, (test::Journal{"process \"editor\"", "yield", "yield", "yield"}));
}

TEST(StarteUndWarte, FailuresReachTheCallerAfterTheProcessIsReleased) {
    {
        World w;
        w.faults.fail("system.StartProcess");
        EXPECT_THROW(StarteUndWarte("editor"), Error);
        EXPECT_EQ(w.faults.calls("system.WaitProcess"), 0);
    }
    {
        World w;
        w.system.processWaits = 3;
        // The first wait succeeds and yields, the second throws before its yield. One yield and
        // one close show that the error passes on only after the release.
        w.faults.fail("system.WaitProcess", 2);
        EXPECT_THROW(StarteUndWarte("editor"), Error);
        EXPECT_EQ(w.host.yields, 1);
        EXPECT_EQ(w.faults.calls("system.CloseProcess"), 1);
    }
    // Both worlds above ended with their blocks.
    EXPECT_THROW(StarteUndWarte("editor"), Error);  // no outside world bound
}

}  // namespace
}  // namespace ravonel
