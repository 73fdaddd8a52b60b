/*
 * Implements a line-based command language that drives a simulated machine and the controls hosted
 * on it. Each command has a check function, which validates the words and returns an error text or
 * an empty string, and a run function, which acts on the Runner and repeats no validation.
 * CommandTable lists the pairs, FindCommand looks one up by its first word, and CheckCommand
 * performs the check half. Checks share a CheckState holding the selected control and the
 * destroyed names, so commands must be checked in script order. A command may run only after its
 * check has succeeded, because run functions dereference parse results and values without testing
 * them.
 */
#include "Commands.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "Machine.h"
#include "Runner.h"
#include "ValueText.h"
#include "config/Profile.h"

namespace ravonel::sim {

namespace {

// How deeply on-yield may queue an on-yield.
constexpr int kMaxQueueDepth = 64;
// CheckTick enforces this bound; RunTick itself parses with a wider range and relies on the check.
constexpr std::int64_t kMaxTicks = 1000000;
// Stays below INT32_MAX (2147483647), so a count that passes failCount fits the int returned by
// FailCount.
constexpr std::int64_t kMaxFailCount = 1000000000;

// Applies the Gregorian leap rule: 2000 is divisible by 400 and has a 29 February, 1900 is
// divisible by 100 only and has none. The month is tested before it indexes kDays, so month 0 or
// 13 never reaches the table.
bool ValidDate(int y, int m, int d) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 100 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Requires exactly n ASCII digits. CheckClock needs this before std::stoi, which would also take a
// sign, leading blanks or trailing text.
bool Digits(std::string_view s, std::size_t n) {
    if (s.size() != n) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Dereferences the parse result untested, so the word must already have passed the same range in
// CheckInit.
std::int16_t Int16(const std::string& word) {
    return static_cast<std::int16_t>(*ParseInteger(word, -32768, 32767));
}

// A fail count as the machine takes it: 1 when missing, kAlways for always.
int FailCount(const std::vector<std::string>& w, std::size_t i) {
    if (i >= w.size()) return 1;
    if (w[i] == "always") return kAlways;
    // The dereference relies on Checking::failCount having accepted this word; the range here is
    // wider than the one used there.
    return static_cast<int>(*ParseInteger(w[i], 0, INT32_MAX));
}

// True prints as -1, so bool fields look the same in the state line as 16-bit flags that hold -1.
std::string Flag(bool b) {
    return b ? "-1" : "0";
}
// Prints the number itself rather than folding it to -1 or 0, so an unusual flag value such as 1
// stays visible.
std::string Flag(std::int16_t f) {
    return std::to_string(f);
}

// A file that cannot be opened reads as an empty string, just like an empty file; the ini commands
// use this to start a new file. Binary mode keeps CR LF pairs as they are, which RunIniLine needs
// to detect the line ending.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    if (in) all << in.rdbuf();
    return all.str();
}

// Replaces the whole file. If the open fails, the stream is already in a failed state, the
// insertion does nothing and the result is false.
bool WriteAll(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// --- host and operator -------------------------------------------------------------------

std::string CheckControl(Checking& c) {
    std::string e;
    if (!(e = c.count(1, 1)).empty()) return e;
    // The selection is settled while checking, in script order, whereas a queued command runs at
    // some later yield; a selection made there could not apply to the lines that follow.
    if (c.depth > 0) return "on-yield cannot select a control (select it before the on-yield line)";
    const std::string& name = c.words()[1];
    if (name.empty()) return "empty control name";
    // A destroyed name stays in the set, so it cannot be selected or created again later in the
    // script.
    if (c.state.destroyed.count(name)) return "control " + name + " was destroyed";
    c.state.selected = name;
    // CheckCommand has already stored the previous selection in the command, so it must be
    // overwritten with the new name for RunControl.
    c.cmd.control = name;
    return "";
}

// Creates the control only when the name is not found, so selecting the same name again leaves the
// existing control untouched.
void RunControl(Runner& r, const Command& cmd) {
    if (!r.find(cmd.control)) r.create(cmd.control);
}

std::string CheckInit(Checking& c) {
    std::string e;
    if (!(e = c.count(3, 3)).empty()) return e;
    // Only the first two arguments are numbers; the third, the designation, is taken as free text.
    for (std::size_t i = 1; i <= 2; ++i) {
        if (!ParseInteger(c.words()[i], -32768, 32767)) {
            return "bad value: not a 16-bit integer: " + c.words()[i];
        }
    }
    return c.addressed();
}

void RunInit(Runner& r, const Command& cmd) {
    SimControl* c = r.target(cmd);
    if (!c) return;
    std::int16_t nummer = Int16(cmd.words[1]);
    std::int16_t aktuelle = Int16(cmd.words[2]);
    std::string bezeichnung = cmd.words[3];
    // The lambda refers to the locals of this function, so enter has to call it before RunInit
    // returns.
    r.enter(*c, cmd.line, [&](Ravonel& x) { x.Init(nummer, aktuelle, bezeichnung, true); });
}

// The commands without arguments that address the selected control.
std::string CheckPlain(Checking& c) {
    std::string e;
    if (!(e = c.count(0, 0)).empty()) return e;
    return c.addressed();
}

void RunStart(Runner& r, const Command& cmd) {
    // A null target makes the command do nothing. This can matter even after a successful check,
    // since a queued destroy is not recorded in the check state.
    if (SimControl* c = r.target(cmd)) r.enter(*c, cmd.line, [](Ravonel& x) { x.Start(true); });
}

void RunRefresh(Runner& r, const Command& cmd) {
    if (SimControl* c = r.target(cmd)) {
        r.enter(*c, cmd.line, [](Ravonel& x) {
            bool value = true;
            x.Refresh(value);
        });
    }
}

void RunHeight(Runner& r, const Command& cmd) {
    if (SimControl* c = r.target(cmd)) {
        r.enter(*c, cmd.line, [&](Ravonel& x) {
            const std::int32_t h = x.AbsoluteHoehe();
            // The line is written inside the entered call, so it takes its place in the trace
            // before anything enter does afterwards.
            r.trace.line("height " + std::to_string(h));
        });
    }
}

void RunTerminate(Runner& r, const Command& cmd) {
    if (SimControl* c = r.target(cmd)) {
        r.enter(*c, cmd.line, [](Ravonel& x) {
            bool value = true;
            x.Terminate(value);
        });
    }
}

std::string CheckDestroy(Checking& c) {
    std::string e = CheckPlain(c);
    // Only a direct destroy marks the name, which makes later lines addressing it fail their
    // check. When a queued destroy will run is unknown at check time, so such lines still pass and
    // depend on the null test after target.
    if (e.empty() && c.depth == 0) c.state.destroyed.insert(c.state.selected);
    return e;
}

void RunDestroy(Runner& r, const Command& cmd) {
    if (SimControl* c = r.target(cmd)) r.destroy(*c);
}

std::string CheckResize(Checking& c) {
    std::string e;
    if (!(e = c.count(1, 1)).empty()) return e;
    std::string why;
    // The r4: prefix turns the bare number into a typed value, so heights follow the same number
    // syntax as other values. RunResize must build the identical string, because it dereferences
    // the result.
    if (!ParseValue("r4:" + c.words()[1], why)) return "bad value: not a height: " + c.words()[1];
    return c.addressed();
}

void RunResize(Runner& r, const Command& cmd) {
    SimControl* c = r.target(cmd);
    if (!c) return;
    std::string why;
    // Changes the surface directly, without entering the control.
    c->surface->setHeight(ParseValue("r4:" + cmd.words[1], why)->toR4());
}

std::string CheckClick(Checking& c) {
    std::string e;
    if (!(e = c.count(1, 1)).empty()) return e;
    const std::string& button = c.words()[1];
    // RunClick treats every name other than reset and level as logfile, so a new button needs an
    // entry here and a branch in both places there.
    if (button != "reset" && button != "level" && button != "logfile") {
        return "unknown control: " + button + " (the buttons are reset, level, logfile)";
    }
    return c.addressed();
}

void RunClick(Runner& r, const Command& cmd) {
    SimControl* c = r.target(cmd);
    if (!c) return;
    const std::string& name = cmd.words[1];
    SimSurface& s = *c->surface;
    // The enabled state is read when the click runs, not when it is checked, because earlier
    // commands may have changed it. A disabled button leaves a trace line and its handler is not
    // called.
    const bool enabled = name == "reset"   ? s.resetEnabled()
                         : name == "level" ? s.levelEnabled()
                                           : s.logfileEnabled();
    if (!enabled) {
        r.trace.plain("click " + name + " ignored: disabled");
        return;
    }
    r.enter(*c, cmd.line, [&](Ravonel& x) {
        if (name == "reset") {
            x.CommandReset_Click();
        } else if (name == "level") {
            x.CommandLevel_Click();
        } else {
            x.CommandLogFile_Click();
        }
    });
}

std::string CheckLanguage(Checking& c) {
    std::string e;
    if (!(e = c.count(1, 1)).empty()) return e;
    if (!ParseInteger(c.words()[1], INT32_MIN, INT32_MAX)) {
        return "bad value: not a 32-bit integer: " + c.words()[1];
    }
    return c.addressed();
}

void RunLanguage(Runner& r, const Command& cmd) {
    SimControl* c = r.target(cmd);
    if (!c) return;
    const auto n = static_cast<std::int32_t>(*ParseInteger(cmd.words[1], INT32_MIN, INT32_MAX));
    // The surface gets the new language before the change handler runs, so a handler that asks the
    // surface sees the new value.
    c->surface->setLanguage(n);
    r.enter(*c, cmd.line, [n](Ravonel& x) { x.VWLanguage_LanguageChange(n); });
}

// --- time --------------------------------------------------------------------------------

std::string CheckClock(Checking& c) {
    std::string e;
    if (!(e = c.count(2, 2)).empty()) return e;
    const std::string& d = c.words()[1];
    const std::string& t = c.words()[2];
    // The length test comes first so that the index and substr calls stay in range, and Digits
    // comes before stoi. For 2024-02-30 the shape passes, but ValidDate allows only 28 + 1 days
    // and the date is refused.
    if (d.size() != 10 || d[4] != '-' || d[7] != '-' || !Digits(d.substr(0, 4), 4) ||
        !Digits(d.substr(5, 2), 2) || !Digits(d.substr(8, 2), 2) ||
        !ValidDate(std::stoi(d.substr(0, 4)), std::stoi(d.substr(5, 2)),
                   std::stoi(d.substr(8, 2)))) {
        return "bad date (YYYY-MM-DD): " + d;
    }
    // Hours end at 23 and seconds at 59, so 24:00:00 and a leap second of 60 are both refused.
    if (t.size() != 8 || t[2] != ':' || t[5] != ':' || !Digits(t.substr(0, 2), 2) ||
        !Digits(t.substr(3, 2), 2) || !Digits(t.substr(6, 2), 2) ||
        std::stoi(t.substr(0, 2)) > 23 || std::stoi(t.substr(3, 2)) > 59 ||
        std::stoi(t.substr(6, 2)) > 59) {
        return "bad time (HH:MM:SS): " + t;
    }
    return "";
}

// Cuts the words at the fixed positions CheckClock has verified, so no stoi here can throw for an
// accepted command.
void RunClock(Runner& r, const Command& cmd) {
    const auto& w = cmd.words;
    CivilTime t;
    t.year = std::stoi(w[1].substr(0, 4));
    t.month = std::stoi(w[1].substr(5, 2));
    t.day = std::stoi(w[1].substr(8, 2));
    t.hour = std::stoi(w[2].substr(0, 2));
    t.minute = std::stoi(w[2].substr(3, 2));
    t.second = std::stoi(w[2].substr(6, 2));
    r.system.setClock(t);
}

std::string CheckTick(Checking& c) {
    std::string e;
    if (!(e = c.count(0, 1)).empty()) return e;
    // Zero is accepted and makes RunTick do nothing; a missing count means one tick.
    if (c.args() == 1 && !ParseInteger(c.words()[1], 0, kMaxTicks)) {
        return "bad count (0 to " + std::to_string(kMaxTicks) + "): " + c.words()[1];
    }
    return "";
}

void RunTick(Runner& r, const Command& cmd) {
    const std::int64_t n = cmd.words.size() > 1 ? *ParseInteger(cmd.words[1], 0, INT64_MAX) : 1;
    for (std::int64_t i = 0; i < n; ++i) r.tick(cmd.line);
}

std::string CheckOnYield(Checking& c) {
    if (c.args() == 0) return std::string("missing argument: ") + std::string(c.usage);
    // The outermost command has depth 0, so on-yield is accepted at depths 0 to 63 and refused at
    // 64. This bounds the recursion through CheckCommand.
    if (c.depth >= kMaxQueueDepth) return "on-yield nested too deeply";
    Command inner;
    inner.line = c.cmd.line;
    // Drops the leading on-yield: "on-yield tick 5" gives an inner command with the words tick and
    // 5. It keeps the outer line number, so messages point at the script line.
    inner.words.assign(c.words().begin() + 1, c.words().end());
    // Checking the inner command now reports its errors before anything runs, and stores the
    // control selected at this line in it. The raised depth tells the inner check that it will run
    // later.
    std::string e = CheckCommand(c.state, inner, c.depth + 1);
    if (!e.empty()) return e;
    c.cmd.queued.push_back(std::move(inner));
    return "";
}

void RunOnYield(Runner& r, const Command& cmd) {
    // The check stores one inner command per on-yield. A nested on-yield sits inside it with its
    // own queued command, so running the outer one queues the next level.
    r.queue(cmd.queued.front());
}

// --- server and PLC ----------------------------------------------------------------------

std::string CheckServer(Checking& c) {
    if (c.args() == 0) return std::string("missing argument: ") + std::string(c.usage);
    std::string e;
    const std::string& what = c.words()[1];
    if (what == "item") {
        if (!(e = c.count(3, 3, "server item PATH VALUE")).empty()) return e;
        return c.value(3);
    }
    if (what == "status") {
        if (!(e = c.count(2, 2, "server status WORD")).empty()) return e;
        const std::string& word = c.words()[2];
        // A bare integer is accepted without filling cmd.value; RunServer recognises this case by
        // parsing the word again in the same range.
        if (ParseInteger(word, INT32_MIN, INT32_MAX)) return "";
        // Other words must look like a typed value: a colon, a bracket or the word empty. A plain
        // "abc" is therefore reported as no status word instead of reaching the value parser.
        if (word.find(':') == std::string::npos && word != "empty" &&
            word.find('[') == std::string::npos) {
            return "bad value: not a status word: " + word;
        }
        return c.value(2);
    }
    if (what == "fail") {
        if (!(e = c.count(2, 3, "server fail OP [N]")).empty()) return e;
        // RunServer dereferences the result of the same parse, so an unknown operation has to be
        // stopped here.
        if (!ParseServerOp(c.words()[2])) {
            return "unknown server operation: " + c.words()[2] +
                   " (create-first create-status start create-access connect register "
                   "unregister status read write)";
        }
        return c.failCount(3);
    }
    return "unknown server command: " + what + " (item, status, fail)";
}

void RunServer(Runner& r, const Command& cmd) {
    const auto& w = cmd.words;
    if (w[1] == "item") {
        r.machine.setItem(w[2], *cmd.value);
    } else if (w[1] == "status") {
        // Must try the integer first, as in CheckServer, because cmd.value is empty for that form.
        // The second argument passed to setStatusWord is true for a bare integer and false for a
        // typed value.
        if (auto n = ParseInteger(w[2], INT32_MIN, INT32_MAX)) {
            r.machine.setStatusWord(Variant::I4(static_cast<std::int32_t>(*n)), true);
        } else {
            r.machine.setStatusWord(*cmd.value, false);
        }
    } else {
        r.machine.failServer(*ParseServerOp(w[2]), FailCount(w, 3));
    }
}

std::string CheckNotify(Checking& c) {
    return c.count(1, 1);
}

void RunNotify(Runner& r, const Command& cmd) {
    // A path that cannot be delivered is a reported outcome and not a script error, so the check
    // does not look at the path.
    if (!r.machine.notify(cmd.words[1])) r.trace.plain("notify " + cmd.words[1] + " not delivered");
    // Comes after notify has returned and runs whether or not the notification was delivered.
    r.reap();
}

std::string CheckPlc(Checking& c) {
    if (c.args() == 0) return std::string("missing argument: ") + std::string(c.usage);
    std::string e;
    const auto& w = c.words();
    if (w[1] == "set") {
        if (!(e = c.count(3, 3, "plc set NAME VALUE")).empty()) return e;
        return c.value(3);
    }
    if (w[1] == "fail") {
        if (!(e = c.count(3, 4, "plc fail read|write NAME [N]")).empty()) return e;
        if (w[2] != "read" && w[2] != "write") {
            return "unknown plc operation: " + w[2] + " (read, write)";
        }
        // In "plc fail read NAME 3" the count is word 4, one place further than in "server fail OP
        // 3", because the operation and the name both precede it.
        return c.failCount(4);
    }
    return "unknown plc command: " + w[1] + " (set, fail)";
}

void RunPlc(Runner& r, const Command& cmd) {
    const auto& w = cmd.words;
    if (w[1] == "set") {
        r.machine.setPlc(w[2], *cmd.value);
    } else if (w[2] == "read") {
        r.machine.failPlcRead(w[3], FailCount(w, 4));
    } else {
        r.machine.failPlcWrite(w[3], FailCount(w, 4));
    }
}

// --- inspection --------------------------------------------------------------------------

std::string CheckShow(Checking& c) {
    if (c.args() == 0) return std::string("missing argument: ") + std::string(c.usage);
    std::string e;
    const std::string& what = c.words()[1];
    // These three read from the selected control and so fail once it is destroyed. The ini, plc
    // and server forms need no control and keep working.
    if (what == "state" || what == "surface" || what == "log") {
        if (!(e = c.count(1, 1, "show " + what)).empty()) return e;
        return c.addressed();
    }
    if (what == "ini") return c.count(1, 1, "show ini");
    if (what == "plc") return c.count(2, 2, "show plc NAME");
    if (what == "server") return c.count(2, 2, "show server PATH");
    return "unknown show command: " + what + " (state, surface, log, ini, plc, server)";
}

// Dereferences c.control, so the caller must make sure it is not null; RunShow does.
void ShowState(Runner& r, SimControl& c) {
    const Ravonel& x = *c.control;
    const KommZustand& k = x.kommZustand;
    r.trace.plain("state Schritt=" + std::to_string(k.Schritt) + " Zaehler=" +
                  std::to_string(k.Zaehler) + " Anzeige=" + std::to_string(k.Anzeige) +
                  " ServerStatus=" + std::to_string(k.ServerStatus) +
                  " Verbunden=" + Flag(k.Verbunden) + " AllesSenden=" + Flag(k.AllesSenden) +
                  " Beendet=" + Flag(k.Beendet) + " Timer=" + Flag(c.surface->timerEnabled()) +
                  " Zustand=" + std::to_string(x.Aktuell.Zustand) +
                  " Gemeldet=" + std::to_string(x.Gemeldet.Zustand) +
                  " Letzter=" + NumberText(k.LetzterAuftragFromPlc[1]));
}

void RunShow(Runner& r, const Command& cmd) {
    const auto& w = cmd.words;
    // The forms that need no control return before target is called.
    if (w[1] == "plc") {
        r.trace.plain("plc " + w[2] + " = " + ValueText(r.machine.plc(w[2])));
        return;
    }
    if (w[1] == "server") {
        r.trace.plain("server " + w[2] + " = " + ValueText(r.machine.item(w[2])));
        return;
    }
    if (w[1] == "ini") {
        r.showFile("ini| ", r.iniFile());
        return;
    }
    SimControl* c = r.target(cmd);
    if (!c) return;
    if (w[1] == "surface") {
        for (const auto& l : c->surface->showLines()) r.trace.plain(l);
        return;
    }
    // The surface can be shown without a control object, while state and log read from it, so the
    // null test stands between them.
    if (!c->control) return;
    if (w[1] == "state") {
        ShowState(r, *c);
    } else {
        r.showFile("log| ", c->control->kommZustand.LogfileName);
    }
}

std::string CheckEcho(Checking&) {
    return "";
}

void RunEcho(Runner& r, const Command& cmd) {
    std::string text = "echo";
    // Words are joined by one blank, so the original spacing between them is not kept. Without
    // arguments the output is just "echo".
    for (std::size_t i = 1; i < cmd.words.size(); ++i) text += " " + cmd.words[i];
    r.trace.plain(text);
}

// --- INI file ----------------------------------------------------------------------------

std::string CheckIni(Checking& c) {
    std::string e;
    if (!(e = c.count(1, 1)).empty()) return e;
    const std::string& entry = c.words()[1];
    // Splits at the first equals sign, so A=b=c gives the key A and the value b=c. RunIni repeats
    // the same split.
    const auto eq = entry.find('=');
    if (eq == std::string::npos) return "missing '=' in ini KEY=VALUE: " + entry;
    // Entries the profile code cannot write are refused here, before the file is touched.
    if (!ProfileEntryWritable("General", entry.substr(0, eq), entry.substr(eq + 1))) {
        return "ini entry cannot be written: " + entry;
    }
    return "";
}

void RunIni(Runner& r, const Command& cmd) {
    const std::string& entry = cmd.words[1];
    const auto eq = entry.find('=');
    // The whole file is read, updated in memory and written back. A missing file reads as empty
    // text, so the command can also create it.
    const std::string text = ReadAll(r.iniFile());
    if (!WriteAll(r.iniFile(),
                  ProfileUpdate(text, "General", entry.substr(0, eq), entry.substr(eq + 1)))) {
        r.warn(cmd.line, "cannot write " + r.iniFile());
    }
}

std::string CheckIniLine(Checking& c) {
    for (const auto& word : c.words()) {
        // There is no argument count: ini-line without text is valid and appends an empty line.
        if (word.find('\0') != std::string::npos) return "zero byte in ini-line";
    }
    return "";
}

void RunIniLine(Runner& r, const Command& cmd) {
    const auto& w = cmd.words;
    std::string raw;
    for (std::size_t i = 1; i < w.size(); ++i) raw += (i > 1 ? " " : "") + w[i];
    std::string text = ReadAll(r.iniFile());
    const auto lf = text.find('\n');
    // The first newline decides the style for the whole file: CR LF if a carriage return precedes
    // it, otherwise LF. A file without any newline, including an empty or missing one, gets CR LF.
    const std::string end =
        lf == std::string::npos || (lf > 0 && text[lf - 1] == '\r') ? "\r\n" : "\n";
    // Completes an unterminated last line, or the new text would be glued to it. With
    // "[General]\nA=1" and the text B=2 the file becomes "[General]\nA=1\nB=2\n".
    if (!text.empty() && text.back() != '\n') text += end;
    if (!WriteAll(r.iniFile(), text + raw + end)) r.warn(cmd.line, "cannot write " + r.iniFile());
}

std::string CheckIniDelete(Checking& c) {
    return c.count(0, 0);
}

void RunIniDelete(Runner& r, const Command&) {
    // The result is not examined, so deleting a file that does not exist is no error.
    std::remove(r.iniFile().c_str());
}

// Each row holds the word, the usage text, a description, the check and the run function. A
// command exists only through its row, and words must be unique, since FindCommand returns the
// first match.
constexpr CommandKind kCommands[] = {
    {"control", "control NAME", "select the control NAME, creating it on first use", CheckControl,
     RunControl},
    {"init", "init NUMBER CURRENT DESIGNATION",
     "the host calls Init with the machine number, the current machine and the designation",
     CheckInit, RunInit},
    {"start", "start", "the host assigns true to Start", CheckPlain, RunStart},
    {"refresh", "refresh", "the host assigns true to Refresh", CheckPlain, RunRefresh},
    {"height", "height", "print the answer of AbsoluteHoehe", CheckPlain, RunHeight},
    {"resize", "resize H", "the control's height becomes H twips", CheckResize, RunResize},
    {"terminate", "terminate", "the host assigns true to Terminate", CheckPlain, RunTerminate},
    {"destroy", "destroy", "the host destroys the control", CheckDestroy, RunDestroy},
    {"click", "click reset|level|logfile", "the operator clicks a button", CheckClick, RunClick},
    {"language", "language N", "the panel switches to language N", CheckLanguage, RunLanguage},
    {"clock", "clock YYYY-MM-DD HH:MM:SS", "set the virtual clock", CheckClock, RunClock},
    {"tick", "tick [N]", "N ticks of one virtual second (default 1)", CheckTick, RunTick},
    {"on-yield", "on-yield COMMAND ...", "run COMMAND when a control next yields to the host",
     CheckOnYield, RunOnYield},
    {"server", "server item|status|fail ...",
     "server item PATH VALUE, server status WORD, server fail OP [N|always]", CheckServer,
     RunServer},
    {"notify", "notify PATH", "the data access object raises Notify with PATH", CheckNotify,
     RunNotify},
    {"plc", "plc set|fail ...", "plc set NAME VALUE, plc fail read|write NAME [N|always]", CheckPlc,
     RunPlc},
    {"show", "show state|surface|log|ini|plc NAME|server PATH",
     "print the control's state, surface or log, the INI file, a PLC variable or a server item",
     CheckShow, RunShow},
    {"echo", "echo TEXT", "print TEXT to mark a place in the output", CheckEcho, RunEcho},
    {"ini", "ini KEY=VALUE", "write the entry into section [General] of the INI file", CheckIni,
     RunIni},
    {"ini-line", "ini-line TEXT", "append TEXT as a raw line to the INI file", CheckIniLine,
     RunIniLine},
    {"ini-delete", "ini-delete", "remove the INI file", CheckIniDelete, RunIniDelete},
};

}  // namespace

// Counts only the words after the command word. The form lets commands with subcommands show the
// usage of the subcommand instead of the general one.
std::string Checking::count(std::size_t lo, std::size_t hi, std::string_view form) const {
    if (args() < lo) return "missing argument: " + std::string(form);
    if (args() > hi) return "too many arguments: " + std::string(form);
    return "";
}

// Looks only at destructions recorded while checking, so it reports neither a control that was
// never created nor one that a queued destroy will remove.
std::string Checking::addressed() const {
    if (state.destroyed.count(state.selected)) {
        return "control " + state.selected + " was destroyed";
    }
    return "";
}

// Keeps the parsed value in the command, where the run function dereferences it. There is one
// slot, so a command can carry a single such value.
std::string Checking::value(std::size_t i) {
    std::string why;
    cmd.value = ParseValue(cmd.words[i], why);
    if (!cmd.value) return "bad value: " + why;
    return "";
}

std::string Checking::failCount(std::size_t i) const {
    const auto& w = cmd.words;
    // A missing count is valid and later becomes 1 in FailCount; zero is accepted as a number.
    if (i >= w.size() || w[i] == "always") return "";
    if (!ParseInteger(w[i], 0, kMaxFailCount)) {
        return "bad count (0 to " + std::to_string(kMaxFailCount) + " or always): " + w[i];
    }
    return "";
}

// The span refers to a static array and stays valid for the whole program, as do the pointers from
// FindCommand.
std::span<const CommandKind> CommandTable() {
    return kCommands;
}

const CommandKind* FindCommand(std::string_view word) {
    for (const auto& kind : kCommands) {
        if (kind.word == word) return &kind;
    }
    return nullptr;
}

// Needs at least one word, since words[0] is read without a test. The check may alter both the
// state and the command, so the same objects must be carried on to the next line and to the run.
std::string CheckCommand(CheckState& state, Command& cmd, int depth) {
    // Set before the check runs, so that CheckControl can replace it with the newly selected name.
    cmd.control = state.selected;
    const CommandKind* kind = FindCommand(cmd.words[0]);
    if (!kind) return "unknown command: " + cmd.words[0];
    Checking checking{state, cmd, depth, kind->usage};
    return kind->check(checking);
}

}  // namespace ravonel::sim
