/*
 * Turns scenario text into a list of checked commands before anything runs. ParseScenario cuts the
 * text at newlines, has SplitWords break up each line and hands the words to CheckCommand, with
 * one CheckState carried from line to line. The first failure ends the parse without a scenario,
 * and its reason passes through Shown into the error text.
 */
#include "Scenario.h"

#include "Commands.h"

namespace ravonel::sim {

namespace {

// A message as it can be shown on a terminal: control characters as \xNN, cut when long.
std::string Shown(const std::string& message) {
    constexpr std::size_t kMaxShown = 200;
    std::string out;
    for (unsigned char c : message) {
        // The limit is tested before each append, so an escape starting at length 199 ends at 203,
        // and the dots make 206.
        if (out.size() >= kMaxShown) {
            out += "...";
            break;
        }
        if (c < 0x20 || c == 0x7F) {
            static const char* kHex = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

bool SplitWords(std::string_view line, std::vector<std::string>& words, std::string& why) {
    words.clear();
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        // A line holding only a comment succeeds with no words.
        if (c == '#') break;
        std::string word;
        if (c == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                const char q = line[i];
                // A backslash escapes only a quote or another backslash; before other characters
                // it stays, so "C:\dir" keeps its backslash.
                if (q == '\\' && i + 1 < n && (line[i + 1] == '"' || line[i + 1] == '\\')) {
                    word += line[i + 1];
                    i += 2;
                } else if (q == '"') {
                    ++i;
                    closed = true;
                    break;
                } else {
                    word += q;
                    ++i;
                }
            }
            if (!closed) {
                why = "unterminated quote";
                return false;
            }
            // A closing quote must end the word: "a"b is refused, not read as one or two words.
            if (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '#') {
                why = "text right after a closing quote";
                return false;
            }
        } else {
            while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
                   line[i] != '#') {
                if (line[i] == '"') {
                    why = "quote inside a word (quote the whole word)";
                    return false;
                }
                word += line[i];
                ++i;
            }
        }
        words.push_back(std::move(word));
    }
    return true;
}

std::optional<Scenario> ParseScenario(std::string_view text, std::string& error) {
    Scenario scenario;
    CheckState state;
    int number = 0;
    while (!text.empty()) {
        // Blank and comment lines count too, so that messages give the line number of the text.
        ++number;
        const auto end = text.find('\n');
        // Without a final newline, end is npos and substr takes the rest.
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        Command cmd;
        cmd.line = number;
        std::string why;
        if (!SplitWords(line, cmd.words, why)) {
            error = "line " + std::to_string(number) + ": " + Shown(why);
            return std::nullopt;
        }
        if (cmd.words.empty()) continue;
        why = CheckCommand(state, cmd, 0);
        // An empty reason means the command was accepted.
        if (!why.empty()) {
            error = "line " + std::to_string(number) + ": " + Shown(why);
            return std::nullopt;
        }
        scenario.commands.push_back(std::move(cmd));
    }
    return scenario;
}

}  // namespace ravonel::sim
