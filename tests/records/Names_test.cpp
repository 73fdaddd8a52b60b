// The naming scheme of a control's items and variables, checked against literal names once;
// everything else takes the names from the naming functions.
#include "records/Names.h"

#include <gtest/gtest.h>

namespace ravonel::names {
namespace {

struct Row {
    const char* bezeichnung;
    std::int16_t nummer;
    ControlNames expected;
};

const Row kRows[] = {
    {"M1",
     2,
     {"M1_Ravonel_2", "M1_Ravonel_2\\Data_FromPlc", "M1_Ravonel_2\\Data_ToPlc",
      "Ch1.M1_T_ravonel<.mM1_rv_datazs>", "Ch1.M1_T_ravonel<.mM1_rv_datazsauf>",
      "Ch1.M1_T_ravonel<.mM1_rv_datavs>", "Ch1.M1_T_ravonel<.mM1_rv_datavsauf>",
      "Ch1.M1_T_ravonel<.mM1_rv_zustand>"}},
    {"M1",
     -3,
     {"M1_Ravonel_-3", "M1_Ravonel_-3\\Data_FromPlc", "M1_Ravonel_-3\\Data_ToPlc",
      "Ch1.M1_T_ravonel<.mM1_rv_datazs>", "Ch1.M1_T_ravonel<.mM1_rv_datazsauf>",
      "Ch1.M1_T_ravonel<.mM1_rv_datavs>", "Ch1.M1_T_ravonel<.mM1_rv_datavsauf>",
      "Ch1.M1_T_ravonel<.mM1_rv_zustand>"}},
    // An empty designation still gives every name its fixed parts.
    {"",
     2,
     {"_Ravonel_2", "_Ravonel_2\\Data_FromPlc", "_Ravonel_2\\Data_ToPlc",
      "Ch1._T_ravonel<.m_rv_datazs>", "Ch1._T_ravonel<.m_rv_datazsauf>",
      "Ch1._T_ravonel<.m_rv_datavs>", "Ch1._T_ravonel<.m_rv_datavsauf>",
      "Ch1._T_ravonel<.m_rv_zustand>"}},
    // The largest number and a designation with a blank and a backslash are kept as they are.
    {"L 2\\a",
     32767,
     {"L 2\\a_Ravonel_32767", "L 2\\a_Ravonel_32767\\Data_FromPlc",
      "L 2\\a_Ravonel_32767\\Data_ToPlc", "Ch1.L 2\\a_T_ravonel<.mL 2\\a_rv_datazs>",
      "Ch1.L 2\\a_T_ravonel<.mL 2\\a_rv_datazsauf>", "Ch1.L 2\\a_T_ravonel<.mL 2\\a_rv_datavs>",
      "Ch1.L 2\\a_T_ravonel<.mL 2\\a_rv_datavsauf>", "Ch1.L 2\\a_T_ravonel<.mL 2\\a_rv_zustand>"}},
};

TEST(Names, EveryNameOfAControlFollowsTheScheme) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(std::string(row.bezeichnung) + " " + std::to_string(row.nummer));
        const ControlNames n = NamesOf(row.bezeichnung, row.nummer);
        const ControlNames& e = row.expected;
        EXPECT_EQ(n.InstanzSchluessel, e.InstanzSchluessel);
        EXPECT_EQ(n.ItemFromPlc, e.ItemFromPlc);
        EXPECT_EQ(n.ItemToPlc, e.ItemToPlc);
        EXPECT_EQ(n.VarDatenToPlc, e.VarDatenToPlc);
        EXPECT_EQ(n.VarAuftragToPlc, e.VarAuftragToPlc);
        EXPECT_EQ(n.VarDatenFromPlc, e.VarDatenFromPlc);
        EXPECT_EQ(n.VarAuftragFromPlc, e.VarAuftragFromPlc);
        EXPECT_EQ(n.ZustandVariable, e.ZustandVariable);
    }
}

}  // namespace
}  // namespace ravonel::names
