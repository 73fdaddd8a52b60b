/*
 * Turns the bridge's settings file into a BridgeConfig, or throws a ConfigError at the first
 * fault, so a caller gets a complete configuration or none. ReadBridgeConfig reads the file once
 * and works on that one text throughout: the machine names come first, since they decide which
 * sections may exist, then the shared settings, then one section per machine. Each machine's
 * folder is visited too, as its Ravonel.ini must exist and name its components. Two sets kept
 * across the machine loop refuse a folder or an identity used twice. Relative paths are resolved
 * against the file that names them.
 */
#include "Config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include "ModbusSettings.h"
#include "MqttSettings.h"
#include "SectionReader.h"
#include "config/Profile.h"
#include "outside/System.h"

namespace ravonel::bridge {

namespace {

using Reader = adapters::SectionReader<ConfigError>;

// Gives "." for a bare file name and keeps the root: "/a.ini" has its slash at 0, so one character
// is taken and the result is "/", not an empty string.
std::string FolderOf(const std::string& file) {
    const auto slash = file.rfind('/');
    return slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
}

// Strips blanks and tabs only; a string of nothing else becomes empty, which NameFits then
// refuses.
std::string Trim(std::string s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// Folds ASCII letters only, whatever the locale; that is enough for names NameFits has passed.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A machine's name is a label of its metrics and log lines: letters, digits, '_', '-', '.'.
bool NameFits(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!fits) return false;
    }
    return true;
}

// Splits the Machines list at its commas and keeps its order. "A, B" gives "A" from position 0,
// then " B" from position 2, trimmed to "B". An empty item, as after a trailing comma, fails
// NameFits, so the result has at least one name.
std::vector<std::string> Names(const Reader& bridge) {
    const std::string list = bridge.required("Machines");
    std::vector<std::string> names;
    std::set<std::string> seen;
    std::size_t start = 0;
    for (;;) {
        const auto comma = list.find(',', start);
        const std::string name =
            Trim(list.substr(start, comma == std::string::npos ? comma : comma - start));
        if (!NameFits(name))
            bridge.fail("Machines", "\"" + name +
                                        "\" is not a machine name (1 to 64 letters, digits, "
                                        "'_', '-' or '.')");
        // Compared without case because CheckSections folds section names too: "Press" and "press"
        // would both stand for one [Machine NAME] section.
        if (!seen.insert(Lower(name)).second)
            bridge.fail("Machines", "\"" + name + "\" is named twice");
        names.push_back(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return names;
}

// The machine's Ravonel.ini must name both of its components: a missing Kind would mean
// the simulated machine, which the bridge never takes unasked.
void CheckKinds(System& system, const MachineConfig& m, const std::string& where) {
    std::string text;
    try {
        text = system.ReadSettingsFile(m.iniFile);
    } catch (const FileFault& e) {
        throw ConfigError(m.iniFile + ": the file " + e.what() + " (the program folder of " +
                          where + ")");
    }
    const std::pair<const char*, const char*> kinds[] = {{mqtt::kSettingsSection, "sim or mqtt"},
                                                         {modbus::kPlcSection, "sim or modbus"}};
    for (const auto& [section, choices] : kinds) {
        // Only the presence of a value is checked here, not whether it is one of the choices; an
        // empty value counts as missing.
        const auto kind = ProfileLookup(text, section, "Kind");
        if (!kind || kind->empty())
            throw ConfigError(m.iniFile + ", section [" + section +
                              "], key Kind: missing; the bridge needs every machine to name "
                              "its component (" +
                              choices + ")");
    }
}

// The folder itself, links resolved, so that two names of one folder are one folder; a
// folder that is missing or not a folder is refused. A linked folder is followed, as the
// files in it are: the control's own files in it are written through no link.
std::string RealFolder(const Reader& section, const std::string& folder) {
    // stat follows links, so a link to a folder passes the test below as a folder.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        section.fail("Folder", "\"" + folder + "\" cannot be examined: " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) section.fail("Folder", "\"" + folder + "\" is not a folder");
    // With a null buffer realpath allocates the result itself, so it is copied into a string and
    // then released with free.
    char* real = ::realpath(folder.c_str(), nullptr);
    if (real == nullptr)
        section.fail("Folder", "\"" + folder + "\" cannot be resolved: " + std::strerror(errno));
    std::string resolved(real);
    std::free(real);
    return resolved;
}

// The sections of the bridge's file: [Bridge], one [Machine NAME] per machine, [Metrics]
// and [Health]; any other section, or an entry before the first section, is refused.
void CheckSections(std::string_view text, const std::string& file,
                   const std::vector<std::string>& machines) {
    // Built from the names in Machines, so a [Machine NAME] section whose machine is not listed
    // there is refused instead of being silently ignored.
    std::set<std::string> known = {adapters::LowerName(kBridgeSection),
                                   adapters::LowerName(kMetricsSection),
                                   adapters::LowerName(kHealthSection)};
    for (const std::string& name : machines)
        known.insert(adapters::LowerName(kMachineSectionPrefix + name));
    bool inSection = false;
    for (const ProfileLine& line : ProfileLines(text)) {
        const std::string at = file + " line " + std::to_string(line.number);
        if (line.kind == ProfileLine::Kind::Section) {
            inSection = true;
            if (known.count(adapters::LowerName(line.name)) == 0)
                throw ConfigError(at + ", section [" + line.name +
                                  "]: not a section of the bridge ([Bridge], [Machine NAME] "
                                  "for each of Machines, [Metrics], [Health])");
        } else if (!inSection) {
            throw ConfigError(at + ": \"" + line.name + "\" stands before the first section");
        }
    }
}

}  // namespace

// An absolute name is kept; any other is taken from the folder of the file, not from the working
// directory: "texts.txt" named in "/etc/b.ini" becomes "/etc/texts.txt".
std::string Beside(const std::string& file, const std::string& name) {
    if (!name.empty() && name.front() == '/') return name;
    return FolderOf(file) + "/" + name;
}

// Splits at the last colon, as an IPv6 address has colons of its own: "[::1]:9090" gives host
// "::1" and port 9090. An empty host is refused. The outputs are set only at the end, so a throw
// leaves them as they were.
void ParseListen(const std::string& text, const std::string& where, std::string& host, int& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw ConfigError(where + ": \"" + text + "\" is not HOST:PORT");
    std::string h = text.substr(0, colon);
    if (h.front() == '[') {
        if (h.size() < 3 || h.back() != ']')
            throw ConfigError(where + ": \"" + text + "\" is not [ADDRESS]:PORT");
        h = h.substr(1, h.size() - 2);
    }
    const std::string p = text.substr(colon + 1);
    // Stays -1 unless the text is one to five digits, so an empty port or a sign is refused below.
    // The length limit also keeps stoi within int: at most 99999, which the range test then
    // catches.
    int n = -1;
    if (!p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos)
        n = std::stoi(p);
    if (n < 0 || n > 65535)
        throw ConfigError(where + ": \"" + p + "\" is not a port from 0 to 65535");
    host = h;
    port = n;
}

int DefaultThreads() {
    // The standard lets hardware_concurrency return 0 when the count is unknown; the clamp makes
    // that one loop.
    const auto cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, kMostThreads);
}

BridgeConfig ReadBridgeConfig(System& system, const std::string& file) {
    std::string text;
    try {
        text = system.ReadSettingsFile(file);
    } catch (const FileFault& e) {
        throw ConfigError(file + ": the file " + e.what());
    }

    BridgeConfig c;
    c.file = file;
    const Reader bridge(text, file, kBridgeSection);
    bridge.strict(kBridgeKeys);
    const std::vector<std::string> names = Names(bridge);
    // Needs the names from Names, and runs before any machine's section is read.
    CheckSections(text, file, names);
    Reader(text, file, kMetricsSection).strict(kMetricsKeys);
    Reader(text, file, kHealthSection).strict(kHealthKeys);
    c.metrics = ReadMetricsConfig(text, file);
    // Without the key, texts stays empty, which CheckConfiguration takes as no text store to load.
    if (const auto texts = bridge.optional("Texts")) c.texts = Beside(file, *texts);
    c.language = bridge.number("Language", 0, 0x7FFFFFFF, 1033);
    c.threads = bridge.number("Threads", 1, kMostThreads, DefaultThreads());
    c.plcGraceSeconds = Reader(text, file, kHealthSection).number("PlcGraceSeconds", 0, 3600, 5);

    std::set<std::string> folders, identities;
    for (const std::string& name : names) {
        const Reader section(text, file, kMachineSectionPrefix + name);
        section.strict(kMachineKeys);
        MachineConfig m;
        m.name = name;
        // Called for its refusal alone: the number() call after it has a fallback of 0, which
        // would otherwise hide a missing key.
        section.required("Number");
        m.number = static_cast<std::int16_t>(section.number("Number", -32768, 32767, 0));
        m.current = static_cast<std::int16_t>(section.number("Current", -32768, 32767, 1));
        m.designation = section.required("Designation");
        m.folder = Beside(file, section.required("Folder"));
        while (m.folder.size() > 1 && m.folder.back() == '/') m.folder.pop_back();
        // Trailing slashes are already gone from the folder, except for a lone "/", so the path is
        // joined with one slash in the usual case.
        m.iniFile = m.folder + "/Ravonel.ini";
        CheckKinds(system, m, section.where("Folder"));
        // The set holds resolved paths, so a link and its target collide, while m.folder keeps the
        // path as configured.
        if (!folders.insert(RealFolder(section, m.folder)).second)
            section.fail("Folder", "\"" + m.folder + "\" is the folder of another machine too");
        // Designation and number must be unique as a pair: "Press" with 3 gives "Press_Ravonel_3",
        // so "Press" with 4 is still free. Unlike machine names, designations are compared with
        // case.
        if (!identities.insert(m.designation + "_Ravonel_" + std::to_string(m.number)).second)
            section.fail("Designation", "\"" + m.designation + "\" with number " +
                                            std::to_string(m.number) + " is another machine's too");
        c.machines.push_back(std::move(m));
    }
    return c;
}

}  // namespace ravonel::bridge
