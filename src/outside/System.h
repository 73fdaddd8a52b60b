// The operating-system services the control uses: clock and its text forms, its own
// program file, a modal message box, process start and wait, and plain file access.
// Every operation may fail by raising an Error.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace ravonel {

// The editor program that the control's log button names in its command line. A process
// service starts the system's text editor for it, with the rest of the line as the file.
inline constexpr const char* kEditorProgram = "C:\\Windows\\System32\\notepad.exe";

// The largest settings file (an INI, a tag file, a password or certificate file) a host
// reads.
inline constexpr std::int64_t kMaxSettingsFileSize = std::int64_t{1} << 20;

// What is wrong with a file that cannot be read as asked: what() says it after the
// words "the file", e.g. "is missing", "is a directory", "is a FIFO, not a regular
// file", "is larger than 1048576 bytes"; `missing()` tells a path that names nothing.
class FileFault : public std::runtime_error {
  public:
    explicit FileFault(std::string fault, bool missing = false)
        : std::runtime_error(std::move(fault)), missing_(missing) {}
    bool missing() const { return missing_; }

  private:
    bool missing_;
};

// A started process; 0 when the start failed.
using ProcessHandle = std::int64_t;

class System {
  public:
    virtual ~System() = default;

    // Local date and time as a date-time value (days since 30 December 1899).
    virtual double Now() = 0;
    // A time of day in the host system's time-of-day format ("14:05:09").
    virtual std::string TimeText(double dateTime) = 0;
    // The system's standard short date and long time forms.
    virtual std::string ShortDate(double dateTime) = 0;
    virtual std::string LongTime(double dateTime) = 0;

    // The folder and the base name (without extension) of the control's own program file.
    virtual std::string ProgramFolder() = 0;
    virtual std::string ProgramBaseName() = 0;

    // A modal message box with an OK button and the default title.
    virtual void MessageBox(const std::string& text) = 0;

    // Starts a command line; a start that fails answers 0 rather than raising.
    virtual ProcessHandle StartProcess(const std::string& commandLine) = 0;
    // Waits up to `milliseconds`; true when the wait ended by its time-out (still running).
    virtual bool WaitProcess(ProcessHandle process, int milliseconds) = 0;
    virtual void CloseProcess(ProcessHandle process) = 0;

    // Files, as bytes. A missing file raises 53.
    // Appends the bytes whole or not at all: a write that stops short leaves the file as
    // it was before. Only the plain file the path names takes them; a symbolic link in
    // the path's last place is not followed but raises.
    virtual void AppendFile(const std::string& path, const std::string& bytes) = 0;
    virtual std::int64_t FileSize(const std::string& path) = 0;
    virtual std::string ReadFile(const std::string& path) = 0;
    // Reads a file that the control keeps itself (its log) as the plain file the path
    // names: a symbolic link in the path's last place raises. A system without links
    // reads it as any other file.
    virtual std::string ReadOwnFile(const std::string& path) { return ReadFile(path); }
    virtual bool FileExists(const std::string& path) = 0;
    // Reads a settings file of a host (an INI, a tag file) before anything starts: only
    // a regular file of at most kMaxSettingsFileSize bytes, opened so that nothing (a
    // FIFO) can hold the host. Raises FileFault. This form reads through FileExists and
    // ReadFile, for systems whose files are not the operating system's.
    virtual std::string ReadSettingsFile(const std::string& path);
    // Writes the bytes into a file made anew: whatever stands at the path is removed
    // first and the file is created exclusively, so a symbolic link planted there (or a
    // file that appears in between) is never followed or overwritten.
    virtual void WriteFile(const std::string& path, const std::string& bytes) = 0;
    // Replaces `to` by `from` in one step.
    virtual void RenameFile(const std::string& from, const std::string& to) = 0;
    virtual void RemoveFile(const std::string& path) = 0;
};

}  // namespace ravonel
