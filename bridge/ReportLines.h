// The bridge's report lines and error lines of one machine (or of the reports outside
// every machine), folded: a first coming is one line at once, its repeats are summed up in
// one line at most once a minute (tools/RepeatFold.h). The reports are folded by number,
// the error lines by number and text without their time of day.
#pragma once

#include <cstdint>
#include <string>

#include "RepeatFold.h"
#include "Service.h"

namespace ravonel::bridge {

// A report as its line shows it.
struct Said {
    double number = 0;
    std::string description;
    std::string source;
    std::string text;
};

// The bridge's lines of one machine's reports (or of those outside every machine): a
// report number's first coming is a line, its repeats are summed up at most once a minute.
// The bridge folds by number, not by text as the panel's list does: a PLC that refuses
// fails the control's reads and writes with texts that differ only in the call.
class ReportLines {
  public:
    ReportLines(Log& log, std::string machine);
    ReportLines(const ReportLines&) = delete;
    ReportLines& operator=(const ReportLines&) = delete;

    // A report at `now` (wall-clock seconds).
    void add(Said said, double now);
    void flush(double now) { fold_.flush(now); }
    void finish(double now) { fold_.finish(now); }

  private:
    Log& log_;
    std::string machine_;
    tools::RepeatFold<Said> fold_;
};

// The bridge's lines of one machine's error lines: the control writes the time of day in
// front of each, so a line that comes again with a new time is the same line, folded as a
// report is.
class ErrorLines {
  public:
    struct Shown {
        std::int16_t number = 0;
        std::string line;
    };
    ErrorLines(Log& log, std::string machine);
    ErrorLines(const ErrorLines&) = delete;
    ErrorLines& operator=(const ErrorLines&) = delete;

    // A new error line of the control at `now`.
    void add(std::int16_t number, const std::string& line, double now);
    void flush(double now) { fold_.flush(now); }
    void finish(double now) { fold_.finish(now); }

  private:
    Log& log_;
    std::string machine_;
    tools::RepeatFold<Shown> fold_;
};

}  // namespace ravonel::bridge
