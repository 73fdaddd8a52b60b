#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "config/MService.h"
#include "diagnostics/Guard.h"
#include "diagnostics/MGlobal.h"
#include "outside/Checked.h"
#include "outside/Outside.h"
#include "support/Fakes.h"

namespace ravonel {
namespace {

using test::World;

const std::string kIni = "/panel/Ravonel.ini";

// One failing statement of the tick, reported as the control reports it.
void FailInTheTick() {
    Guard g("Ravonel.Timer_Timer");
    g([] { throw Error::of(err::kOverflow); });
}

// A program that binds one world, works in it, then binds another: each report, the PLC
// access and the path component belong to the world bound at the time, and binding
// starts the module afresh (a new first report, no Init values of the old world).
TEST(ModuleState, EachWorldServesWhileItIsBound) {
    World a;
    a.components.pathPrefix = "/a";
    a.system.files["/a" + kIni] = "[General]\nLogfileSize=11\n";
    MGlobal().FehlerTitel = "Omniquay - Ravonel 1";
    MGlobal().InitErfolgt = kTrue;
    MGlobal().Kennwert = 33023;
    FailInTheTick();
    ThePlc().WriteVariable("Ch1.x", Variant::I2(1));
    EXPECT_EQ(LoadIniInteger("General", "LogfileSize", kIni, kTrue, kFalse), 11);
    {
        World b;
        b.components.pathPrefix = "/b";
        b.system.files["/b" + kIni] = "[General]\nLogfileSize=22\n";
        FailInTheTick();
        ThePlc().WriteVariable("Ch1.x", Variant::I2(2));
        EXPECT_EQ(LoadIniInteger("General", "LogfileSize", kIni, kTrue, kFalse), 22);

        ASSERT_EQ(b.components.reports.size(), 1u);
        EXPECT_TRUE(b.components.reports[0].first);
        EXPECT_EQ(b.components.reports[0].text,
                  "###U:### ###B:false### ###F:0###Ravonel.Timer_Timer");
        EXPECT_EQ(b.components.plcVars["Ch1.x"], Variant::I2(2));
        EXPECT_EQ(b.faults.calls("create.error"), 1);
        EXPECT_EQ(b.faults.calls("create.plc"), 1);
        EXPECT_EQ(b.faults.calls("create.path"), 1);
        EXPECT_EQ(MGlobal().FehlerZaehler, 1);
    }
    // World b has gone and left nothing bound: a report now reaches no one.
    FailInTheTick();
    EXPECT_EQ(MGlobal().FehlerZaehler, 0);

    // World a bound again serves from a fresh start.
    BindOutside(Outside{&a.components, &a.host, &a.system});
    FailInTheTick();
    ThePlc().WriteVariable("Ch1.x", Variant::I2(3));
    EXPECT_EQ(LoadIniInteger("General", "LogfileSize", kIni, kTrue, kFalse), 11);

    ASSERT_EQ(a.components.reports.size(), 2u);
    EXPECT_EQ(a.components.reports[0].text,
              "###U:Omniquay - Ravonel 1### ###B:true### ###F:33023###Ravonel.Timer_Timer");
    EXPECT_TRUE(a.components.reports[1].first);
    EXPECT_EQ(a.components.reports[1].text, "###U:### ###B:false### ###F:0###Ravonel.Timer_Timer");
    EXPECT_EQ(a.components.plcVars["Ch1.x"], Variant::I2(3));
    EXPECT_EQ(a.faults.calls("create.error"), 2);
    EXPECT_EQ(a.faults.calls("create.plc"), 2);
    EXPECT_EQ(a.faults.calls("create.path"), 2);
}

// Controls on several threads, each thread with a module state of its own: each thread's
// reports, PLC access and path component belong to its own world, with its own Init
// values, however the threads interleave; the process's world sees none of it, and a
// thread's state goes with its ThreadModule.
TEST(ModuleState, EachThreadModuleServesItsOwnThread) {
    World process;
    MGlobal().FehlerTitel = "process";
    constexpr int kReports = 200;
    struct Seen {
        std::size_t reports = 0;
        bool ownTitles = true;
        Variant plc;
        std::int32_t logfileSize = 0;
        std::int16_t counted = 0;
    };
    std::vector<Seen> seen(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([t, &seen] {
            ThreadModule own{Outside{}};
            World w;  // binds into the thread's own state
            const std::string folder = "/t" + std::to_string(t);
            w.components.pathPrefix = folder;
            w.system.files[folder + kIni] =
                "[General]\nLogfileSize=" + std::to_string(t + 1) + "\n";
            const std::string title = "Omniquay - Ravonel " + std::to_string(t);
            for (int i = 0; i < kReports; ++i) {
                MGlobal().FehlerTitel = title;
                MGlobal().InitErfolgt = kTrue;
                FailInTheTick();
                ThePlc().WriteVariable("Ch1.x", Variant::I2(static_cast<std::int16_t>(t)));
            }
            Seen& s = seen[static_cast<std::size_t>(t)];
            s.logfileSize = LoadIniInteger("General", "LogfileSize", kIni, kTrue, kFalse);
            s.reports = w.components.reports.size();
            for (const auto& r : w.components.reports)
                s.ownTitles = s.ownTitles && r.text.find("###U:" + title + "###") == 0;
            s.plc = w.components.plcVars["Ch1.x"];
            s.counted = MGlobal().FehlerZaehler;
        });
    for (auto& t : threads) t.join();
    for (int t = 0; t < 2; ++t) {
        SCOPED_TRACE(t);
        const Seen& s = seen[static_cast<std::size_t>(t)];
        EXPECT_EQ(s.reports, static_cast<std::size_t>(kReports));
        EXPECT_TRUE(s.ownTitles);
        EXPECT_EQ(s.plc, Variant::I2(static_cast<std::int16_t>(t)));
        EXPECT_EQ(s.logfileSize, t + 1);
        EXPECT_EQ(s.counted, kReports);
    }
    EXPECT_TRUE(process.components.reports.empty());
    EXPECT_EQ(process.faults.calls("create.plc"), 0);
    EXPECT_EQ(MGlobal().FehlerTitel, "process");
    EXPECT_EQ(MGlobal().FehlerZaehler, 0);
}

}  // namespace
}  // namespace ravonel
