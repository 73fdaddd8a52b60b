#include "Scenario.h"

#include <cstdint>
#include <set>

#include "Machine.h"
#include "ValueText.h"
#include "config/Profile.h"

namespace ravonel::sim {

namespace {

// How deeply on-yield may queue an on-yield.
constexpr int kMaxQueueDepth = 64;
constexpr std::int64_t kMaxTicks = 1000000;
constexpr std::int64_t kMaxFailCount = 1000000000;

struct Check {
    std::string why;
    bool ok() const { return why.empty(); }
};

bool ValidDate(int y, int m, int d) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 100 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

bool Digits(std::string_view s, std::size_t n) {
    if (s.size() != n) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Scenario checking: the selection and the destroyed controls as the lines go.
class Checker {
  public:
    std::string selected = "1";
    std::set<std::string> destroyed;

    // Checks one command (words already split); fills the parts of `cmd`.
    std::string check(Command& cmd, int depth) {
        const auto& w = cmd.words;
        const std::string& op = w[0];
        const std::size_t args = w.size() - 1;
        cmd.control = selected;
        auto count = [&](std::size_t lo, std::size_t hi, const char* usage) -> std::string {
            if (args < lo) return std::string("missing argument: ") + usage;
            if (args > hi) return std::string("too many arguments: ") + usage;
            return "";
        };
        auto addressed = [&]() -> std::string {
            if (destroyed.count(selected)) return "control " + selected + " was destroyed";
            return "";
        };
        auto value = [&](std::size_t i) -> std::string {
            std::string why;
            cmd.value = ParseValue(w[i], why);
            if (!cmd.value) return "bad value: " + why;
            return "";
        };
        auto failCount = [&](std::size_t i) -> std::string {
            if (i >= w.size() || w[i] == "always") return "";
            if (!ParseInteger(w[i], 0, kMaxFailCount)) {
                return "bad count (0 to " + std::to_string(kMaxFailCount) + " or always): " + w[i];
            }
            return "";
        };
        std::string e;

        if (op == "control") {
            if (!(e = count(1, 1, "control NAME")).empty()) return e;
            if (depth > 0)
                return "on-yield cannot select a control (select it before the on-yield line)";
            if (w[1].empty()) return "empty control name";
            if (destroyed.count(w[1])) return "control " + w[1] + " was destroyed";
            selected = w[1];
            cmd.control = selected;
            return "";
        }
        if (op == "init") {
            if (!(e = count(3, 3, "init NUMMER AKTUELLE BEZEICHNUNG")).empty()) return e;
            for (std::size_t i = 1; i <= 2; ++i) {
                if (!ParseInteger(w[i], -32768, 32767)) {
                    return "bad value: not a 16-bit integer: " + w[i];
                }
            }
            return addressed();
        }
        if (op == "start" || op == "refresh" || op == "height" || op == "terminate" ||
            op == "destroy") {
            if (!(e = count(0, 0, op.c_str())).empty()) return e;
            if (!(e = addressed()).empty()) return e;
            if (op == "destroy" && depth == 0) destroyed.insert(selected);
            return "";
        }
        if (op == "resize") {
            if (!(e = count(1, 1, "resize H")).empty()) return e;
            std::string why;
            if (!ParseValue("r4:" + w[1], why)) return "bad value: not a height: " + w[1];
            return addressed();
        }
        if (op == "click") {
            if (!(e = count(1, 1, "click reset|level|logfile")).empty()) return e;
            if (w[1] != "reset" && w[1] != "level" && w[1] != "logfile") {
                return "unknown control: " + w[1] + " (the buttons are reset, level, logfile)";
            }
            return addressed();
        }
        if (op == "language") {
            if (!(e = count(1, 1, "language N")).empty()) return e;
            if (!ParseInteger(w[1], INT32_MIN, INT32_MAX)) {
                return "bad value: not a 32-bit integer: " + w[1];
            }
            return addressed();
        }
        if (op == "clock") {
            if (!(e = count(2, 2, "clock YYYY-MM-DD HH:MM:SS")).empty()) return e;
            const std::string& d = w[1];
            const std::string& t = w[2];
            if (d.size() != 10 || d[4] != '-' || d[7] != '-' || !Digits(d.substr(0, 4), 4) ||
                !Digits(d.substr(5, 2), 2) || !Digits(d.substr(8, 2), 2) ||
                !ValidDate(std::stoi(d.substr(0, 4)), std::stoi(d.substr(5, 2)),
                           std::stoi(d.substr(8, 2)))) {
                return "bad date (YYYY-MM-DD): " + d;
            }
            if (t.size() != 8 || t[2] != ':' || t[5] != ':' || !Digits(t.substr(0, 2), 2) ||
                !Digits(t.substr(3, 2), 2) || !Digits(t.substr(6, 2), 2) ||
                std::stoi(t.substr(0, 2)) > 23 || std::stoi(t.substr(3, 2)) > 59 ||
                std::stoi(t.substr(6, 2)) > 59) {
                return "bad time (HH:MM:SS): " + t;
            }
            return "";
        }
        if (op == "tick") {
            if (!(e = count(0, 1, "tick [N]")).empty()) return e;
            if (args == 1 && !ParseInteger(w[1], 0, kMaxTicks)) {
                return "bad count (0 to " + std::to_string(kMaxTicks) + "): " + w[1];
            }
            return "";
        }
        if (op == "on-yield") {
            if (args == 0) return "missing argument: on-yield COMMAND ...";
            if (depth >= kMaxQueueDepth) return "on-yield nested too deeply";
            Command inner;
            inner.line = cmd.line;
            inner.words.assign(w.begin() + 1, w.end());
            if (!(e = check(inner, depth + 1)).empty()) return e;
            cmd.queued.push_back(std::move(inner));
            return "";
        }
        if (op == "server") {
            if (args == 0) return "missing argument: server item|status|fail ...";
            const std::string& what = w[1];
            if (what == "item") {
                if (!(e = count(3, 3, "server item PATH VALUE")).empty()) return e;
                return value(3);
            }
            if (what == "status") {
                if (!(e = count(2, 2, "server status WORD")).empty()) return e;
                if (ParseInteger(w[2], INT32_MIN, INT32_MAX)) return "";
                if (w[2].find(':') == std::string::npos && w[2] != "empty" &&
                    w[2].find('[') == std::string::npos) {
                    return "bad value: not a status word: " + w[2];
                }
                return value(2);
            }
            if (what == "fail") {
                if (!(e = count(2, 3, "server fail OP [N]")).empty()) return e;
                if (!ParseServerOp(w[2])) {
                    return "unknown server operation: " + w[2] +
                           " (create-first create-status start create-access connect register "
                           "unregister status read write)";
                }
                return failCount(3);
            }
            return "unknown server command: " + what + " (item, status, fail)";
        }
        if (op == "notify") return count(1, 1, "notify PATH");
        if (op == "plc") {
            if (args == 0) return "missing argument: plc set|fail ...";
            if (w[1] == "set") {
                if (!(e = count(3, 3, "plc set NAME VALUE")).empty()) return e;
                return value(3);
            }
            if (w[1] == "fail") {
                if (!(e = count(3, 4, "plc fail read|write NAME [N]")).empty()) return e;
                if (w[2] != "read" && w[2] != "write") {
                    return "unknown plc operation: " + w[2] + " (read, write)";
                }
                return failCount(4);
            }
            return "unknown plc command: " + w[1] + " (set, fail)";
        }
        if (op == "show") {
            if (args == 0)
                return "missing argument: show state|surface|log|ini|plc NAME|server PATH";
            const std::string& what = w[1];
            if (what == "state" || what == "surface" || what == "log") {
                if (!(e = count(1, 1, ("show " + what).c_str())).empty()) return e;
                return addressed();
            }
            if (what == "ini") return count(1, 1, "show ini");
            if (what == "plc") return count(2, 2, "show plc NAME");
            if (what == "server") return count(2, 2, "show server PATH");
            return "unknown show command: " + what + " (state, surface, log, ini, plc, server)";
        }
        if (op == "echo") return "";
        if (op == "ini") {
            if (!(e = count(1, 1, "ini KEY=VALUE")).empty()) return e;
            const auto eq = w[1].find('=');
            if (eq == std::string::npos) return "missing '=' in ini KEY=VALUE: " + w[1];
            if (!ProfileEntryWritable("General", w[1].substr(0, eq), w[1].substr(eq + 1))) {
                return "ini entry cannot be written: " + w[1];
            }
            return "";
        }
        if (op == "ini-line") {
            for (const auto& word : w) {
                if (word.find('\0') != std::string::npos) return "zero byte in ini-line";
            }
            return "";
        }
        if (op == "ini-delete") return count(0, 0, "ini-delete");
        return "unknown command: " + op;
    }
};

// A message as it can be shown on a terminal: control characters as \xNN, cut when long.
std::string Shown(const std::string& message) {
    constexpr std::size_t kMaxShown = 200;
    std::string out;
    for (unsigned char c : message) {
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
        if (c == '#') break;
        std::string word;
        if (c == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                const char q = line[i];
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
    Checker checker;
    int number = 0;
    while (!text.empty()) {
        ++number;
        const auto end = text.find('\n');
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
        why = checker.check(cmd, 0);
        if (!why.empty()) {
            error = "line " + std::to_string(number) + ": " + Shown(why);
            return std::nullopt;
        }
        scenario.commands.push_back(std::move(cmd));
    }
    return scenario;
}

}  // namespace ravonel::sim
