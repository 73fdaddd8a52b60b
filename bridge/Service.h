// The bridge as a service of the init system: readiness, watchdog and stopping
// notifications (sd_notify, only when run under systemd), and its log lines, which go to
// the journal with structured fields when its standard error is the journal, else to
// standard error (reports and error lines) or standard output (the rest), each line with
// the wall-clock time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ravonel::bridge {

class Notifier {
  public:
    // Reads the service manager's settings from the environment (NOTIFY_SOCKET,
    // WATCHDOG_USEC, WATCHDOG_PID).
    Notifier();
    bool active() const { return active_; }
    // The watchdog ping's period (half the manager's time-out), zero without a watchdog.
    std::chrono::microseconds watchdogPeriod() const { return period_; }
    void ready(const std::string& status);
    void watchdog();
    // Tells the manager that the bridge stops, with the status "stopping", which stays:
    // no status sent after it replaces it.
    void stopping();
    void status(const std::string& status);

  private:
    bool active_ = false;
    bool stopping_ = false;
    std::chrono::microseconds period_{0};
};

// Where the bridge's lines go.
class Log {
  public:
    // The journal when standard error is connected to it (JOURNAL_STREAM names it).
    Log();
    bool toJournal() const { return journal_; }
    // Without info lines only reports, error lines and faults are written.
    void setInfoLines(bool on) { info_ = on; }

    // A report of the error-message service: the machine ("" outside every machine), the
    // error number, its description, the component that raised it and the reported text.
    void report(const std::string& machine, double number, const std::string& description,
                const std::string& source, const std::string& text);
    // The repeats of a report since its last line, summed up in one line that names the
    // last of them: "... : repeated N times since TIME".
    void repeats(const std::string& machine, double number, const std::string& description,
                 const std::string& source, const std::string& text, long repeats, double since);
    // Something the bridge cannot do for a machine (its log cannot be written): a line at
    // the priority of a report.
    void problem(const std::string& machine, const std::string& text);
    // A new error line of a machine's control with its number; with `repeats`, the line's
    // repeats since its last line summed up ("...: repeated N times since TIME").
    void errorLine(const std::string& machine, std::int16_t number, const std::string& line,
                   long repeats = 0, double since = 0);
    // What the bridge does: started, ready, a machine in or out of data exchange, stopping.
    void info(const std::string& machine, const std::string& text);
    // A fault of the bridge itself.
    void fault(const std::string& text);
    // A doubtful setting the bridge runs with.
    void warning(const std::string& text);

  private:
    bool journal_ = false;
    bool info_ = true;
};

// Raises the soft limit of open descriptors to the hard one, as a bridge of many machines
// holds about four a machine (its broker connection's, its PLC's), beyond the soft limit
// the init system gives a service (1024). Why it cannot, or nothing.
std::optional<std::string> RaiseDescriptorLimit();

// "2026-12-24 06:01:02.345": the local wall-clock time of a log line, now or at
// `seconds` since 1970.
std::string WallClockText();
std::string WallClockText(double seconds);

}  // namespace ravonel::bridge
