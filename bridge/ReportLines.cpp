/*
 * Both classes pass what they are given through a fold. When the fold's add() answers true the
 * line is logged at once; the summed repeats reach the log later, through the callback set in the
 * constructor.
 */
#include "ReportLines.h"

#include <cstdio>
#include <utility>

namespace ravonel::bridge {

ReportLines::ReportLines(Log& log, std::string machine)
    : log_(log),
      machine_(std::move(machine)),
      fold_([this](const Said& s, long repeats, double since, double) {
          log_.repeats(machine_, s.number, s.description, s.source, s.text, repeats, since);
      }) {}

void ReportLines::add(Said said, double now) {
    char key[32];
    std::snprintf(key, sizeof key, "%.15g", said.number);
    // Copied first, because `said` is moved into the fold while its texts are still needed for the
    // line.
    const Said shown = said;
    if (fold_.add(key, std::move(said), now))
        log_.report(machine_, shown.number, shown.description, shown.source, shown.text);
}

namespace {

// The line without a leading "hh:mm:ss ".
std::string WithoutTime(const std::string& line) {
    // A '0' here stands for any digit, other characters must match: "12:34:56 Fault" gives
    // "Fault", "1:02:03 Fault" stays whole.
    const std::string form = "00:00:00 ";
    if (line.size() < form.size()) return line;
    for (std::size_t i = 0; i < form.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (form[i] == '0' ? !digit : line[i] != form[i]) return line;
    }
    return line.substr(form.size());
}

}  // namespace

ErrorLines::ErrorLines(Log& log, std::string machine)
    : log_(log),
      machine_(std::move(machine)),
      fold_([this](const Shown& s, long repeats, double since, double) {
          log_.errorLine(machine_, s.number, s.line, repeats, since);
      }) {}

void ErrorLines::add(std::int16_t number, const std::string& line, double now) {
    // Only the key loses the time; the line logged keeps it.
    if (fold_.add(std::to_string(number) + ' ' + WithoutTime(line), Shown{number, line}, now))
        log_.errorLine(machine_, number, line);
}

}  // namespace ravonel::bridge
