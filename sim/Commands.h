// The commands of the scenario language, one row each: its word, its form, what it does,
// the check that runs while the scenario is read and the run against the controls. The
// parser, the runner and ravonel-sim --help all take the commands from this table.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "Scenario.h"

namespace ravonel::sim {

class Runner;

// What checking knows as it reads the lines: the selected control and the destroyed ones.
struct CheckState {
    std::string selected = "1";
    std::set<std::string> destroyed;
};

// One command being checked: its words, the checking state and the on-yield depth.
struct Checking {
    CheckState& state;
    Command& cmd;
    int depth = 0;
    std::string_view usage;  // the command's form, for the argument-count messages

    const std::vector<std::string>& words() const { return cmd.words; }
    std::size_t args() const { return cmd.words.size() - 1; }
    // "missing argument: FORM" or "too many arguments: FORM" outside lo..hi, else "".
    std::string count(std::size_t lo, std::size_t hi, std::string_view form) const;
    std::string count(std::size_t lo, std::size_t hi) const { return count(lo, hi, usage); }
    // "" while the selected control exists.
    std::string addressed() const;
    // Checks word i as a VALUE and keeps it in the command.
    std::string value(std::size_t i);
    // Checks an optional fail count at word i: N or always.
    std::string failCount(std::size_t i) const;
};

struct CommandKind {
    std::string_view word;
    std::string_view usage;    // the command's form
    std::string_view summary;  // what it does, one line
    std::string (*check)(Checking& c);
    void (*run)(Runner& r, const Command& cmd);
};

// Every command of the language, in the order of the help text.
std::span<const CommandKind> CommandTable();

// The command of a word, or null.
const CommandKind* FindCommand(std::string_view word);

// Checks one command (words already split) and fills the parts of `cmd`; answers "" or
// what is wrong.
std::string CheckCommand(CheckState& state, Command& cmd, int depth);

}  // namespace ravonel::sim
