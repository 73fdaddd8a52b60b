#include "Placement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ravonel::bridge::PlaceMachines;

// Each machine's connection group ("" its own connection) and the loops, with the loop
// each machine must run on.
TEST(Placement, MachinesOfOneClientIdShareALoopAndTheLoopsAreBalanced) {
    struct Row {
        const char* what;
        std::vector<std::string> groups;
        std::size_t loops;
        std::vector<std::size_t> placed;
    };
    const std::vector<Row> rows = {
        {"one loop takes everything", {"a", "", "b", ""}, 1, {0, 0, 0, 0}},
        {"own connections spread evenly", {"", "", "", "", ""}, 3, {0, 1, 2, 0, 1}},
        {"one client id is one loop, however many loops", {"a", "a", "a"}, 16, {0, 0, 0}},
        {"more loops than machines: one each", {"", ""}, 16, {0, 1}},
        {"the larger group first, the others beside it",
         {"", "a", "b", "a", "", "a"},
         3,
         {1, 0, 2, 0, 1, 0}},
        {"groups of one fill the lighter loops",
         {"a", "a", "a", "a", "", "", "", ""},
         2,
         {0, 0, 0, 0, 1, 1, 1, 1}},
        {"a group larger than a fair share stays whole",
         {"x", "", "x", "x", "x", "", "x"},
         3,
         {0, 1, 0, 0, 0, 2, 0}},
        {"equal groups go round", {"a", "b", "c", "a", "b", "c"}, 3, {0, 1, 2, 0, 1, 2}},
        {"no loops is one loop", {"", "a"}, 0, {0, 0}},
        {"no machines", {}, 4, {}},
    };
    for (const Row& r : rows) EXPECT_EQ(PlaceMachines(r.groups, r.loops), r.placed) << r.what;
}

// Whatever the groups, a group's machines are on one loop and no loop has more than one
// machine above another's unless a group makes it so.
TEST(Placement, HoldsForManyMachines) {
    std::vector<std::string> groups;
    for (int i = 0; i < 200; ++i)
        groups.push_back(i % 5 == 0 ? "line" + std::to_string(i % 3) : "");
    const auto placed = PlaceMachines(groups, 8);
    ASSERT_EQ(placed.size(), groups.size());
    std::vector<std::size_t> load(8, 0);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        ASSERT_LT(placed[i], 8u);
        ++load[placed[i]];
        for (std::size_t k = 0; k < i; ++k) {
            if (groups[i].empty() || groups[i] != groups[k]) continue;
            EXPECT_EQ(placed[i], placed[k]) << i << " and " << k;
        }
    }
    for (const std::size_t l : load) EXPECT_EQ(l, 25u);
}

}  // namespace
