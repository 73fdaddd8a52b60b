#include "SimSystem.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "ValueText.h"
#include "outside/Error.h"

namespace ravonel::sim {

namespace {

[[noreturn]] void Fail(int errnoValue) {
    throw Error::of(errnoValue == ENOENT || errnoValue == ENOTDIR ? err::kFileNotFound
                                                                  : err::kFileAccess);
}

bool IsRegular(const std::string& path, struct stat& st) {
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void Write(const std::string& path, const std::string& bytes, std::ios::openmode mode) {
    std::ofstream out(path, std::ios::binary | mode);
    if (!out) Fail(errno);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw Error::of(err::kFileAccess);
}

constexpr double kSecondsPerDay = 86400.0;

}  // namespace

SimSystem::SimSystem(Trace& trace, std::string folder) : trace_(trace), folder_(std::move(folder)) {
    setClock(CivilTime{2026, 1, 5, 8, 0, 0});
}

void SimSystem::setClock(const CivilTime& time) {
    // Whole seconds, so that the clock never drifts however many ticks it advances.
    now_ = std::round(DateFromCivil(time) * kSecondsPerDay) / kSecondsPerDay;
}

void SimSystem::advance(int seconds) {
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
    return nextProcess_++;
}

bool SimSystem::WaitProcess(ProcessHandle, int) {
    return false;
}
void SimSystem::CloseProcess(ProcessHandle) {}

void SimSystem::AppendFile(const std::string& path, const std::string& bytes) {
    Write(path, bytes, std::ios::app);
}

std::int64_t SimSystem::FileSize(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) Fail(errno);
    if (!S_ISREG(st.st_mode)) throw Error::of(err::kFileAccess);
    return static_cast<std::int64_t>(st.st_size);
}

std::string SimSystem::ReadFile(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) Fail(errno);
    if (!S_ISREG(st.st_mode)) throw Error::of(err::kFileAccess);
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail(errno);
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad()) throw Error::of(err::kFileAccess);
    return all.str();
}

bool SimSystem::FileExists(const std::string& path) {
    struct stat st;
    return IsRegular(path, st);
}

void SimSystem::WriteFile(const std::string& path, const std::string& bytes) {
    Write(path, bytes, std::ios::trunc);
}

void SimSystem::RenameFile(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) Fail(errno);
}

void SimSystem::RemoveFile(const std::string& path) {
    if (std::remove(path.c_str()) != 0) Fail(errno);
}

}  // namespace ravonel::sim
