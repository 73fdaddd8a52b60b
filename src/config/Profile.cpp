/*
 * Reads and edits INI text held in memory, and wraps that in file access through System. EachLine
 * cuts the text into lines and Classify says what each one is; lookup, listing and update are all
 * built on this pair, so they agree on what counts as a section or an entry. The pieces they pass
 * around are views and byte offsets into the caller's text, which must stay alive and unchanged
 * meanwhile. An update copies the bytes around the changed spot as they are, so comments, blank
 * lines and line ends survive.
 */
#include "config/Profile.h"

#include <utility>

#include "outside/System.h"

namespace ravonel {

namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Folds ASCII letters only, whatever the locale. Other bytes, such as those of UTF-8 letters, must
// match exactly in section and key names.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// One line of the text: its bytes are [begin, end); its content stops before its line
// end at contentEnd; `terminated` when it ends in LF.
struct Line {
    std::size_t begin = 0;
    std::size_t contentEnd = 0;
    std::size_t end = 0;
    bool terminated = false;
};

enum class Kind { Blank, Comment, Section, Entry, Other };

// What a line is, with the section name or the key, and for an entry the offset of the
// first byte after its '='.
struct Parsed {
    Kind kind = Kind::Other;
    std::string_view name;
    std::size_t valueBegin = 0;
};

// Decides by the first non-blank character, so indented headers and comments count too. A line
// starting with '[' but lacking ']' stays Other and therefore does not end the section before it.
Parsed Classify(std::string_view text, const Line& line) {
    std::size_t begin = line.begin;
    // A byte-order mark in front of the first line is no part of its content.
    if (begin == 0 && text.substr(0, kUtf8Mark.size()) == kUtf8Mark) begin = kUtf8Mark.size();
    if (begin > line.contentEnd) begin = line.contentEnd;
    const std::string_view content = text.substr(begin, line.contentEnd - begin);
    const std::string_view trimmed = Trim(content);
    Parsed p;
    if (trimmed.empty()) {
        p.kind = Kind::Blank;
    } else if (trimmed.front() == ';') {
        p.kind = Kind::Comment;
    } else if (trimmed.front() == '[') {
        const std::size_t close = trimmed.find(']');
        if (close != std::string_view::npos) {
            p.kind = Kind::Section;
            p.name = Trim(trimmed.substr(1, close - 1));
        }
    } else {
        const std::size_t equals = content.find('=');
        if (equals != std::string_view::npos) {
            p.kind = Kind::Entry;
            p.name = Trim(content.substr(0, equals));
            // An offset into the whole text, not into the line, so that an update can splice
            // there. In "[a]\nk = 5" the line begins at 4 and '=' is 2 further on, which gives 7.
            p.valueBegin = begin + equals + 1;
        }
    }
    return p;
}

// Calls visit(line) for each line until it answers false.
template <class Visit>
void EachLine(std::string_view text, Visit visit) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        Line line;
        line.begin = begin;
        const std::size_t lf = text.find('\n', begin);
        line.terminated = lf != std::string_view::npos;
        line.end = line.terminated ? lf + 1 : text.size();
        line.contentEnd = line.terminated ? lf : text.size();
        // Only one CR is dropped, and also on a last line without LF. The test against `begin`
        // keeps the look back inside this line.
        if (line.contentEnd > begin && text[line.contentEnd - 1] == '\r') --line.contentEnd;
        if (!visit(line)) return;
        begin = line.end;
    }
}

// The line end of the file's first line; CR LF when it has none.
std::string_view LineEndOf(std::string_view text) {
    // New lines follow the file's first line end, so an LF file stays LF; an empty or new file
    // gets CR LF.
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) return "\r\n";
    return (lf > 0 && text[lf - 1] == '\r') ? std::string_view("\r\n") : std::string_view("\n");
}

// The line end that completes an unterminated last line ending in `bytes`.
std::string_view Completion(std::string_view bytes, std::string_view eol) {
    // A last line that already ends in CR needs only the LF; adding CR LF there would double the
    // CR.
    return (!bytes.empty() && bytes.back() == '\r') ? std::string_view("\n") : eol;
}

bool HasBreak(std::string_view s) {
    // The length 3 is given explicitly because the set contains a zero byte, where a plain C
    // string would end.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

}  // namespace

// Answers nothing for a missing entry but an empty string for "key=", and callers rely on the
// difference. Among duplicate keys in the section the first wins.
std::optional<std::string> ProfileLookup(std::string_view text, std::string_view section,
                                         std::string_view key) {
    section = Trim(section);
    key = Trim(key);
    if (key.empty()) return std::nullopt;
    bool inSection = false;
    bool sectionSeen = false;
    std::optional<std::string> found;
    EachLine(text, [&](const Line& line) {
        const Parsed p = Classify(text, line);
        if (p.kind == Kind::Section) {
            if (sectionSeen) return false;  // only the first section of the name counts
            inSection = SameName(p.name, section);
            sectionSeen = inSection;
        } else if (p.kind == Kind::Entry && inSection && SameName(p.name, key)) {
            found = std::string(Trim(text.substr(p.valueBegin, line.contentEnd - p.valueBegin)));
            return false;
        }
        return true;
    });
    return found;
}

std::vector<ProfileLine> ProfileLines(std::string_view text) {
    std::vector<ProfileLine> lines;
    int number = 0;
    EachLine(text, [&](const Line& line) {
        // Counted before blank lines and comments are skipped, so the numbers are positions in the
        // file, starting at 1.
        ++number;
        const Parsed p = Classify(text, line);
        ProfileLine l;
        l.number = number;
        switch (p.kind) {
            case Kind::Blank:
            case Kind::Comment:
                return true;
            case Kind::Section:
                l.kind = ProfileLine::Kind::Section;
                l.name = std::string(p.name);
                break;
            case Kind::Entry:
                l.kind = ProfileLine::Kind::Entry;
                l.name = std::string(p.name);
                break;
            case Kind::Other:
                l.name = std::string(Trim(text.substr(line.begin, line.contentEnd - line.begin)));
                break;
        }
        lines.push_back(std::move(l));
        return true;
    });
    return lines;
}

// Refuses whatever would not read back as the same entry: a line break would split the line, ']'
// would end the section name early, '=' would cut the key short, and a leading ';' or '[' would
// turn the entry into a comment or header. The key is trimmed first, so " ;x" is caught as well.
// An empty section name is allowed.
bool ProfileEntryWritable(std::string_view section, std::string_view key, std::string_view value) {
    section = Trim(section);
    key = Trim(key);
    if (HasBreak(section) || HasBreak(key) || HasBreak(value)) return false;
    if (section.find(']') != section.npos) return false;
    if (key.empty() || key.find('=') != key.npos || key.front() == ';' || key.front() == '[')
        return false;
    return true;
}

// Has three outcomes: replace the value of the first matching entry, add an entry to the existing
// section, or append a new section at the end. It does not check the names itself;
// WriteProfileString runs ProfileEntryWritable beforehand.
std::string ProfileUpdate(std::string_view text, std::string_view section, std::string_view key,
                          std::string_view value) {
    section = Trim(section);
    key = Trim(key);
    value = Trim(value);
    const std::string_view eol = LineEndOf(text);

    bool inSection = false;
    bool sectionSeen = false;
    Line lastFilled;  // the section's last non-blank line, its header at least
    std::optional<std::pair<std::size_t, std::size_t>> oldValue;
    EachLine(text, [&](const Line& line) {
        const Parsed p = Classify(text, line);
        if (p.kind == Kind::Section) {
            if (sectionSeen) return false;
            inSection = SameName(p.name, section);
            sectionSeen = inSection;
        } else if (inSection && p.kind == Kind::Entry && SameName(p.name, key)) {
            // The range runs from just after '=' to the line's content end, so blanks around the
            // old value go while the key's spelling and the line end stay: "Key = 5\r\n" set to 7
            // becomes "Key =7\r\n".
            oldValue.emplace(p.valueBegin, line.contentEnd);
            return false;
        }
        // Skipping blank lines puts a new entry before the gap that separates sections. Adding y=2
        // to A in "[A]\nx=1\n\n[B]\n" gives "[A]\nx=1\ny=2\n\n[B]\n".
        if (inSection && p.kind != Kind::Blank) lastFilled = line;
        return true;
    });

    std::string out;
    out.reserve(text.size() + section.size() + key.size() + value.size() + 8);
    if (oldValue) {
        out.append(text.substr(0, oldValue->first));
        out.append(value);
        out.append(text.substr(oldValue->second));
        return out;
    }
    const auto entryLine = [&] {
        out.append(key);
        out.push_back('=');
        out.append(value);
        out.append(eol);
    };
    if (sectionSeen) {
        out.append(text.substr(0, lastFilled.end));
        if (!lastFilled.terminated)
            out.append(
                Completion(text.substr(lastFilled.begin, lastFilled.end - lastFilled.begin), eol));
        entryLine();
        out.append(text.substr(lastFilled.end));
        return out;
    }
    out.append(text);
    // Without this a header appended to an unterminated last line would become part of that line.
    if (!text.empty() && text.back() != '\n') out.append(Completion(text, eol));
    out.push_back('[');
    out.append(section);
    out.push_back(']');
    out.append(eol);
    entryLine();
    return out;
}

// The fallback is for an empty value only. Text without leading digits gives 0, and digits stop at
// the first other character, so "12ab" gives 12. Larger numbers wrap to 16 bits: "70000" gives
// 4464 and "40000" gives -25536.
std::int16_t ProfileNumber(std::string_view value, std::int16_t fallback) {
    value = Trim(value);
    if (value.empty()) return fallback;
    bool negative = false;
    if (value.front() == '+' || value.front() == '-') {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    std::uint16_t number = 0;  // the number modulo 2^16, so any length of digits is fine
    for (const char c : value) {
        if (c < '0' || c > '9') break;
        number = static_cast<std::uint16_t>(number * 10u + static_cast<unsigned>(c - '0'));
    }
    if (negative) number = static_cast<std::uint16_t>(0u - number);
    return static_cast<std::int16_t>(number);
}

// A missing file, a missing entry and an empty value all give the fallback, so a stored number
// equal to the fallback cannot be told from them.
std::int16_t GetProfileInt(System& system, const std::string& section, const std::string& key,
                           std::int16_t fallback, const std::string& file) {
    if (!system.FileExists(file)) return fallback;
    const std::string text = system.ReadFile(file);
    const std::optional<std::string> value = ProfileLookup(text, section, key);
    return value ? ProfileNumber(*value, fallback) : fallback;
}

std::string GetProfileString(System& system, const std::string& section, const std::string& key,
                             std::size_t size, const std::string& file) {
    // Size 0 has to leave here, since `size - 1` below would wrap to a huge number.
    if (size == 0 || !system.FileExists(file)) return {};
    const std::string text = system.ReadFile(file);
    std::optional<std::string> value = ProfileLookup(text, section, key);
    if (!value) return {};
    // `size` includes room for a terminating zero, so 255 keeps at most 254 bytes.
    if (value->size() > size - 1) value->resize(size - 1);
    return *value;
}

std::string ProfileWorkingFile(const std::string& file) {
    return file + ".tmp";
}

// Answers false only for names or values that cannot be written; failures of System leave as
// exceptions. A missing file is treated as empty text and so gets created.
bool WriteProfileString(System& system, const std::string& section, const std::string& key,
                        const std::string& value, const std::string& file) {
    if (!ProfileEntryWritable(section, key, value)) return false;
    std::string text;
    if (system.FileExists(file)) text = system.ReadFile(file);
    const std::string updated = ProfileUpdate(text, section, key, value);
    text.clear();
    text.shrink_to_fit();
    const std::string working = ProfileWorkingFile(file);
    try {
        // The new text goes to a second file that then takes the old one's name, so a failure
        // while writing does not leave `file` half written.
        system.WriteFile(working, updated);
        system.RenameFile(working, file);
    } catch (...) {
        // The old file stays as it was; the working file is only debris now.
        try {
            if (system.FileExists(working)) system.RemoveFile(working);
        } catch (...) {
        }
        // Passes on the first failure; the inner handler swallows cleanup errors so that they
        // cannot replace it.
        throw;
    }
    return true;
}

}  // namespace ravonel
