// The value format of the broker's messages: one JSON object per tagged value.
//
//   {"type":"empty"}                                  nothing
//   {"type":"i4","value":5}                           a single value
//   {"type":"i2","lower":0,"values":[7,0,0]}          an array, bounds lower..lower+n-1
//
// Types: i2, i4, u1 (integers in their ranges, written without fraction or exponent),
// r4, r8 (finite JSON numbers), bool (true/false) and str (a JSON string). Reading is
// strict: exactly the members of one of the three forms, each once, in any order, with
// no other member, nothing but blanks after the object, and every number in range for its
// type. Writing gives the members in the order shown, without blanks, numbers in their
// shortest form that reads back to the same value.
#pragma once

#include <string>
#include <string_view>

#include "outside/Variant.h"

namespace ravonel::mqtt {

// The value a payload carries; raises error::kMalformed with a description of the fault
// and its byte offset.
Variant ValueFromJson(std::string_view payload);

// The payload for a value; raises type mismatch (13) for a value the format cannot carry
// (a date-time, an array of tagged values, a number that is not finite, text that is not
// UTF-8).
std::string ValueToJson(const Variant& value);

}  // namespace ravonel::mqtt
