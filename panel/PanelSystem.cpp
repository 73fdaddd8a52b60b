/*
 * Shows the log file with the first program that starts, and tells the waiting control whether it
 * is still open. StartProcess sends an editor command to showLog, which tries the choices of
 * ChooseLogPrograms in order; other commands go to PosixSystem. Handles below zero stand for
 * viewer windows, so WaitProcess and CloseProcess tell by the sign whether to use shown_ or
 * PosixSystem. The viewer maps have no lock because they belong to the window's thread; stopping_
 * is atomic because the waiting thread reads it too.
 */
#include "PanelSystem.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMessageBox>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdlib>

#include "ControlThread.h"
#include "Language.h"
#include "LogViewer.h"

namespace ravonel::panel {

namespace {

// Splits at runs of blanks and tabs: "edit  -n" gives "edit" and "-n". Quotes have no meaning
// here, so a quoted path with a blank in it becomes two words.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while ((at = text.find_first_not_of(" \t", at)) != std::string::npos) {
        const std::size_t end = text.find_first_of(" \t", at);
        // At the last word `end` is npos; substr cuts the huge length at the end of the text, and
        // the next search from npos ends the loop.
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

// An unset variable and an empty one give the same result, as getenv's null must not reach the
// string constructor.
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Lets the calling thread's events run for about `ms` milliseconds (the control thread's
// or the window's; a thread without an event loop sleeps).
void RunEvents(int ms) {
    if (ms <= 0) return;
    if (QThread::currentThread()->eventDispatcher() == nullptr) {
        QThread::msleep(static_cast<unsigned long>(ms));
        return;
    }
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

// With `visual` empty, a display, xdg-open found and a screen, the order is DesktopDefault,
// Viewer, and whyNot holds only the sentence about $VISUAL. Nothing stands in the order only when
// all three ways are out.
LogPrograms ChooseLogPrograms(const std::string& visual, bool display,
                              const std::string& xdgOpenPath, bool onScreen) {
    LogPrograms p;
    p.visualWords = Words(visual);
    if (!p.visualWords.empty())
        p.order.push_back(LogProgram::Visual);
    else
        p.whyNot.push_back("$VISUAL is not set");
    if (!display)
        p.whyNot.push_back("the panel has no display for the desktop's program (xdg-open)");
    else if (xdgOpenPath.empty())
        p.whyNot.push_back("xdg-open is not installed");
    else {
        p.desktopProgram = xdgOpenPath;
        p.order.push_back(LogProgram::DesktopDefault);
    }
    if (onScreen)
        p.order.push_back(LogProgram::Viewer);
    else
        p.whyNot.push_back("the panel runs without a screen for its own log viewer");
    if (p.order.empty()) p.order.push_back(LogProgram::Nothing);
    return p;
}

PanelSystem::PanelSystem(std::string folder, bool onScreen)
    : folder_(std::move(folder)), onScreen_(onScreen) {}

PanelSystem::~PanelSystem() {
    // The viewers have no parent widget to delete them. One that was closed has already deleted
    // itself and left its QPointer null, which delete accepts.
    for (auto& [file, viewer] : viewers_) delete viewer.data();
}

void PanelSystem::MessageBox(const std::string& text) {
    // A QMessageBox needs a QApplication; a plain core or GUI application object cannot show
    // widgets.
    if (!onScreen_ || qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        PosixSystem::MessageBox(text);
        return;
    }
    // The box is the window's; the control thread's events go on while it is open.
    CallOnWindowThread([&text] {
        QMessageBox::information(QApplication::activeWindow(), QStringLiteral("Ravonel"),
                                 QString::fromStdString(text), QMessageBox::Ok);
    });
}

void PanelSystem::setLanguages(LanguageService* languages) {
    languages_ = languages;
}

bool PanelSystem::display() const {
    if (!onScreen_) return false;
    const QString platform = QGuiApplication::platformName();
    // These Qt platforms draw on no desktop, so DISPLAY may be set and still say nothing about
    // this panel.
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return false;
    return !Environment("DISPLAY").empty() || !Environment("WAYLAND_DISPLAY").empty();
}

ProcessHandle PanelSystem::StartProcess(const std::string& commandLine) {
    std::string file;
    if (!IsEditorCommand(commandLine, file)) return PosixSystem::StartProcess(commandLine);
    return showLog(file);
}

ProcessHandle PanelSystem::showLog(const std::string& named) {
    // A path that begins with "-" would read as an option to the program.
    const std::string file = !named.empty() && named[0] == '-' ? "./" + named : named;
    const std::string xdgOpen =
        QStandardPaths::findExecutable(QStringLiteral("xdg-open")).toStdString();
    LogPrograms programs = ChooseLogPrograms(Environment("VISUAL"), display(), xdgOpen, onScreen_);
    std::vector<std::string> failed;
    for (LogProgram how : programs.order) {
        switch (how) {
            case LogProgram::Visual: {
                std::vector<std::string> argv = programs.visualWords;
                argv.push_back(file);
                // A handle of 0 means the program did not start: the reason is kept and the loop
                // goes on to the next way.
                if (ProcessHandle p = StartProgram(argv)) return p;
                failed.push_back("$VISUAL (" + programs.visualWords.front() +
                                 ") cannot be started");
                break;
            }
            case LogProgram::DesktopDefault:
                if (ProcessHandle p = StartProgram({programs.desktopProgram, file})) return p;
                failed.push_back("xdg-open cannot be started");
                break;
            case LogProgram::Viewer: {
                // The viewer is a window: it is made on the window's thread.
                ProcessHandle handle = 0;
                CallOnWindowThread([&] { handle = openViewer(file); });
                // The search ends here, since openViewer returns a handle below zero and never 0.
                return handle;
            }
            case LogProgram::Nothing:
                break;
        }
    }
    // Reached only without a screen, because the viewer otherwise returns above. Failed starts are
    // named before the ways that were never tried, joined by "; ".
    std::string why;
    for (const std::vector<std::string>* reasons : {&failed, &programs.whyNot})
        for (const std::string& reason : *reasons) why += (why.empty() ? "" : "; ") + reason;
    MessageBox("The log file " + file + " cannot be shown: " + why + ".");
    return 0;
}

ProcessHandle PanelSystem::openViewer(const std::string& file) {
    // The first request for a file inserts a null pointer here, which is filled below; the
    // reference writes straight into the map.
    QPointer<LogViewer>& viewer = viewers_[file];
    const ProcessHandle handle = nextViewerHandle_--;
    if (viewer) {
        // One viewer per log file: a second click brings it to the front, and its wait
        // ends at once, for nothing new was opened.
        viewer->show();
        viewer->raise();
        viewer->activateWindow();
        // The null entry makes WaitProcess answer false at its first look, while the earlier
        // click's handle still follows the window.
        shown_[handle] = nullptr;
        return handle;
    }
    viewer = new LogViewer(QString::fromStdString(file), languages_.data());
    // Closing deletes the viewer, which clears its QPointer in both maps; the next request for the
    // file then makes a new one.
    viewer->setAttribute(Qt::WA_DeleteOnClose, true);
    viewer->show();
    viewer->raise();
    shown_[handle] = viewer;
    return handle;
}

LogViewer* PanelSystem::viewer(const std::string& path) const {
    const auto found = viewers_.find(path);
    return found == viewers_.end() ? nullptr : found->second.data();
}

// True means still open when the time is up; false means ended, or that the panel is stopping even
// if the program still runs. A viewer is looked at before and after the whole interval, a program
// between short slices.
bool PanelSystem::WaitProcess(ProcessHandle process, int milliseconds) {
    QElapsedTimer clock;
    clock.start();
    if (process < 0) {
        auto open = [&] {
            bool is = false;
            CallOnWindowThread([&] {
                const auto found = shown_.find(process);
                is = !stopping_ && found != shown_.end() && found->second &&
                     found->second->isVisible();
            });
            return is;
        };
        if (!open()) return false;
        RunEvents(milliseconds);
        return open();
    }
    // The program's end is looked for every few milliseconds; the panel's events run in
    // between, so its window stays alive while the control waits.
    for (;;) {
        if (stopping_) return false;
        if (!PosixSystem::WaitProcess(process, 0)) return false;
        const qint64 left = milliseconds - clock.elapsed();
        if (left <= 0) return true;
        // A wait of 25 ms runs slices of about 10, 10 and 5 ms, so the end of the program or
        // stopWaits is noticed within about one slice.
        RunEvents(static_cast<int>(std::min<qint64>(left, 10)));
    }
}

void PanelSystem::CloseProcess(ProcessHandle process) {
    if (process < 0) {
        // Only the handle is forgotten; the window stays open and viewers_ still finds it for the
        // next click.
        CallOnWindowThread([&] { shown_.erase(process); });
        return;
    }
    PosixSystem::CloseProcess(process);
}

void PanelSystem::stopWaits() {
    // Set before the windows close, so that a wait whose events run meanwhile already sees the
    // stop.
    stopping_ = true;
    for (auto& [file, viewer] : viewers_)
        if (viewer) viewer->close();
}

}  // namespace ravonel::panel
