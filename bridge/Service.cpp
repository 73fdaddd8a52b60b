/*
 * Tells the service manager about the process's state and writes its log lines. The notifier
 * decides once, when it is constructed, whether a manager is listening, and its sending methods do
 * nothing otherwise; a one-way flag set by stopping() then silences later readiness and status
 * messages. The log also picks its destination once, at construction. Each of its methods builds
 * one message and either sends it to the journal and returns, or hands it to a shared helper that
 * stamps, prints and flushes it.
 */
#include "Service.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "RepeatFold.h"

namespace ravonel::bridge {

Notifier::Notifier() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    active_ = socket != nullptr && *socket != '\0';
    std::uint64_t usec = 0;
    // A positive result means that the watchdog is on and meant for this process. Pinging at half
    // the time-out leaves room for a late ping: 30000000 µs gives a period of 15 s.
    if (active_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        period_ = std::chrono::microseconds(usec / 2);
}

void Notifier::ready(const std::string& status) {
    if (active_ && !stopping_) sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
}

// Not held back by stopping_, so pings can still go out while the bridge ends.
void Notifier::watchdog() {
    if (active_) sd_notify(0, "WATCHDOG=1");
}

// The flag is set even without a manager, and a second call sends nothing.
void Notifier::stopping() {
    if (active_ && !stopping_) sd_notify(0, "STOPPING=1\nSTATUS=stopping");
    stopping_ = true;
}

void Notifier::status(const std::string& status) {
    if (active_ && !stopping_) sd_notifyf(0, "STATUS=%s", status.c_str());
}

namespace {

// Whether standard error is the stream the service manager connected to the journal.
bool StderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long device = 0, inode = 0;
    // The variable holds device and inode as "8:12345". It is inherited through the environment,
    // so it may be set although standard error has been redirected since; only a match with
    // descriptor 2 itself counts.
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st {};
    if (::fstat(2, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

std::string Prefix(const std::string& machine) {
    return machine.empty() ? "" : machine + ": ";
}

void Line(FILE* to, const std::string& text) {
    std::fprintf(to, "%s ravonel-bridge: %s\n", WallClockText().c_str(), text.c_str());
    // Standard output is fully buffered when it is a pipe or a file, so without the flush lines
    // would appear late.
    std::fflush(to);
}

}  // namespace

namespace {

std::string TimeText(const timespec& at) {
    tm local{};
    ::localtime_r(&at.tv_sec, &local);
    char buffer[48];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    // Appends at the end of the date text. Milliseconds are cut, not rounded, and padded to three
    // digits: 5999999 ns becomes ".005".
    std::snprintf(buffer + n, sizeof buffer - n, ".%03ld", at.tv_nsec / 1000000);
    return buffer;
}

}  // namespace

std::string WallClockText() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return TimeText(now);
}

std::string WallClockText(double seconds) {
    // Rounding to whole milliseconds before the split lets a carry reach the seconds: 1.9996
    // becomes 2000 ms, hence 2 s and ".000".
    const auto ms = static_cast<long long>(std::llround(seconds * 1000.0));
    timespec at{};
    at.tv_sec = static_cast<time_t>(ms / 1000);
    at.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    return TimeText(at);
}

Log::Log() : journal_(StderrIsJournal()) {}

void Log::report(const std::string& machine, double number, const std::string& description,
                 const std::string& source, const std::string& text) {
    repeats(machine, number, description, source, text, 0, 0);
}

void Log::repeats(const std::string& machine, double number, const std::string& description,
                  const std::string& source, const std::string& text, long repeats, double since) {
    char num[32];
    // Whole numbers print without a decimal point: 1042.0 gives "1042".
    std::snprintf(num, sizeof num, "%.15g", number);
    std::string message =
        Prefix(machine) + "report " + num + " \"" + description + "\" from " + source + ": " + text;
    // `since` is read only when there are repeats, so report() can pass 0 for both.
    if (repeats > 0)
        message += ": " + tools::RepeatedText(repeats) + " since " + WallClockText(since);
    if (journal_) {
        const std::string count = std::to_string(repeats);
        // Texts are passed as arguments of "%s", so a percent sign in them is not taken as a
        // format. The null pointer ends the list. No time is added, as the journal stamps its
        // entries.
        sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", LOG_ERR, "RAVONEL_MACHINE=%s",
                        machine.c_str(), "RAVONEL_REPORT_NUMBER=%s", num, "RAVONEL_SOURCE=%s",
                        source.c_str(), "RAVONEL_TEXT=%s", text.c_str(), "RAVONEL_REPEATS=%s",
                        count.c_str(), nullptr);
        // Standard error is the journal here, so going on would log the message twice.
        return;
    }
    Line(stderr, message);
}

void Log::problem(const std::string& machine, const std::string& text) {
    const std::string message = Prefix(machine) + text;
    if (journal_) {
        sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", LOG_ERR, "RAVONEL_MACHINE=%s",
                        machine.c_str(), nullptr);
        return;
    }
    Line(stderr, message);
}

void Log::errorLine(const std::string& machine, std::int16_t number, const std::string& line,
                    long repeats, double since) {
    std::string message = Prefix(machine) + "error line " + std::to_string(number) + ": " + line;
    if (repeats > 0)
        message += ": " + tools::RepeatedText(repeats) + " since " + WallClockText(since);
    if (journal_) {
        // One step less severe than a report. The repeat count is in the message alone, without a
        // field of its own.
        sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", LOG_WARNING,
                        "RAVONEL_MACHINE=%s", machine.c_str(), "RAVONEL_REPORT_NUMBER=%d",
                        static_cast<int>(number), "RAVONEL_SOURCE=%s", "error line", nullptr);
        return;
    }
    Line(stderr, message);
}

void Log::info(const std::string& machine, const std::string& text) {
    if (!info_) return;
    const std::string message = Prefix(machine) + text;
    if (journal_) {
        // Outside every machine the field is left out, rather than sent empty as problem() would.
        if (machine.empty())
            sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", LOG_INFO, nullptr);
        else
            sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", LOG_INFO,
                            "RAVONEL_MACHINE=%s", machine.c_str(), nullptr);
        return;
    }
    Line(stdout, message);
}

void Log::fault(const std::string& text) {
    if (journal_) {
        sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", LOG_ERR, nullptr);
        return;
    }
    Line(stderr, text);
}

// Written even when info lines are switched off.
void Log::warning(const std::string& text) {
    const std::string message = "warning: " + text;
    if (journal_) {
        sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", LOG_WARNING, nullptr);
        return;
    }
    Line(stderr, message);
}

std::optional<std::string> RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::string("the limit of open descriptors cannot be read: ") + std::strerror(errno);
    if (limit.rlim_cur >= limit.rlim_max) return std::nullopt;
    // Kept for the message below, since the next line overwrites it.
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    // A process may raise its soft limit up to the hard one without privileges.
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return std::nullopt;
    return "the limit of open descriptors stays at " + std::to_string(soft) +
           " (it cannot be raised to " + std::to_string(limit.rlim_max) + ": " +
           std::strerror(errno) + "); a machine needs about four";
}

}  // namespace ravonel::bridge
