// The panel's process service for the log button, and the stop signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <string>
#include <vector>

#include "LogViewer.h"
#include "PanelSystem.h"
#include "StopSignals.h"
#include "outside/System.h"

namespace ravonel::panel {
namespace {

using P = LogProgram;

TEST(ChooseLogPrograms, VisualThenTheDesktopThenTheViewer) {
    struct Case {
        const char* visual;
        bool display;
        const char* xdgOpen;
        bool onScreen;
        std::vector<LogProgram> order;
        std::size_t reasons;
    };
    const Case cases[] = {
        {"gedit", true, "/usr/bin/xdg-open", true, {P::Visual, P::DesktopDefault, P::Viewer}, 0},
        {"", true, "/usr/bin/xdg-open", true, {P::DesktopDefault, P::Viewer}, 1},
        {"", true, "", true, {P::Viewer}, 2},
        {"", false, "/usr/bin/xdg-open", true, {P::Viewer}, 2},
        {"  ", false, "", true, {P::Viewer}, 2},
        {"code --wait", false, "", false, {P::Visual}, 2},
        {"", false, "", false, {P::Nothing}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.visual) + (c.display ? " display" : "") + " " + c.xdgOpen +
                     (c.onScreen ? " screen" : ""));
        const LogPrograms p = ChooseLogPrograms(c.visual, c.display, c.xdgOpen, c.onScreen);
        EXPECT_EQ(p.order, c.order);
        EXPECT_EQ(p.whyNot.size(), c.reasons);
    }
    EXPECT_EQ(ChooseLogPrograms("code --wait", false, "", false).visualWords,
              (std::vector<std::string>{"code", "--wait"}));
}

// The service's environment for one test: VISUAL as given, EDITOR set (it must never be
// used), restored afterwards.
class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        for (const char* name : {"VISUAL", "EDITOR"}) saved_.emplace_back(name, qgetenv(name));
        qputenv("EDITOR", "vi");
        qunsetenv("VISUAL");
        log_ = folder_.path().toStdString() + "/Ravonel-M1_1.log";
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
    }
    std::string editorLine() const { return std::string(kEditorProgram) + " " + log_; }
    // A program that writes its arguments into a file, for $VISUAL.
    std::string recorder() {
        const QString script = folder_.path() + "/visual.sh";
        QFile f(script);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(("#!/bin/sh\necho \"$@\" > " + folder_.path().toStdString() + "/visual.args\n")
                    .c_str());
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return script.toStdString();
    }
    QString recorded() {
        QFile f(folder_.path() + "/visual.args");
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).trimmed();
    }
    // Waits as the control does: 100 ms at a time, until the program has ended.
    void waitEnd(PanelSystem& system, ProcessHandle p) {
        QElapsedTimer clock;
        clock.start();
        while (system.WaitProcess(p, 100)) ASSERT_LT(clock.elapsed(), 10000);
        system.CloseProcess(p);
    }

    QTemporaryDir folder_;
    std::string log_;
    std::vector<std::pair<const char*, QByteArray>> saved_;
};

TEST_F(ProcessTest, VisualIsStartedWithItsWordsAndTheLogFile) {
    qputenv("VISUAL", (recorder() + " --read-only").c_str());
    PanelSystem system(folder_.path().toStdString(), true);
    const ProcessHandle p = system.StartProcess(editorLine());
    ASSERT_GT(p, 0);
    waitEnd(system, p);
    EXPECT_EQ(recorded(), QString::fromStdString("--read-only " + log_));
    EXPECT_EQ(system.viewer(log_), nullptr);
}

// $VISUAL that cannot be started: on a screen the panel's viewer shows the log.
TEST_F(ProcessTest, VisualThatCannotStartFallsBackToTheViewer) {
    qputenv("VISUAL", "/nonexistent/editor");
    PanelSystem system(folder_.path().toStdString(), true);
    const ProcessHandle p = system.StartProcess(editorLine());
    ASSERT_NE(p, 0);
    LogViewer* viewer = system.viewer(log_);
    ASSERT_NE(viewer, nullptr);
    EXPECT_TRUE(system.WaitProcess(p, 10));
    viewer->close();
    EXPECT_FALSE(system.WaitProcess(p, 10));
    system.CloseProcess(p);
}

// $EDITOR alone (a terminal program) is never started; with no screen nothing can show
// the log, and the message says why.
TEST_F(ProcessTest, WithoutScreenOrVisualNothingStartsAndTheMessageSaysWhy) {
    PanelSystem system(folder_.path().toStdString(), false);
    testing::internal::CaptureStderr();
    const ProcessHandle p = system.StartProcess(editorLine());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p, 0);
    EXPECT_FALSE(system.WaitProcess(p, 100));
    EXPECT_NE(said.find("The log file " + log_ + " cannot be shown"), std::string::npos) << said;
    EXPECT_NE(said.find("$VISUAL is not set"), std::string::npos) << said;
    EXPECT_NE(said.find("without a screen"), std::string::npos) << said;
}

// Other command lines start as the POSIX service starts them.
TEST_F(ProcessTest, OtherCommandLinesRunAsGiven) {
    PanelSystem system(folder_.path().toStdString(), false);
    const ProcessHandle p = system.StartProcess(recorder() + " two words");
    ASSERT_GT(p, 0);
    waitEnd(system, p);
    EXPECT_EQ(recorded(), "two words");
}

// A program still running: the wait answers "still running" until the panel stops.
TEST_F(ProcessTest, StoppingEndsTheWaitForARunningProgram) {
    const QString sleeper = folder_.path() + "/sleeper.sh";
    QFile f(sleeper);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\nexec sleep 30\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("VISUAL", sleeper.toUtf8());
    PanelSystem system(folder_.path().toStdString(), true);
    const ProcessHandle p = system.StartProcess(editorLine());
    ASSERT_GT(p, 0);
    EXPECT_TRUE(system.WaitProcess(p, 20));
    system.stopWaits();
    EXPECT_FALSE(system.WaitProcess(p, 20));
    system.CloseProcess(p);
    ::kill(static_cast<pid_t>(p), SIGKILL);
}

// The log viewer on its own: CR LF lines as lines, a part line once it is whole, a file
// rewritten shorter read anew.
TEST_F(ProcessTest, ViewerShowsLinesAndFollowsARewrittenFile) {
    const QString path = QString::fromStdString(log_);
    LogViewer viewer(path, nullptr);
    EXPECT_EQ(viewer.shownText(), "");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("T; one\r\nT; two\r\nT; thr");
    f.flush();
    viewer.follow();
    EXPECT_EQ(viewer.shownText(), "T; one\nT; two");
    f.write("ee\r\n");
    f.flush();
    viewer.follow();
    EXPECT_EQ(viewer.shownText(), "T; one\nT; two\nT; three");
    f.close();
    // The size limit writes a working file and renames it over the log.
    QFile shorter(path + ".tmp");
    ASSERT_TRUE(shorter.open(QIODevice::WriteOnly));
    shorter.write("T; kept\r\n");
    shorter.close();
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QFile::rename(path + ".tmp", path));
    viewer.follow();
    EXPECT_EQ(viewer.shownText(), "T; kept");
}

TEST(StopSignals, SignalBecomesAStopRequestOnTheEventLoop) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(SignalName(sig));
        StopSignals stops;
        QSignalSpy requested(&stops, &StopSignals::stopRequested);
        ASSERT_EQ(::raise(sig), 0);
        QElapsedTimer clock;
        clock.start();
        while (requested.isEmpty() && clock.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ASSERT_EQ(requested.count(), 1);
        EXPECT_EQ(requested.at(0).at(0).toInt(), sig);
    }
    // The handlers are gone with the object: a second object may be made.
    StopSignals again;
}

}  // namespace
}  // namespace ravonel::panel
