// Profile files: INI text with [Section] headers and Key=Value lines. Sections and keys
// are compared without regard to letter case, blanks around keys and values are
// ignored, lines starting with ';' are comments. Writing keeps every other line of the
// file byte for byte and replaces the file in one step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ravonel {

class System;

// The value of Section/Key in the INI text, or nothing when the section or key is missing.
std::optional<std::string> ProfileLookup(const std::string& text, const std::string& section,
                                         const std::string& key);

// The INI text with Section/Key set to value: the key replaced in its own line, a new key
// appended at the end of its section, a missing section appended at the end.
std::string ProfileUpdate(const std::string& text, const std::string& section,
                          const std::string& key, const std::string& value);

// An integer entry as the profile functions read it: optional blanks and sign, then
// decimal digits up to the first other character; the low 16 bits of the number.
// A missing file, section or key answers `fallback`.
std::int16_t GetProfileInt(System& system, const std::string& section, const std::string& key,
                           std::int16_t fallback, const std::string& file);

// A text entry cut to `size` - 1 characters; a missing file, section or key answers the
// empty text.
std::string GetProfileString(System& system, const std::string& section,
                             const std::string& key, std::size_t size, const std::string& file);

// Writes the entry, creating file and section as needed; the file is replaced in one step
// (written beside it, then renamed). Answers true when the entry was written.
bool WriteProfileString(System& system, const std::string& section, const std::string& key,
                        const std::string& value, const std::string& file);

}  // namespace ravonel
