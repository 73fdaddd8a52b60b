/*
 * Fills a map from language number and key to text out of line-based input, and answers look-ups
 * from it. load reads a whole file into memory and hands it to parse, which stores good lines as
 * it goes and stops at the first malformed one. parse does not clear the map, so a second file
 * adds to the first and replaces the texts both define.
 */
#include "TextStore.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>

namespace ravonel::lang {

namespace {

// Bytes outside a to z pass unchanged, so UTF-8 sequences survive and the result does not depend
// on the locale.
std::string Upper(std::string_view s) {
    std::string u(s);
    for (char& c : u) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return u;
}

// A language number: decimal, an optional '+', within 32 bits.
std::optional<std::int32_t> LanguageNumber(std::string_view word) {
    // std::from_chars accepts no plus sign, hence the cut. Its end pointer must also reach the end
    // of the word, so "1033x" is refused.
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    std::int32_t n = 0;
    const auto r = std::from_chars(word.data(), word.data() + word.size(), n);
    if (word.empty() || r.ec != std::errc() || r.ptr != word.data() + word.size()) {
        return std::nullopt;
    }
    return n;
}

// The result is a view into the same buffer, which parse needs when it subtracts the data pointers
// to find where the key starts.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool TextStore::parse(std::string_view text, std::string& error) {
    int number = 0;
    while (!text.empty()) {
        ++number;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view trimmed = Trim(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        const auto blank = trimmed.find_first_of(" \t");
        // blank counts from the trimmed text, equals from the whole line. In "  1033 @A=x" they
        // are 4 and 9; adding the two blanks cut off in front puts the key start at 6, and the key
        // is cut from " @A".
        const auto equals = line.find('=');
        if (blank == std::string_view::npos || equals == std::string_view::npos) {
            error = "line " + std::to_string(number) + ": expected LANGUAGE KEY=TEXT";
            return false;
        }
        const auto language = LanguageNumber(trimmed.substr(0, blank));
        if (!language) {
            error = "line " + std::to_string(number) +
                    ": not a language number: " + std::string(trimmed.substr(0, blank));
            return false;
        }
        // The key runs from after the language number to the first '='.
        const auto keyStart = static_cast<std::size_t>(trimmed.data() - line.data()) + blank;
        if (equals < keyStart) {
            error = "line " + std::to_string(number) + ": expected LANGUAGE KEY=TEXT";
            return false;
        }
        const std::string_view key = Trim(line.substr(keyStart, equals - keyStart));
        if (key.empty()) {
            error = "line " + std::to_string(number) + ": empty key";
            return false;
        }
        texts_[{static_cast<std::int32_t>(*language), Upper(key)}] =
            std::string(line.substr(equals + 1));
    }
    return true;
}

bool TextStore::load(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot read the file";
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad()) {
        error = path + ": cannot read the file";
        return false;
    }
    std::string why;
    if (!parse(all.str(), why)) {
        error = path + ": " + why;
        return false;
    }
    return true;
}

std::optional<std::string> TextStore::find(std::int32_t language, std::string_view key) const {
    auto it = texts_.find({language, Upper(key)});
    if (it == texts_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::int32_t> TextStore::languages() const {
    std::vector<std::int32_t> out;
    // The map is ordered by language first, so the entries of one language lie together and
    // comparing with the last number suffices: 1031, 1031, 1033 gives 1031, 1033.
    for (const auto& [k, v] : texts_) {
        if (out.empty() || out.back() != k.first) out.push_back(k.first);
    }
    return out;
}

}  // namespace ravonel::lang
