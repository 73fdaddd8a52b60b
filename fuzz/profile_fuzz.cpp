// INI text: reading any text never fails, and writing an entry changes only the entry's
// own line (or adds the entry, and its section header, and the line end the last line
// lacked), keeping every other line byte for byte, and reads back as written.
//
// Input: SECTION \0 KEY \0 VALUE \0 TEXT; with fewer separators the whole input is the
// text and the entry General/LogfileLevel=3 is written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "config/Profile.h"

namespace {

using ravonel::fuzz::Require;

std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        const std::size_t n = lf == std::string_view::npos ? text.size() : lf + 1;
        out.push_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return out;
}

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool EndsWithLineEnd(std::string_view line) {
    return !line.empty() && line.back() == '\n';
}

std::string_view Terminator(std::string_view line) {
    if (!EndsWithLineEnd(line)) return "";
    return line.size() >= 2 && line[line.size() - 2] == '\r' ? "\r\n" : "\n";
}

void CheckWrite(std::string_view text, std::string_view section, std::string_view key,
                std::string_view value) {
    const std::string out = ravonel::ProfileUpdate(text, section, key, value);
    const std::string detail = "text [" + std::string(text) + "]\nwritten [" + out + "]";

    const auto back = ravonel::ProfileLookup(out, section, key);
    Require(back && *back == Trimmed(value), "the entry reads back as written", detail);

    const auto a = Lines(text);
    const auto b = Lines(out);
    std::size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
           a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
        ++suffix;
    const std::size_t changed = a.size() - prefix - suffix;
    const std::size_t added = b.size() - prefix - suffix;
    if (changed == 0) {
        // Nothing changed, or the entry's line (and its section header) added.
        Require(added <= 2, "a write adds at most a section header and an entry", detail);
    } else {
        Require(changed == 1, "a write changes at most one line", detail);
        const std::string_view old = a[prefix];
        const std::string_view now = b[prefix];
        if (prefix + 1 == a.size() && !EndsWithLineEnd(old) && now.substr(0, old.size()) == old &&
            Trimmed(now.substr(old.size())).find_first_not_of("\r\n") == std::string_view::npos) {
            // The unterminated last line, completed so that new lines can follow it.
            Require(added >= 2 && added <= 3, "only new lines follow a completed last line",
                    detail);
        } else {
            // The entry's own line: everything up to its '=' and its line end kept.
            Require(added == 1, "a changed entry stays one line", detail);
            const std::size_t eq = old.find('=');
            Require(eq != std::string_view::npos && now.substr(0, eq + 1) == old.substr(0, eq + 1),
                    "the entry keeps its line up to its '='", detail);
            Require(Terminator(old) == Terminator(now), "the entry keeps its line end", detail);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view section = "General", key = "LogfileLevel", value = "3", text = input;
    std::vector<std::string_view> parts;
    std::string_view rest = input;
    for (int i = 0; i < 3; ++i) {
        const std::size_t zero = rest.find('\0');
        if (zero == std::string_view::npos) break;
        parts.push_back(rest.substr(0, zero));
        rest.remove_prefix(zero + 1);
    }
    if (parts.size() == 3) {
        section = parts[0];
        key = parts[1];
        value = parts[2];
        text = rest;
    }

    // Reading never fails, whatever the text and the names.
    const auto found = ravonel::ProfileLookup(text, section, key);
    if (found) ravonel::ProfileNumber(*found, 7);
    ravonel::ProfileNumber(text, 7);

    if (ravonel::ProfileEntryWritable(section, key, value)) CheckWrite(text, section, key, value);
    return 0;
}
