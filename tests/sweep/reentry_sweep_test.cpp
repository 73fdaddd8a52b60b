// Every yield of one working life of the control, with the host delivering one event of
// its own there: a reset click, a Notify, a language change, Terminate, or its wish to
// destroy the control, which it carries out as soon as the control's procedure returns.
// The control lets nothing reach its host, keeps its states, keeps ticking unless it was
// ended, and nothing of it is used after its release (run this in the sanitizer build).
#include <gtest/gtest.h>

#include <iostream>

#include "SweepRig.h"

namespace ravonel::test::sweep {
namespace {

TEST(ReentrySweep, EveryEventAtEveryYield) {
    int yields = 0;
    {
        Life clean;
        clean.run();
        yields = clean.yields;
    }
    ASSERT_GT(yields, 0);
    const Life::Event events[] = {Life::Event::Reset, Life::Event::Notify,
                                  Life::Event::LanguageChange, Life::Event::Terminate,
                                  Life::Event::Destruction};
    int runs = 0, resets = 0;
    for (int at = 1; at <= yields; ++at) {
        for (Life::Event event : events) {
            SCOPED_TRACE(std::string(Life::Name(event)) + " at yield " + std::to_string(at));
            Life life("", 0, at, event);
            const Outcome o = life.run();
            ++runs;
            resets += o.neededReset;
            EXPECT_TRUE(o.destroyed);
            if (event == Life::Event::Terminate) {
                EXPECT_TRUE(o.ended);
            }
            if (event == Life::Event::Destruction) {
                EXPECT_NE(o.destroyedAfter, "the end of the life")
                    << "the destruction waited past the procedure that yielded";
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
    std::cout << "[ sweep    ] " << runs << " lives over " << yields << " yields; " << resets
              << " needed a reset to get back to data exchange\n";
}

}  // namespace
}  // namespace ravonel::test::sweep
