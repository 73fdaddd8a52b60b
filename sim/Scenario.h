// Scenarios: the language of ravonel-sim. A scenario is read and checked as a whole
// (Parse) before anything of it runs (Run).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TextStore.h"
#include "outside/Variant.h"

namespace ravonel::sim {

// One command of a scenario, its words unquoted.
struct Command {
    int line = 0;
    std::vector<std::string> words;
    std::optional<Variant> value;  // the checked VALUE of commands that take one
    std::string control;           // the control selected where the command stands
    std::vector<Command> queued;   // on-yield: the command it queues
};

struct Scenario {
    std::vector<Command> commands;
};

// Splits a line into words: blanks separate, "..." quotes with \" and \\, '#' outside
// quotes starts a comment. Answers false with `why` on an unterminated quote.
bool SplitWords(std::string_view line, std::vector<std::string>& words, std::string& why);

// Parses and checks a whole scenario; on the first malformed line answers nothing and
// sets `error` to "line N: what is wrong".
std::optional<Scenario> ParseScenario(std::string_view text, std::string& error);

struct RunOptions {
    std::string dir;                               // the program folder, already existing
    const lang::TextStore* texts = nullptr;              // the language texts, or null
    std::function<void(const std::string&)> out;   // one output line
    std::function<void(const std::string&)> warn;  // messages for standard error
};

// Runs a checked scenario against a fresh simulated machine; answers the exit status (0).
int RunScenario(const Scenario& scenario, const RunOptions& options);

}  // namespace ravonel::sim
