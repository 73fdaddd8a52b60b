// The panel's language text store: the texts of the text keys in each language.
//
// File format, one text per line (UTF-8):
//
//   # a comment line (first non-blank character '#'); blank lines are ignored
//   1033 @Omniquay.System.11=Connection to the data server
//   1031 @Omniquay.System.11=Verbindung zum Datenserver
//
// A line is the language number (a decimal 32-bit integer), one or more blanks, the key
// (with its leading '@', no '='), '=' and the text: everything after the first '=' up to
// the end of the line, kept as it is (blanks and further '=' included; an empty text is
// allowed). Blanks around the language number and the key are ignored; a CR before the
// line end is dropped. Keys are matched without regard to (ASCII) letter case; a later
// line for the same language and key replaces an earlier one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravonel::lang {

class TextStore {
  public:
    // Parses the text of a store file. A malformed line answers false, with `error` saying
    // "line N: what is wrong"; the store then holds the lines before it.
    bool parse(std::string_view text, std::string& error);
    // Reads and parses a file; `error` names the file when it cannot be read.
    bool load(const std::string& path, std::string& error);

    // The text of `key` in `language`, or nothing when the store has none.
    std::optional<std::string> find(std::int32_t language, std::string_view key) const;
    // The languages that have at least one text, in ascending order.
    std::vector<std::int32_t> languages() const;
    bool empty() const { return texts_.empty(); }

  private:
    std::map<std::pair<std::int32_t, std::string>, std::string> texts_;  // key upper-cased
};

}  // namespace ravonel::lang
