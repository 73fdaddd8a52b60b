// The check of a bridge's configuration without starting it: everything a start reads and
// refuses (the bridge's file, its text store, every machine's Ravonel.ini with its tag
// files, password and certificate files, and the broker settings the machines share), and
// nothing it starts (no control, no connection, no endpoint).
#pragma once

#include <string>
#include <vector>

namespace ravonel::bridge {

// The messages, one per fault, each naming the file, the section and the key; none when
// the configuration can be used. The bridge's file is checked first: a fault there ends
// the check, as the machines cannot be found without it; each machine is then checked on
// its own.
std::vector<std::string> CheckConfiguration(const std::string& file);

}  // namespace ravonel::bridge
