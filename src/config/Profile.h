// Profile files: INI text with [Section] headers and Key=Value lines.
//
// Reading: sections and keys are compared without regard to (ASCII) letter case; blanks
// (spaces and tabs) around section names, keys and values are ignored; lines whose first
// non-blank character is ';' are comments; lines end in LF or CR LF. The first section of
// a name is the section, and within it the first line of a key is the entry; entries
// before the first section header and lines without '=' belong to no entry.
//
// Writing keeps every other line of the file byte for byte: an existing entry keeps its
// own line (everything up to and including its '=' and its line end) with the new value
// in place of the old one; a new entry goes after the last non-blank line of its section;
// a missing section is appended at the end of the file. New lines take the file's line
// end (that of its first line), CR LF for a file that has none. The file is replaced in
// one step: the new text is written beside it and then renamed over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravonel {

class System;

// The value of Section/Key in the INI text, blanks around it removed, or nothing when the
// section or key is missing.
std::optional<std::string> ProfileLookup(std::string_view text, std::string_view section,
                                         std::string_view key);

// One line of an INI text as the reading above sees it: a section header with its name,
// an entry with its key, or another line that is neither (nor blank, nor a comment) with
// its text; `number` counts the lines from 1.
struct ProfileLine {
    enum class Kind { Section, Entry, Other };
    Kind kind = Kind::Other;
    int number = 0;
    std::string name;  // the section's name, the entry's key, the other line's text (trimmed)
};

// The lines of the INI text that are not blank and not comments, in order.
std::vector<ProfileLine> ProfileLines(std::string_view text);

// Whether Section/Key/value can be written so that reading them back gives them again:
// no line breaks or zero bytes anywhere, a non-empty key without '=' that does not begin
// with ';' or '[', a non-empty section name without ']'. Blanks around each are ignored.
bool ProfileEntryWritable(std::string_view section, std::string_view key, std::string_view value);

// The INI text with Section/Key set to value (see above). Expects a writable entry.
std::string ProfileUpdate(std::string_view text, std::string_view section, std::string_view key,
                          std::string_view value);

// An entry read as a whole number: optional blanks and sign, then decimal digits up to
// the first other character, the low 16 bits of the number (any length of digits; the
// number is taken modulo 2^16). A text without digits reads as 0; an empty text (a key
// without value) reads as `fallback`, like a missing one.
std::int16_t ProfileNumber(std::string_view value, std::int16_t fallback);

// An integer entry of the file; a missing file, section or key answers `fallback`.
// A failing file access raises.
std::int16_t GetProfileInt(System& system, const std::string& section, const std::string& key,
                           std::int16_t fallback, const std::string& file);

// A text entry cut to `size` - 1 characters (bytes); a missing file, section or key
// answers the empty text. A failing file access raises.
std::string GetProfileString(System& system, const std::string& section, const std::string& key,
                             std::size_t size, const std::string& file);

// The working file a write goes through before it replaces `file`.
std::string ProfileWorkingFile(const std::string& file);

// Writes the entry, creating file and section as needed, and answers true. An entry that
// cannot be written faithfully (ProfileEntryWritable) answers false and leaves the file
// untouched. A failing file access raises, leaving the old file as it was.
bool WriteProfileString(System& system, const std::string& section, const std::string& key,
                        const std::string& value, const std::string& file);

}  // namespace ravonel
