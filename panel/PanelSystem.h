// The panel's operating-system services: the POSIX services with the panel's program
// folder, which holds the control's INI file and its default log folder, message boxes
// on the screen, and the program that shows the log file.
//
// The control's log button names the system's text editor in its command line. The panel
// shows the log with, in order: the program of $VISUAL when it is set; the desktop's
// default program for the file (xdg-open) when the panel has a display and xdg-open is
// found; else, on a screen, its own read-only log viewer, one per log file (a second
// click raises it). $EDITOR is never used: it names a program that needs a terminal, and
// the panel has none to give it. When nothing can show the log, a message box says why.
//
// While the control waits for the program that shows the log, the control thread's events
// go on being processed; stopWaits() ends every such wait, for a panel that is stopping.
//
// Threads: the control calls it on the control thread; its message boxes and log viewers
// are windows, made and looked at on the window's thread (CallOnWindowThread).
// setLanguages, stopWaits and viewer are the window's thread's.
#pragma once

#include <QPointer>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "outside/PosixSystem.h"

namespace ravonel::panel {

class LanguageService;
class LogViewer;

// How the log is shown.
enum class LogProgram { Visual, DesktopDefault, Viewer, Nothing };

// The programs to try, in order, for a panel in the given situation: $VISUAL (its words),
// xdg-open where found on a display, the panel's viewer on a screen. `whyNot` receives,
// for each way that is out of the question, a sentence saying why.
struct LogPrograms {
    std::vector<LogProgram> order;
    std::vector<std::string> visualWords;
    std::string desktopProgram;
    std::vector<std::string> whyNot;
};
LogPrograms ChooseLogPrograms(const std::string& visual, bool display,
                              const std::string& xdgOpenPath, bool onScreen);

class PanelSystem : public PosixSystem {
  public:
    // The control's program file counts as FOLDER/Ravonel: its INI is FOLDER/Ravonel.ini.
    // With `onScreen` false a message box goes to standard error instead, and there is no
    // log viewer.
    PanelSystem(std::string folder, bool onScreen);
    ~PanelSystem() override;

    std::string ProgramFolder() override { return folder_; }
    std::string ProgramBaseName() override { return "Ravonel"; }
    void MessageBox(const std::string& text) override;

    ProcessHandle StartProcess(const std::string& commandLine) override;
    bool WaitProcess(ProcessHandle process, int milliseconds) override;
    void CloseProcess(ProcessHandle process) override;

    // The texts of the log viewers follow this language switch.
    void setLanguages(LanguageService* languages);
    // Ends every wait for a program that shows the log, now and from now on, and closes
    // the log viewers.
    void stopWaits();
    bool stopping() const { return stopping_.load(); }

    // The open viewer of a log file, or null.
    LogViewer* viewer(const std::string& path) const;

  private:
    ProcessHandle showLog(const std::string& named);
    ProcessHandle openViewer(const std::string& file);
    bool display() const;

    std::string folder_;
    bool onScreen_;
    std::atomic<bool> stopping_{false};
    QPointer<LanguageService> languages_;
    std::map<std::string, QPointer<LogViewer>> viewers_;  // by log file
    std::map<ProcessHandle, QPointer<LogViewer>> shown_;  // viewer handles, below 0
    ProcessHandle nextViewerHandle_ = -1;
};

}  // namespace ravonel::panel
