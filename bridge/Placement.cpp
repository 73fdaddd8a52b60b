/*
 * Works out the placement from the arguments alone: machine indexes are gathered into groups, the
 * groups are sorted and dealt out, and each loop number is written back at its machine's index.
 */
#include "Placement.h"

#include <algorithm>
#include <map>

namespace ravonel::bridge {

std::vector<std::size_t> PlaceMachines(const std::vector<std::string>& connections,
                                       std::size_t loops) {
    // Zero loops count as one; otherwise `load` would be empty and `load[loop]` out of range.
    loops = std::max<std::size_t>(loops, 1);
    // The groups in the order of their first machine.
    std::vector<std::vector<std::size_t>> groups;
    std::map<std::string, std::size_t> byConnection;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        if (connections[i].empty()) {
            groups.push_back({i});
            continue;
        }
        const auto [it, fresh] = byConnection.emplace(connections[i], groups.size());
        if (fresh) groups.emplace_back();
        groups[it->second].push_back(i);
    }
    // Stable, so equal sizes keep the configuration's order. With {"a", "", "a", "b"} and 2 loops,
    // group {0, 2} takes loop 0, then {1} and {3} take loop 1: 0, 1, 0, 1.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::vector<std::size_t> load(loops, 0);
    std::vector<std::size_t> placed(connections.size(), 0);
    for (const auto& group : groups) {
        const auto loop =
            static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        load[loop] += group.size();
        for (const std::size_t machine : group) placed[machine] = loop;
    }
    return placed;
}

}  // namespace ravonel::bridge
