// Which control loop runs each machine. A broker admits one connection per client id, and
// machines whose broker settings share a ClientId share one connection, which is driven by
// one loop: so such machines, a connection group, run on one loop. The groups go to the
// loops largest first, each to the loop with the fewest machines so far (the first of
// them on a tie); a machine with a connection of its own (or no broker) is a group of one,
// so such machines are spread evenly. Only the loops that get a machine run.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ravonel::bridge {

// The loop (0 to loops - 1) of each machine, in the machines' order. `connections` holds
// each machine's connection group: its ClientId, or "" for a machine whose connection is
// its own or which has no broker. The loops used are 0 to the highest index given.
std::vector<std::size_t> PlaceMachines(const std::vector<std::string>& connections,
                                       std::size_t loops);

}  // namespace ravonel::bridge
