// The text forms of tagged values and strings shared by scenarios and the machine's lines:
//
//   empty                     nothing
//   i2:N  i4:N  u1:N          16-bit, 32-bit integer, byte
//   r4:X  r8:X                single, double (plain decimal, no exponent on output)
//   bool:true  bool:false     boolean
//   str:TEXT                  string
//   T[U]:v0,v1,...            array of element type T (i2 i4 u1 r4 r8 bool str), bounds 0..U;
//                             the listed elements first, the rest 0 (or empty text)
//   T[U]                      the same array with every element 0 (or empty text)
//   var[U]:VALUE,VALUE,...    array of tagged values, each element a scalar value form
//
// A word with blanks, '#' or '"' is written in double quotes with \" and \\ inside.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "outside/Variant.h"

namespace ravonel::sim {

// The largest upper bound an array value may be written with.
inline constexpr std::int32_t kMaxArrayBound = 65535;

// "TEXT" with '"' and '\' escaped.
std::string Quoted(std::string_view text);

// The value in its text form, all array elements listed; the whole word in quotes when it
// needs them (so a line can be read back as a scenario word).
std::string ValueText(const Variant& value);

// Reads a value form; on failure answers nothing and says what is wrong in `why`.
std::optional<Variant> ParseValue(std::string_view word, std::string& why);

// A whole decimal number in the range lo..hi; nothing when the word is not one.
std::optional<std::int64_t> ParseInteger(std::string_view word, std::int64_t lo, std::int64_t hi);

// A number in plain decimal: integers without a point, fractions in the shortest form that
// reads back to the same value.
std::string NumberText(double number);

}  // namespace ravonel::sim
