#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace ravonel
