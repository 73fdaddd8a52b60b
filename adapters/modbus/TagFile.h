// The tag file of a PLC channel: which holding registers carry which PLC variable.
//
// One line per variable, its fields separated by blanks or tabs:
//     NAME  ADDRESS  TYPE  [COUNT]
// NAME is the variable's full name as the control uses it ("Ch1.M1_T_ravonel<.mM1_rv_datazs>"),
// ADDRESS the number of its first holding register (0 to 65535, decimal or 0x hexadecimal),
// TYPE one of i2 (16-bit integer, one register), u1 (byte, one register holding 0 to 255),
// i4 (32-bit integer, two registers) and r4 (single float, two registers), COUNT the number
// of elements of an array (1 to 10000); without COUNT the variable is a single value.
// Blank lines and lines whose first non-blank character is '#' or ';' are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "outside/Variant.h"
#include "records/Names.h"

namespace ravonel::modbus {

inline constexpr int kMaxElements = 10000;

struct Tag {
    std::string name;
    std::uint16_t address = 0;
    VarType type = VarType::I2;  // I2, U1, I4 or R4
    int count = 0;               // elements of an array; 0 for a single value
    bool isArray() const { return count > 0; }
    int elements() const { return count > 0 ? count : 1; }
    int registersPerElement() const;
    int registers() const { return elements() * registersPerElement(); }
};

// The tags by their full names.
using TagTable = std::map<std::string, Tag, std::less<>>;

// A tag file that cannot be used; what() names the file, the line and the fault.
class TagFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Registers taken by one element of the type; 0 for a type the tag file cannot hold.
int RegistersOf(VarType type);

// Parses the text of a tag file. `fileName` only names the file in messages. When
// `channel` is not empty, every name must begin with the channel and a ".". Duplicate
// names and variables whose registers overlap are refused.
TagTable ParseTagFile(std::string_view text, const std::string& fileName,
                      const std::string& channel = {});

// Reads and parses the tag file at `path`: a regular file of at most 1 MiB (a missing,
// unreadable or other file is a TagFileError naming its fault).
TagTable LoadTagFile(const std::string& path, const std::string& channel = {});

// The channel of a full variable name: the text before its first ".", or nothing when
// the name has no "." or nothing before it.
std::string ChannelOf(std::string_view name);

// The register layout of the stand-in machine, the demonstration and the tests: the record
// to the PLC from register 0 (40 registers), its acknowledged counter at 40, the PLC's own
// record from 100, its counter at 140 and the state code at 150.
struct StandardLayout {
    static constexpr int kRecordToPlc = 0;
    static constexpr int kAckToPlc = 40;
    static constexpr int kRecordFromPlc = 100;
    static constexpr int kCounterFromPlc = 140;
    static constexpr int kState = 150;
    static constexpr int kRecordRegisters = 40;
};

// The tag file of that layout for the control with these names.
std::string StandardTagFile(const names::ControlNames& n);

}  // namespace ravonel::modbus
