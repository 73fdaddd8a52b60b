// The JSON text of a broker's message as a tree of its values, each with the byte where it
// begins, for the value format (JsonValue.h) to read by its own rules. The library's
// parser reads the text; a fault is error::kMalformed with its byte offset.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ravonel::mqtt {

// One parsed JSON value. Numbers keep their text so that each type can read it by its
// own rules. An object's member values are its items, its member names beside them.
struct Json {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool flag = false;
    std::string text;  // a number's text or a string's value
    std::vector<Json> items;
    std::vector<std::string> names;
    std::size_t offset = 0;
};

// Raises error::kMalformed: "malformed value: WHAT at byte OFFSET".
[[noreturn]] void Malformed(const std::string& what, std::size_t offset);

// The tree of one JSON value, an object holding an array of scalars at the deepest.
Json ParseJsonTree(std::string_view text);

}  // namespace ravonel::mqtt
