/*
 * Parses tag file text into a table of tags and refuses a name or a register that is given twice.
 * ParseTagFile cuts the text into lines, Fields cuts a line into its parts, and WholeNumber and
 * ParseType check them. A line enters the table after it has passed all checks, so later lines are
 * compared with accepted ones alone, and the first fault throws with no table returned.
 * LoadTagFile adds the reading of the file, and StandardTagFile writes text in the same format.
 */
#include "TagFile.h"

#include <iterator>
#include <vector>

#include "outside/PosixFiles.h"

namespace ravonel::modbus {

namespace {

// A whole number of decimal digits, or of hexadecimal digits after "0x"; nothing else.
bool WholeNumber(std::string_view text, long& value) {
    int base = 10;
    // A bare "0x" stays decimal here and then fails on its "x".
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // The limit counts leading zeros but not the "0x": "0000000001" has ten digits and is refused,
    // though its value is 1.
    if (text.empty() || text.size() > 9) return false;
    long v = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        v = v * base + digit;
    }
    value = v;
    return true;
}

bool ParseType(std::string_view text, VarType& type) {
    if (text == "i2")
        type = VarType::I2;
    else if (text == "u1")
        type = VarType::U1;
    else if (text == "i4")
        type = VarType::I4;
    else if (text == "r4")
        type = VarType::R4;
    else
        return false;
    return true;
}

// The fields are views into the line, not copies, so they last only as long as the text behind it.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // Blanks at the end of a line leave i equal to start; without this test they would add an
        // empty field, and ParseTagFile reads f[0][0] without checking its length.
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

}  // namespace

// Must agree with DecodeOne and EncodeOne, which touch two registers for I4 and R4; a smaller
// width here would make neighbouring elements overlap.
int RegistersOf(VarType type) {
    switch (type) {
        case VarType::I2:
        case VarType::U1:
            return 1;
        case VarType::I4:
        case VarType::R4:
            return 2;
        default:
            return 0;
    }
}

int Tag::registersPerElement() const {
    return RegistersOf(type);
}

std::string ChannelOf(std::string_view name) {
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(name.substr(0, dot));
}

TagTable ParseTagFile(std::string_view text, const std::string& fileName,
                      const std::string& channel) {
    TagTable tags;
    // Which tag holds each register already, to refuse overlapping variables.
    std::map<long, std::string> starts;  // first register -> name
    int lineNumber = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNumber;
        // With CRLF line ends the "\r" would otherwise stick to the last field and spoil the type
        // or the count.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find('\0') != std::string_view::npos)
            throw TagFileError(fileName + " line " + std::to_string(lineNumber) +
                               ": the line holds a zero byte");
        const std::vector<std::string_view> f = Fields(line);
        if (f.empty() || f[0][0] == '#' || f[0][0] == ';') {
            if (end == text.size()) break;
            continue;
        }
        auto fail = [&](const std::string& what) {
            return TagFileError(fileName + " line " + std::to_string(lineNumber) + ": " + what);
        };
        if (f.size() < 3 || f.size() > 4)
            throw fail("expected NAME ADDRESS TYPE [COUNT], found " + std::to_string(f.size()) +
                       " field" + (f.size() == 1 ? "" : "s"));
        Tag tag;
        tag.name = std::string(f[0]);
        if (!channel.empty() && ChannelOf(tag.name) != channel)
            throw fail("the variable \"" + tag.name + "\" does not belong to the channel " +
                       channel + " (its name must begin with \"" + channel + ".\")");
        long address = 0;
        if (!WholeNumber(f[1], address) || address > 65535)
            throw fail("the address \"" + std::string(f[1]) + "\" of \"" + tag.name +
                       "\" is not a register number from 0 to 65535");
        tag.address = static_cast<std::uint16_t>(address);
        if (!ParseType(f[2], tag.type))
            throw fail("the type \"" + std::string(f[2]) + "\" of \"" + tag.name +
                       "\" is not one of i2, u1, i4, r4");
        if (f.size() == 4) {
            long count = 0;
            if (!WholeNumber(f[3], count) || count < 1 || count > kMaxElements)
                throw fail("the element count \"" + std::string(f[3]) + "\" of \"" + tag.name +
                           "\" is not a number from 1 to " + std::to_string(kMaxElements));
            tag.count = static_cast<int>(count);
        }
        // Needs the type and count set above. An i4 at 65535 would end at 65536 and is refused.
        const long last = address + tag.registers() - 1;
        if (last > 65535) throw fail("\"" + tag.name + "\" runs past the last register 65535");
        if (tags.count(tag.name) != 0)
            throw fail("the variable \"" + tag.name + "\" is listed twice");
        // The nearest variable starting at or before our last register must end before us.
        auto after = starts.upper_bound(last);
        // One neighbour is enough: accepted variables do not overlap, so those that start earlier
        // also end earlier. With an array on 100 to 139, an i4 at 139 has last = 140 and finds the
        // start 100; 139 >= 139 refuses it, while an i4 at 140 passes.
        if (after != starts.begin()) {
            const Tag& other = tags.at(std::prev(after)->second);
            if (other.address + other.registers() - 1 >= address)
                throw fail("the registers of \"" + tag.name + "\" overlap those of \"" +
                           other.name + "\"");
        }
        // The name is copied here, before the next line moves the tag away.
        starts[address] = tag.name;
        tags.emplace(tag.name, std::move(tag));
        if (end == text.size()) break;
    }
    return tags;
}

TagTable LoadTagFile(const std::string& path, const std::string& channel) {
    std::string text;
    try {
        text = ReadRegularFile(path, kMaxSettingsFileSize);
    } catch (const FileFault& e) {
        throw TagFileError(path + ": the tag file " + e.what());
    }
    // Outside the try block: errors of the parser already name the file and line and pass through
    // unchanged.
    return ParseTagFile(text, path, channel);
}

std::string StandardTagFile(const names::ControlNames& n) {
    using L = StandardLayout;
    // The two records share this ending and become arrays; the other three lines have no count and
    // stay single values. The first record fills registers 0 to 39, so the counter at 40 just
    // clears it. A name holding a blank would be split by Fields when the text is parsed.
    const std::string records = " i2 " + std::to_string(L::kRecordRegisters) + "\n";
    return n.VarDatenToPlc + " " + std::to_string(L::kRecordToPlc) + records + n.VarAuftragToPlc +
           " " + std::to_string(L::kAckToPlc) + " i2\n" + n.VarDatenFromPlc + " " +
           std::to_string(L::kRecordFromPlc) + records + n.VarAuftragFromPlc + " " +
           std::to_string(L::kCounterFromPlc) + " i2\n" + n.ZustandVariable + " " +
           std::to_string(L::kState) + " i2\n";
}

}  // namespace ravonel::modbus
