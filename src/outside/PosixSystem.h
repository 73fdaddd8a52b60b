// The operating-system services on a POSIX system: the local clock and its text forms,
// the shared library that holds the control's code as its program file, processes
// started without a shell, and files as plain bytes.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "outside/PosixFiles.h"
#include "outside/System.h"

namespace ravonel {

// The largest file ReadFile reads; a larger one raises out of memory (7).
inline constexpr std::int64_t kMaxReadFileSize = std::int64_t{256} * 1024 * 1024;

// Whether a command line names the editor program of the control's log button (letter case
// aside) followed by a blank or its end; `file` then receives what follows that blank.
bool IsEditorCommand(const std::string& commandLine, std::string& file);

class PosixSystem : public System {
  public:
    PosixSystem() = default;
    ~PosixSystem() override;
    PosixSystem(const PosixSystem&) = delete;
    PosixSystem& operator=(const PosixSystem&) = delete;

    double Now() override;
    std::string TimeText(double dateTime) override;   // HH:MM:SS
    std::string ShortDate(double dateTime) override;  // the locale's date form (%x)
    std::string LongTime(double dateTime) override;   // the locale's time form (%X)

    std::string ProgramFolder() override;    // without a trailing "/"
    std::string ProgramBaseName() override;  // without the extension

    // Writes "Ravonel: TEXT" to standard error; a host with a screen overrides it.
    void MessageBox(const std::string& text) override;

    // The editor command line runs $VISUAL, else $EDITOR (a program that needs a terminal:
    // only when the process has one), else xdg-open with the rest of the line as its one
    // argument. Any other line runs its first blank-separated word
    // with the rest as one argument. Nothing goes through a shell.
    ProcessHandle StartProcess(const std::string& commandLine) override;
    bool WaitProcess(ProcessHandle process, int milliseconds) override;
    void CloseProcess(ProcessHandle process) override;

    void AppendFile(const std::string& path, const std::string& bytes) override;
    std::int64_t FileSize(const std::string& path) override;
    std::string ReadFile(const std::string& path) override;
    std::string ReadOwnFile(const std::string& path) override;
    bool FileExists(const std::string& path) override;
    // ReadRegularFile (PosixFiles.h) with the settings files' limit.
    std::string ReadSettingsFile(const std::string& path) override;
    void WriteFile(const std::string& path, const std::string& bytes) override;
    void RenameFile(const std::string& from, const std::string& to) override;
    void RemoveFile(const std::string& path) override;

  protected:
    // Whether the process runs on a terminal (standard input and output), which a
    // terminal editor such as $EDITOR needs.
    virtual bool OnTerminal() const;
    // Starts argv[0] (searched on PATH when it has no "/") with the other words as its
    // arguments, without a shell; answers 0 when it cannot be started. The process is
    // waited for and closed like one of StartProcess.
    ProcessHandle StartProgram(const std::vector<std::string>& argv);

  private:
    // Reaps processes that were closed while still running, so none stays a zombie.
    void ReapClosed();

    std::mutex mutex_;
    std::set<ProcessHandle> running_;  // started, not yet seen ending
    std::set<ProcessHandle> ended_;    // seen ending, not yet closed
    std::set<ProcessHandle> closed_;   // closed while still running
};

}  // namespace ravonel
