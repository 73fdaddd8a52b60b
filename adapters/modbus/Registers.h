// Tagged values to holding registers and back, for the variables of a tag file.
#pragma once

#include <cstdint>
#include <vector>

#include "TagFile.h"
#include "outside/Variant.h"

namespace ravonel::modbus {

// Which register of a 32-bit value comes first: its high 16 bits or its low 16 bits.
enum class WordOrder { HighFirst, LowFirst };

// The value the registers hold: a single value of the tag's type, or an array of that
// element type with bounds 0 to count - 1. `registers` holds tag.registers() values. A
// u1 register above 255 raises overflow (6), its description naming the variable.
Variant Decode(const Tag& tag, const std::uint16_t* registers, WordOrder order);

// The registers for a value converted to the tag's type. A value of the wrong shape (an
// array for a single value, a single value for an array, an array of another number of
// elements) raises type mismatch (13); an element that does not convert raises the
// conversion's own error (6 or 13). Each description names the variable.
std::vector<std::uint16_t> Encode(const Tag& tag, const Variant& value, WordOrder order);

}  // namespace ravonel::modbus
