// Reads the keys of one section of an INI text for an adapter's or a host's settings. A
// key that is missing or malformed raises the settings error with one message naming the
// file, the section and the key. A section of our own is read strictly (strict()): each
// reader lists the keys of its section beside the code that reads them.
#pragma once

#include <charconv>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "config/Profile.h"

namespace ravonel::adapters {

// The keys a section may hold.
using KeyList = std::span<const std::string_view>;

// A name in lower case (ASCII), as sections and keys are compared.
inline std::string LowerName(std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

template <class SettingsError>
class SectionReader {
  public:
    SectionReader(std::string_view text, const std::string& file, std::string section)
        : text_(text), file_(file), section_(std::move(section)) {}

    [[noreturn]] void fail(const std::string& key, const std::string& fault) const {
        throw SettingsError(where(key) + ": " + fault);
    }

    std::string where(const std::string& key) const {
        return file_ + ", section [" + section_ + "], key " + key;
    }

    // Refuses what a strict reading of the section does not take, naming the file, the
    // line, the section and the key: the section given twice, a key given twice, a key
    // that is not in `known`, a line in it that is not KEY=VALUE. A missing section is
    // no fault.
    void strict(KeyList known) const {
        const std::string self = LowerName(section_);
        bool inside = false;
        int header = 0;
        std::map<std::string, int> seen;  // key in lower case -> its first line
        for (const ProfileLine& line : ProfileLines(text_)) {
            const std::string at =
                file_ + " line " + std::to_string(line.number) + ", section [" + section_ + "]";
            if (line.kind == ProfileLine::Kind::Section) {
                inside = LowerName(line.name) == self;
                if (inside && header != 0)
                    throw SettingsError(at + ": the section is given twice (first on line " +
                                        std::to_string(header) + ")");
                if (inside) header = line.number;
                continue;
            }
            if (!inside) continue;
            if (line.kind == ProfileLine::Kind::Other)
                throw SettingsError(at + ": \"" + line.name + "\" is not a KEY=VALUE line");
            const std::string key = LowerName(line.name);
            bool listed = false;
            for (const std::string_view k : known) listed = listed || LowerName(k) == key;
            if (!listed) {
                std::string names;
                for (const std::string_view k : known)
                    names += (names.empty() ? "" : ", ") + std::string(k);
                throw SettingsError(at + ", key " + line.name + ": not a key of this section (" +
                                    names + ")");
            }
            const auto [first, fresh] = seen.emplace(key, line.number);
            if (!fresh)
                throw SettingsError(at + ", key " + line.name + ": given twice (first on line " +
                                    std::to_string(first->second) + ")");
        }
    }

    // The value, or nothing when the key is missing or has no value.
    std::optional<std::string> optional(const std::string& key) const {
        auto v = ProfileLookup(text_, section_, key);
        if (v && v->empty()) return std::nullopt;
        return v;
    }

    std::string required(const std::string& key) const {
        auto v = optional(key);
        if (!v) fail(key, "missing");
        return *v;
    }

    int number(const std::string& key, int low, int high, int fallback) const {
        const auto v = optional(key);
        if (!v) return fallback;
        int n = 0;
        const auto r = std::from_chars(v->data(), v->data() + v->size(), n);
        if (r.ec != std::errc() || r.ptr != v->data() + v->size() || n < low || n > high)
            fail(key, "\"" + *v + "\" is not a whole number from " + std::to_string(low) + " to " +
                          std::to_string(high));
        return n;
    }

  private:
    std::string_view text_;
    const std::string& file_;
    std::string section_;
};

}  // namespace ravonel::adapters
