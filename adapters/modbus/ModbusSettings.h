// The PLC settings of the control's INI file (the host reads them; the control's own keys
// stay in "General"):
//
//   [Plc]
//   Kind             sim or modbus (read by the component choice)
//   Channels         the PLC channels, separated by commas; "Ch1" when missing
//
//   [Channel Ch1]    one section per channel, named after the prefix of its variables
//   Host             the Modbus TCP server's host name or address (required)
//   Port             1 to 65535; 502 when missing
//   UnitId           0 to 255; 1 when missing
//   ResponseTimeout  milliseconds a request may take, 1 to 60000; 1000 when missing
//   WordOrder        high-first or low-first: which register of a 32-bit value comes
//                    first; high-first when missing
//   TagFile          the channel's tag file (required; see TagFile.h)
//
// Relative file names are taken from the folder of the INI file. A tag file must be a
// regular file of at most 1 MiB. [Plc] and the channels' sections are read strictly: an
// unknown key, a key given twice, a section given twice, or a [Channel NAME] section of a
// channel that Channels does not list is refused.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ModbusPlc.h"

namespace ravonel {
class System;
}

namespace ravonel::modbus {

inline constexpr const char* kPlcSection = "Plc";
inline constexpr const char* kChannelSectionPrefix = "Channel ";
// The keys of [Plc] and of each [Channel NAME], each read below.
inline constexpr std::string_view kPlcKeys[] = {"Kind", "Channels"};
inline constexpr std::string_view kChannelKeys[] = {
    "Host", "Port", "UnitId", "ResponseTimeout", "WordOrder", "TagFile"};

// Settings that cannot be used; what() names the file, the section, the key and the
// fault, so that the host can refuse to start with this one message.
class ModbusSettingsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The channels of the INI file with their tag files, both read through the system
// services. Raises ModbusSettingsError.
std::vector<ChannelSettings> ReadModbusSettings(System& system, const std::string& iniFile);

}  // namespace ravonel::modbus
