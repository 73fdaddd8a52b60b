/*
 * Provides the operating-system services on POSIX: clock, date texts, program path, child
 * processes and files. File calls go on to the functions of PosixFiles, which do the checks. A
 * started child's pid is its handle and stands in running_; it moves to ended_ when WaitProcess
 * sees it end, or to closed_ when CloseProcess gives it up while it still runs. Children in
 * closed_ are reaped at the next start or wait, so they do not stay behind as zombies.
 */
#include "outside/PosixSystem.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "outside/DateTime.h"
#include "outside/Error.h"
#include "outside/PosixFiles.h"

// POSIX leaves this declaration to the program; Spawn passes it on so that the child inherits the
// host's environment.
extern char** environ;

namespace ravonel {

namespace {

// The civil time of a date-time value as the C library's broken-down time.
struct tm BrokenDown(double dateTime) {
    const CivilTime c = CivilFromDate(dateTime);
    struct tm t {};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    // A negative value tells the C library that it is unknown whether daylight saving time
    // applies.
    t.tm_isdst = -1;
    const double day = DateFromCivil(CivilTime{c.year, c.month, c.day, 0, 0, 0});
    const double newYear = DateFromCivil(CivilTime{c.year, 1, 1, 0, 0, 0});
    // Day 0 (30 December 1899) was a Saturday.
    const long long days = static_cast<long long>(day);
    // Sunday is 0, so day 0 needs the offset 6. The second modulo keeps days before 1899-12-30 in
    // range: day 2 gives 1 (Monday), day -8 gives -2 and then 5 (Friday).
    t.tm_wday = static_cast<int>(((days + 6) % 7 + 7) % 7);
    t.tm_yday = static_cast<int>(day - newYear);
    return t;
}

// The format is expanded in the process's current C locale. A result that does not fit the buffer
// makes strftime return 0, and the text is then empty.
std::string Strftime(const char* format, double dateTime) {
    const struct tm t = BrokenDown(dateTime);
    char buffer[256];
    const std::size_t n = std::strftime(buffer, sizeof buffer, format, &t);
    return std::string(buffer, n);
}

// An address inside the library that holds this code.
void AnchorInTheCore() {}

// The path of the file that holds the control's code.
std::string ProgramPath() {
    Dl_info info{};
    std::string path;
    // dladdr names the file an address was loaded from, so a control in a shared library finds the
    // library and not the host program.
    if (::dladdr(reinterpret_cast<void*>(&AnchorInTheCore), &info) != 0 &&
        info.dli_fname != nullptr)
        path = info.dli_fname;
    if (path.empty() || path.find('/') == std::string::npos) {
        // Linked into the main program (its name may come without a folder).
        std::vector<char> buffer(PATH_MAX + 1);
        // readlink writes no terminating zero, so the length comes from its result.
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
        if (n > 0) path.assign(buffer.data(), static_cast<std::size_t>(n));
    }
    // A relative name depends on the current folder, so it is made absolute here; when realpath
    // fails, the relative name stays.
    if (!path.empty() && path[0] != '/') {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            path = real;
            std::free(real);
        }
    }
    return path;
}

// Changes ASCII letters only, so the comparison does not depend on the locale.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `line` begins with `program` (letter case aside) followed by a blank or its end;
// `rest` then receives what follows that one blank.
bool StartsWithProgram(const std::string& line, const std::string& program, std::string& rest) {
    if (line.size() < program.size()) return false;
    for (std::size_t i = 0; i < program.size(); ++i)
        if (Lower(line[i]) != Lower(program[i])) return false;
    if (line.size() == program.size()) {
        rest.clear();
        return true;
    }
    // A longer word that merely begins with the program's name is no match. With program "edit",
    // "EDIT  a.txt" matches and leaves " a.txt", while "editor a.txt" does not match.
    if (line[program.size()] != ' ') return false;
    rest = line.substr(program.size() + 1);
    return true;
}

std::string EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Starts words[0] (searched on PATH when it has no "/") with the other words as arguments.
ProcessHandle Spawn(const std::vector<std::string>& words) {
    // 0 stands for "not started" throughout, as no child has pid 0.
    if (words.empty() || words[0].empty()) return 0;
    std::vector<char*> argv;
    for (const std::string& word : words) {
        // The system reads each argument up to its first zero byte, so such a word would reach the
        // child cut short.
        if (word.find('\0') != std::string::npos) return 0;
        // The pointers borrow from `words`, which must stay unchanged until the spawn call has
        // returned.
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    const std::string& program = words[0];

    posix_spawnattr_t attributes;
    if (::posix_spawnattr_init(&attributes) != 0) return 0;
    // The child starts with no blocked signals and the default broken-pipe action,
    // whatever the host has set for itself.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The mask and the default actions set above take effect only with these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    // No shell is involved: blanks, quotes and wildcards in a word reach the child as they stand.
    const int result =
        ::posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    if (result != 0 || pid <= 0) return 0;
    return static_cast<ProcessHandle>(pid);
}

enum class ChildState { Running, Ended };

// Asks without waiting. Seeing the end also reaps the child, after which the system may give its
// pid to another process, so a caller must not poll that handle as the same child again.
ChildState Poll(ProcessHandle process) {
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(static_cast<pid_t>(process), &status, WNOHANG);
        if (r == 0) return ChildState::Running;
        if (r > 0) return ChildState::Ended;
        if (errno == EINTR) continue;
        // ECHILD: reaped elsewhere (or SIGCHLD ignored by the host): it is gone.
        return ChildState::Ended;
    }
}

}  // namespace

bool IsEditorCommand(const std::string& commandLine, std::string& file) {
    return StartsWithProgram(commandLine, kEditorProgram, file);
}

PosixSystem::~PosixSystem() {
    // Reap what has ended; processes still running (an open editor) are left to run.
    for (ProcessHandle p : running_) Poll(p);
    for (ProcessHandle p : closed_) Poll(p);
}

double PosixSystem::Now() {
    const time_t now = ::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local) == nullptr) throw Error::of(err::kInternal);
    // The C library counts years from 1900 and months from 0. The result is local time in whole
    // seconds.
    return DateFromCivil(CivilTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                   local.tm_hour, local.tm_min, local.tm_sec});
}

std::string PosixSystem::TimeText(double dateTime) {
    return FormatTime(dateTime);
}

std::string PosixSystem::ShortDate(double dateTime) {
    return Strftime("%x", dateTime);
}

std::string PosixSystem::LongTime(double dateTime) {
    return Strftime("%X", dateTime);
}

std::string PosixSystem::ProgramFolder() {
    const std::string path = ProgramPath();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return path.substr(0, slash);
}

std::string PosixSystem::ProgramBaseName() {
    const std::string path = ProgramPath();
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only the last extension goes, and a leading dot is not taken for one: "panel.so.1" gives
    // "panel.so", and ".panel" stays.
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

void PosixSystem::MessageBox(const std::string& text) {
    const std::string line = std::string(kOwnSource) + ": " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

bool PosixSystem::OnTerminal() const {
    return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

ProcessHandle PosixSystem::StartProcess(const std::string& commandLine) {
    std::string rest;
    std::vector<std::string> words;
    if (IsEditorCommand(commandLine, rest)) {
        // VISUAL comes first; EDITOR often names an editor that needs a terminal, so it counts
        // only when there is one. Otherwise the desktop's opener takes the file.
        std::string editor = EnvironmentValue("VISUAL");
        if (editor.empty() && OnTerminal()) editor = EnvironmentValue("EDITOR");
        if (editor.empty()) editor = "xdg-open";
        words.push_back(editor);
        // The rest stays one argument, so a file name with blanks needs no quotes.
        if (!rest.empty()) words.push_back(rest);
    } else {
        std::size_t start = commandLine.find_first_not_of(' ');
        if (start == std::string::npos) return 0;
        const std::size_t end = commandLine.find(' ', start);
        // Without a further blank, `end` is npos and the count runs past the end, so substr takes
        // all that is left.
        words.push_back(commandLine.substr(start, end - start));
        if (end != std::string::npos) {
            const std::size_t from = commandLine.find_first_not_of(' ', end);
            // All that follows the program is one argument: "viewer  my file.txt" gives "viewer"
            // and "my file.txt".
            if (from != std::string::npos) words.push_back(commandLine.substr(from));
        }
    }
    return StartProgram(words);
}

ProcessHandle PosixSystem::StartProgram(const std::vector<std::string>& argv) {
    ReapClosed();
    const ProcessHandle process = Spawn(argv);
    if (process != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        running_.insert(process);
    }
    return process;
}

// True means that the process still runs when the time is up; false means that it has ended or is
// not in running_. With 0 or a negative time it is polled once.
bool PosixSystem::WaitProcess(ProcessHandle process, int milliseconds) {
    ReapClosed();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_.count(process) == 0) return false;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0);
    for (;;) {
        if (Poll(process) == ChildState::Ended) {
            std::lock_guard<std::mutex> lock(mutex_);
            running_.erase(process);
            // Remembered as reaped, so that CloseProcess does not poll a pid that may by now
            // belong to another child.
            ended_.insert(process);
            return false;
        }
        const auto now = Clock::now();
        if (now >= deadline) return true;
        const auto slice = std::chrono::milliseconds(5);
        // The last sleep is cut to the time left: a wait of 12 ms sleeps at least 5, again at
        // least 5, then no more than the remaining 2.
        std::this_thread::sleep_for(std::min<Clock::duration>(slice, deadline - now));
    }
}

void PosixSystem::CloseProcess(ProcessHandle process) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_.erase(process) > 0) return;
    if (running_.erase(process) == 0) return;
    // Poll reaps a child that has ended; one still running is kept for ReapClosed, as its handle
    // is gone for the caller.
    if (Poll(process) == ChildState::Running) closed_.insert(process);
}

// Takes mutex_ itself, which is not recursive, so callers must not hold it.
void PosixSystem::ReapClosed() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = closed_.begin(); it != closed_.end();) {
        if (Poll(*it) == ChildState::Ended)
            it = closed_.erase(it);
        else
            ++it;
    }
}

void PosixSystem::AppendFile(const std::string& path, const std::string& bytes) {
    posix::AppendFile(path, bytes);
}

std::int64_t PosixSystem::FileSize(const std::string& path) {
    return posix::FileSize(path);
}

std::string PosixSystem::ReadFile(const std::string& path) {
    return posix::ReadFile(path, Links::Follow, kMaxReadFileSize);
}

std::string PosixSystem::ReadOwnFile(const std::string& path) {
    return posix::ReadFile(path, Links::Refuse, kMaxReadFileSize);
}

bool PosixSystem::FileExists(const std::string& path) {
    return posix::FileExists(path);
}

// Follows links, and failures come as FileFault with a reason such as "is missing", where ReadFile
// raises numbered errors.
std::string PosixSystem::ReadSettingsFile(const std::string& path) {
    return ReadRegularFile(path, kMaxSettingsFileSize);
}

// The old file is removed first, not overwritten, so a failure midway loses it. To replace a file
// whole, write another one beside it and then use RenameFile.
void PosixSystem::WriteFile(const std::string& path, const std::string& bytes) {
    posix::WriteFile(path, bytes);
}

void PosixSystem::RenameFile(const std::string& from, const std::string& to) {
    posix::RenameFile(from, to);
}

void PosixSystem::RemoveFile(const std::string& path) {
    posix::RemoveFile(path);
}

}  // namespace ravonel
