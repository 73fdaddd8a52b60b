// The simulator's operating-system services: a virtual clock (2026-01-05 08:00:00 at
// start) with the time of day "HH:MM:SS" and the short date "DD.MM.YYYY", the control's
// program file as FOLDER/Ravonel, real files through the POSIX file services (no link
// followed where the control keeps its own files, working files made exclusively, whole
// log entries, only regular files read), a message box traced as `msgbox "TEXT"` and
// processes traced as `process "COMMAND LINE"` that end at once.
#pragma once

#include <cstdint>
#include <string>

#include "Trace.h"
#include "outside/DateTime.h"
#include "outside/System.h"

namespace ravonel::sim {

class SimSystem : public System {
  public:
    SimSystem(Trace& trace, std::string folder);

    void setClock(const CivilTime& time);
    void advance(int seconds);
    double clock() const { return now_; }
    const std::string& folder() const { return folder_; }

    double Now() override;
    std::string TimeText(double dateTime) override;
    std::string ShortDate(double dateTime) override;
    std::string LongTime(double dateTime) override;
    std::string ProgramFolder() override;
    std::string ProgramBaseName() override;
    void MessageBox(const std::string& text) override;
    ProcessHandle StartProcess(const std::string& commandLine) override;
    bool WaitProcess(ProcessHandle process, int milliseconds) override;
    void CloseProcess(ProcessHandle process) override;
    void AppendFile(const std::string& path, const std::string& bytes) override;
    std::int64_t FileSize(const std::string& path) override;
    std::string ReadFile(const std::string& path) override;
    std::string ReadOwnFile(const std::string& path) override;
    bool FileExists(const std::string& path) override;
    void WriteFile(const std::string& path, const std::string& bytes) override;
    void RenameFile(const std::string& from, const std::string& to) override;
    void RemoveFile(const std::string& path) override;

  private:
    Trace& trace_;
    std::string folder_;
    double now_;
    ProcessHandle nextProcess_ = 1;
};

}  // namespace ravonel::sim
