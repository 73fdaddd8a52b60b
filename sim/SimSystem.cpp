/*
 * Answers a control's operating-system calls from a virtual clock and from real files. Time moves
 * only through setClock and advance, so a run does not depend on the real time of day. Message
 * boxes and process starts become trace lines and nothing more. File calls go to the posix
 * helpers, and all but FileExists pass through Posix, which reduces their failures to error
 * numbers.
 */
#include "SimSystem.h"

#include <cerrno>
#include <cmath>

#include "ValueText.h"
#include "outside/Error.h"
#include "outside/PosixFiles.h"
#include "outside/PosixSystem.h"

namespace ravonel::sim {

namespace {

// The POSIX file services with the simulator's own error forms: 53 for a missing file,
// else the standard text of the error number, so that a trace does not depend on the
// system's wording.
template <class Call>
auto Posix(Call call) -> decltype(call()) {
    try {
        return call();
    } catch (const SystemFileError& e) {
        const int error = e.error();
        // ENOTDIR counts as missing too: a path that runs through a plain file cannot name an
        // existing one.
        throw Error::of(error == ENOENT || error == ENOTDIR ? err::kFileNotFound
                                                            : err::kFileAccess);
    } catch (const Error& e) {
        // Rebuilt from the number alone, which drops any wording that came with the original
        // error.
        throw Error::of(e.number());
    }
}

constexpr double kSecondsPerDay = 86400.0;

}  // namespace

SimSystem::SimSystem(Trace& trace, std::string folder) : trace_(trace), folder_(std::move(folder)) {
    // now_ has no initial value of its own, so the clock is set before anything can read it.
    setClock(CivilTime{2026, 1, 5, 8, 0, 0});
}

void SimSystem::setClock(const CivilTime& time) {
    // Whole seconds, so that the clock never drifts however many ticks it advances.
    now_ = std::round(DateFromCivil(time) * kSecondsPerDay) / kSecondsPerDay;
}

void SimSystem::advance(int seconds) {
    // Rounding recovers the whole second before adding: 08:00:00 is second 28800 of its day, and
    // one tick gives 28801. Adding to the fraction directly would pile up rounding errors.
    now_ = (std::round(now_ * kSecondsPerDay) + seconds) / kSecondsPerDay;
}

double SimSystem::Now() {
    return now_;
}
std::string SimSystem::TimeText(double dateTime) {
    return FormatTime(dateTime);
}
std::string SimSystem::ShortDate(double dateTime) {
    return FormatDate(dateTime, '.');
}
std::string SimSystem::LongTime(double dateTime) {
    return FormatTime(dateTime);
}
std::string SimSystem::ProgramFolder() {
    return folder_;
}
std::string SimSystem::ProgramBaseName() {
    return "Ravonel";
}

void SimSystem::MessageBox(const std::string& text) {
    trace_.line("msgbox " + Quoted(text));
}

ProcessHandle SimSystem::StartProcess(const std::string& commandLine) {
    trace_.line("process " + Quoted(commandLine));
    // Handles count up from 1, so no two starts share one.
    return nextProcess_++;
}

// Answers at once for whatever handle and timeout it is given, as no real process exists.
bool SimSystem::WaitProcess(ProcessHandle, int) {
    return false;
}
void SimSystem::CloseProcess(ProcessHandle) {}

void SimSystem::AppendFile(const std::string& path, const std::string& bytes) {
    Posix([&] { posix::AppendFile(path, bytes); });
}

std::int64_t SimSystem::FileSize(const std::string& path) {
    return Posix([&] { return posix::FileSize(path); });
}

std::string SimSystem::ReadFile(const std::string& path) {
    return Posix([&] { return posix::ReadFile(path, Links::Follow, kMaxReadFileSize); });
}

// Unlike ReadFile, refuses links; the size limit is the same.
std::string SimSystem::ReadOwnFile(const std::string& path) {
    return Posix([&] { return posix::ReadFile(path, Links::Refuse, kMaxReadFileSize); });
}

bool SimSystem::FileExists(const std::string& path) {
    return posix::FileExists(path);
}

void SimSystem::WriteFile(const std::string& path, const std::string& bytes) {
    Posix([&] { posix::WriteFile(path, bytes); });
}

void SimSystem::RenameFile(const std::string& from, const std::string& to) {
    Posix([&] { posix::RenameFile(from, to); });
}

void SimSystem::RemoveFile(const std::string& path) {
    Posix([&] { posix::RemoveFile(path); });
}

}  // namespace ravonel::sim
