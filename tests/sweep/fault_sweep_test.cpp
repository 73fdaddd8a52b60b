// Every call of every outside operation in one working life of the control, made to fail
// on its own, one life per call: the control lets nothing reach its host, keeps its step
// machine and display within their states, keeps ticking and finds its way back to data
// exchange once the failure is behind it.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>

#include "SweepRig.h"

namespace ravonel::test::sweep {
namespace {

int Count(const Journal& journal, const std::string& line) {
    int n = 0;
    for (const auto& l : journal) n += l == line;
    return n;
}

TEST(FaultSweep, CleanLifeCoversStartConnectionRecordsTestWaitResetAndEnd) {
    Life life;
    const Outcome o = life.run();
    const Journal& j = life.w.journal;

    EXPECT_FALSE(o.neededReset);
    EXPECT_TRUE(o.ended);
    EXPECT_TRUE(o.destroyed);
    // Two connections, each registering entry 1's item, and both released again.
    EXPECT_EQ(Count(j, "server Connect"), 2);
    EXPECT_EQ(Count(j, std::string("server RegisterItem \"") + kItemToPlc + "\""), 2);
    EXPECT_EQ(Count(j, std::string("server UnregisterItem \"") + kItemToPlc + "\""), 2);
    // The server's records reached the PLC: the first copy, the newer notified record, the
    // copies after the test wait and after the reconnection. The record before it has an
    // element that does not fit the PLC's buffer and was never written. The PLC's record
    // reached the server.
    EXPECT_EQ(Count(j, std::string("plc WriteVariable \"") + kDatenToPlc + "\""), 4);
    EXPECT_EQ(life.w.components.plcVars[kDatenToPlc].at(5), Variant::I2(405));
    EXPECT_EQ(life.w.components.server.items[kItemFromPlc].at(5), Variant::R8(305));
    // The element that did not fit the PLC's buffer was reported once, at the notification
    // of its record, and nothing else.
    ASSERT_EQ(life.w.components.reports.size(), 1u);
    EXPECT_EQ(life.w.components.reports[0].number, 6);
    EXPECT_GT(life.yields, 10);
    // The records were checked after the data steps of the life.
    EXPECT_GE(life.recordChecks, 4);
    // The bad status word was shown on the error line and waited out.
    EXPECT_EQ(life.w.fehler.shown.find("#52: "), 9u) << life.w.fehler.shown;

    // The operations the sweep goes through include every kind of outside party.
    const auto ops = life.operations();
    for (const char* op :
         {"create.first",       "create.status",     "create.access",   "create.plc",
          "create.error",       "server.start",      "server.connect",  "server.register",
          "server.unregister",  "server.status",     "server.read",     "server.write",
          "plc.read",           "plc.write",         "lang.GetText",    "lang.Text",
          "lang.Language",      "error.ErrMessage",  "system.ReadFile", "system.WriteFile",
          "system.RenameFile",  "system.AppendFile", "system.FileSize", "system.StartProcess",
          "system.WaitProcess", "timer.set",         "shape.fill",      "komm.textoff",
          "fehler.textoff",     "heading.text"}) {
        SCOPED_TRACE(op);
        EXPECT_GT(ops.count(op) ? ops.at(op) : 0, 0);
    }
}

TEST(FaultSweep, EveryCallOfEveryOperationFailingOnce) {
    std::map<std::string, int> ops;
    {
        Life clean;
        clean.run();
        ops = clean.operations();
    }
    int runs = 0, fired = 0, resets = 0;
    for (const auto& [op, calls] : ops) {
        for (int position = 1; position <= calls; ++position) {
            SCOPED_TRACE(op + " #" + std::to_string(position));
            Life life(op, position);
            const Outcome o = life.run();
            ++runs;
            fired += o.faultFired;
            resets += o.neededReset;
            EXPECT_TRUE(o.destroyed);
            if (::testing::Test::HasFailure()) return;  // the first broken life tells enough
        }
    }
    std::cout << "[ sweep    ] " << runs << " lives over " << ops.size()
              << " operations; the failure fired in " << fired << ", " << resets
              << " needed a reset to get back to data exchange\n";
}

}  // namespace
}  // namespace ravonel::test::sweep
