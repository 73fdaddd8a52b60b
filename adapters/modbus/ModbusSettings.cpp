/*
 * Turns the INI text and the tag files it names into one ChannelSettings per channel, in the order
 * in which Channels lists them. ReadModbusSettings settles the list of names first, then looks for
 * channel sections that match none of them, and only then reads each channel's section and tag
 * file. Faults in reading a file or parsing its tags are raised again as ModbusSettingsError, so
 * the first fault ends the reading and no partial list comes back.
 */
#include "ModbusSettings.h"

#include <charconv>
#include <optional>

#include "SectionReader.h"
#include "config/Profile.h"
#include "outside/System.h"

namespace ravonel::modbus {

namespace {

using Reader = adapters::SectionReader<ModbusSettingsError>;

std::string Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// A name that starts at the root stands as it is; another is put behind the INI file's folder:
// "ch1.tag" named in "/etc/plc/a.ini" becomes "/etc/plc/ch1.tag". If iniFile has no slash, the
// name stays unchanged.
std::string Resolve(const std::string& name, const std::string& iniFile) {
    if (!name.empty() && name.front() == '/') return name;
    const auto slash = iniFile.rfind('/');
    return (slash == std::string::npos ? std::string() : iniFile.substr(0, slash + 1)) + name;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A "." is refused because ChannelOf ends a variable's channel at the first one. The cast to
// unsigned char keeps bytes above 0x7F, as in UTF-8 names, from turning negative and passing for
// control characters.
bool ChannelName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name)
        if (c == '.' || c == ']' || c == ',' || c == ' ' || c == '\t' ||
            static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

// A [Channel NAME] section of a channel that Channels does not list: a typo in one of
// the two names, which would leave the section unread.
void RefuseUnlistedChannels(std::string_view text, const std::string& iniFile,
                            const std::vector<std::string>& names) {
    const std::string prefix = adapters::LowerName(kChannelSectionPrefix);
    for (const ProfileLine& line : ProfileLines(text)) {
        if (line.kind != ProfileLine::Kind::Section) continue;
        const std::string lower = adapters::LowerName(line.name);
        // rfind at position 0 tests for the prefix. The lowered copy serves this test; the channel
        // is cut from the original, so the message shows it as written.
        if (lower.rfind(prefix, 0) != 0) continue;
        const std::string channel = Trim(std::string_view(line.name).substr(prefix.size()));
        bool listed = false;
        for (const std::string& name : names) listed = listed || SameName(name, channel);
        if (!listed)
            throw ModbusSettingsError(iniFile + " line " + std::to_string(line.number) +
                                      ", section [" + line.name + "]: the channel " + channel +
                                      " is not in [Plc] Channels");
    }
}

}  // namespace

std::vector<ChannelSettings> ReadModbusSettings(System& system, const std::string& iniFile) {
    std::string text;
    try {
        text = system.ReadSettingsFile(iniFile);
    } catch (const FileFault& e) {
        throw ModbusSettingsError(iniFile + ", section [" + kPlcSection + "]: the file " +
                                  e.what());
    }
    const Reader plc(text, iniFile, kPlcSection);
    plc.strict(kPlcKeys);
    std::vector<std::string> names;
    const std::string list = plc.optional("Channels").value_or("Ch1");
    // The bound is <= so that a trailing comma is noticed: for "Ch1," start becomes 4, the list's
    // size, and the empty name found there is refused. After the last name start is size + 1,
    // which ends the loop.
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string name = Trim(std::string_view(list).substr(start, comma - start));
        if (!ChannelName(name))
            plc.fail("Channels", "\"" + list +
                                     "\" is not a list of channel names separated by commas "
                                     "(each without \".\" or blanks)");
        for (const std::string& other : names)
            if (SameName(other, name))
                plc.fail("Channels", "the channel " + name + " is listed twice");
        names.push_back(name);
        start = comma + 1;
    }
    // Runs before the channels' sections are read, so a misspelled section is reported by its line
    // and not as a missing Host of the listed channel.
    RefuseUnlistedChannels(text, iniFile, names);

    std::vector<ChannelSettings> channels;
    for (const std::string& name : names) {
        const Reader ini(text, iniFile, kChannelSectionPrefix + name);
        ini.strict(kChannelKeys);
        ChannelSettings c;
        c.name = name;
        c.host = ini.required("Host");
        c.port = ini.number("Port", 1, 65535, 502);
        c.unitId = ini.number("UnitId", 0, 255, 1);
        c.responseTimeoutMs = ini.number("ResponseTimeout", 1, 60000, 1000);
        const std::string order = ini.optional("WordOrder").value_or("high-first");
        if (order == "high-first")
            c.wordOrder = WordOrder::HighFirst;
        else if (order == "low-first")
            c.wordOrder = WordOrder::LowFirst;
        else
            ini.fail("WordOrder", "\"" + order + "\" is neither high-first nor low-first");
        c.tagFile = Resolve(ini.required("TagFile"), iniFile);
        std::string tags;
        try {
            tags = system.ReadSettingsFile(c.tagFile);
        } catch (const FileFault& e) {
            ini.fail("TagFile", "\"" + c.tagFile + "\": the file " + e.what());
        }
        try {
            // ParseTagFile compares the channel exactly, unlike SameName: with "ch1" in Channels,
            // a tag named "Ch1.X" is refused.
            c.tags = ParseTagFile(tags, c.tagFile, name);
        } catch (const TagFileError& e) {
            ini.fail("TagFile", e.what());
        }
        if (c.tags.empty()) ini.fail("TagFile", "\"" + c.tagFile + "\" lists no variable");
        channels.push_back(std::move(c));
    }
    return channels;
}

}  // namespace ravonel::modbus
