// The control on its own thread: the host's calls, the operator's clicks and the language
// change reach it there in the order given, and after every tick the window shows exactly
// what the control wrote into its surface model.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ControlThread.h"
#include "Language.h"
#include "Machine.h"
#include "MessageList.h"
#include "PanelSystem.h"
#include "QtHost.h"
#include "QtSurface.h"
#include "RavonelWidget.h"
#include "TextStore.h"
#include "Trace.h"
#include "WaitFor.h"
#include "outside/Outside.h"
#include "records/Names.h"

namespace ravonel::panel {
namespace {

// Runs a RavonelWidget against a sim::Machine and listens through its delivery observer, which
// runs on the control thread after each event the control has taken. The fixture prepares the
// machine, binds it with the host and the system for the control, and removes the widget before
// the things it works with. One test holds the control thread to see calls queue up in order; the
// other lets fast ticks run and compares the widgets with the model. Data an observer touches is
// locked, atomic or left to the window's thread, and the observer is taken off before that data
// goes out of scope.
Variant Record(std::int16_t counter) {
    Variant record = Variant::Array(VarType::I2, 0, 39);
    record.set(0, Variant::I2(counter));
    return record;
}

// The order of the members matters: machine_ is built from trace_, and components_ from machine_
// and messages_, so each stands after what it refers to and is destroyed before it.
class ControlThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        QFile ini(folder_.path() + "/Ravonel.ini");
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[General]\nLogfileLevel=1\nTimerNewConnection=2\nTimerTestConnection=2\n");
        // Closing writes the buffered text to disk, so the settings are complete before
        // PanelSystem is given the folder.
        ini.close();
        std::string error;
        ASSERT_TRUE(texts_.load(RAVONEL_SOURCE_TEXTS, error)) << error;
        // The names must be those of the machine the tests later pass to Init, "M1"; under other
        // names the control would not meet the zero values set here.
        const names::ControlNames n = names::NamesOf("M1", 1);
        for (const std::string& item : {n.ItemToPlc, n.ItemFromPlc})
            machine_.setItem(item, Record(0));
        for (const std::string& var : {n.VarDatenToPlc, n.VarDatenFromPlc})
            machine_.setPlc(var, Record(0));
        machine_.setPlc(n.VarAuftragToPlc, Variant::I2(0));
        machine_.setPlc(n.VarAuftragFromPlc, Variant::I2(0));
        system_ = std::make_unique<PanelSystem>(folder_.path().toStdString(), false);
        BindOutside(Outside{&components_, &host_, system_.get()});
        languages_ = std::make_unique<LanguageService>(texts_, kEnglish);
    }
    void TearDown() override {
        widget_.reset();
        // The control's destruction is deferred, so the sweep is repeated, with events processed
        // in between, until it reports true; only then may the system go.
        EXPECT_TRUE(WaitFor([] { return DeferredDestruction::sweep(); }));
        system_.reset();
        languages_.reset();
        BindOutside(Outside{});
    }
    void make(int tickMs) {
        widget_ = std::make_unique<RavonelWidget>(*languages_, nullptr, tickMs);
        widget_->show();
    }
    QPushButton* button(const char* name) {
        return widget_->findChild<QPushButton*>(QString::fromUtf8(name));
    }

    QTemporaryDir folder_;
    lang::TextStore texts_;
    sim::Trace trace_;
    sim::Machine machine_{trace_};
    MessageLog messages_;
    PanelComponents components_{machine_, nullptr, std::make_shared<PanelErrorMessage>(messages_)};
    QtHost host_;
    std::unique_ptr<PanelSystem> system_;
    std::unique_ptr<LanguageService> languages_;
    std::unique_ptr<RavonelWidget> widget_;
};

TEST_F(ControlThreadTest, CallsClicksAndTheLanguageChangeArriveInTheOrderGiven) {
    make(3600 * 1000);  // no tick comes between
    struct Seen {
        std::string event;
        std::string heading;
        bool onControlThread;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    widget_->setDeliveryObserver([&](const std::string& event, const SurfaceModel& after) {
        // Ticks are no part of the order under test; with an interval of 3,600,000 ms none is due,
        // and one that came anyway would spoil the count.
        if (event == "Timer_Timer") return;
        std::lock_guard lock(mutex);
        // The heading is copied at the moment of the event, as the model goes on changing: the
        // same heading reads English, then German, then English again.
        seen.push_back({event, after.heading,
                        ControlThread::current() &&
                            QThread::currentThread() != QCoreApplication::instance()->thread()});
    });

    // The control thread is held busy while the window gives its calls: they queue up, and
    // none of them waits for the control.
    std::atomic<bool> holding{false}, release{false};
    ControlThread::post([&] {
        holding = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // Only once the control thread is inside the loop does the timing below measure calls given to
    // a busy control.
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
    QElapsedTimer given;
    given.start();
    widget_->Init(1, 1, "M1");
    button("CommandLevel")->click();
    languages_->setLanguage(kGerman);
    EXPECT_EQ(widget_->AbsoluteHoehe(), 0);  // the control has taken no call yet
    button("CommandReset")->click();         // disabled: no click reaches the control
    languages_->setLanguage(kEnglish);
    widget_->Terminate();
    // A call that waited for the control without a limit would never return, since this same
    // thread sets release further down; the bound also catches one that gives up after a while.
    EXPECT_LT(given.elapsed(), 1000);
    {
        // The block ends the lock before the control is released. Held any longer, it would stop
        // the observer at its own lock while ControlThread::call waits for that thread, and
        // neither would go on.
        std::lock_guard lock(mutex);
        EXPECT_TRUE(seen.empty());
    }
    release = true;
    // The empty call queues behind everything given so far, so its return means that all of it has
    // been delivered.
    ControlThread::call([] {});
    EXPECT_EQ(widget_->AbsoluteHoehe(), 1140);  // itself delivered after the others
    widget_->setDeliveryObserver(nullptr);
    ControlThread::call([] {});

    const std::string english = "M1_Ravonel_1 - Order data, machine 1";
    const std::string german = "M1_Ravonel_1 - Auftragsdaten Maschine 1";
    // Seven deliveries: the first AbsoluteHoehe is among them although it had already answered 0,
    // while the click on the disabled CommandReset leaves no entry.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Init", english},
        {"CommandLevel_Click", english},
        {"VWLanguage_LanguageChange", german},
        {"AbsoluteHoehe", german},
        {"VWLanguage_LanguageChange", english},
        {"Terminate", english},
        {"AbsoluteHoehe", english},
    };
    std::lock_guard lock(mutex);
    // A wrong count ends the test here, which keeps the index in the loop within both lists.
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].event, expected[i].first);
        EXPECT_EQ(seen[i].heading, expected[i].second);
        EXPECT_TRUE(seen[i].onControlThread);
    }
}

// After each tick the window, looking at its widgets, shows the model exactly as the
// control left it, over a run through start-up, data exchange, a bad status word and back.
TEST_F(ControlThreadTest, AfterEachTickTheWindowShowsWhatTheControlWrote) {
    make(10);
    std::atomic<int> ticks{0};
    std::vector<std::string> mismatches;  // the window's thread's
    std::vector<std::string> lines;       // the communication lines seen after the ticks
    widget_->setDeliveryObserver([&](const std::string& event, const SurfaceModel& after) {
        if (event != "Timer_Timer") return;
        // The widget's showing of this tick's changes was queued before this look.
        CallOnWindowThread([&] {
            const SurfaceModel& shown = widget_->shown();
            // `same` says that both sides agree, and only a disagreement is recorded. The count
            // rises after the look, so a mismatch at the first tick reads "after tick 0".
            auto differs = [&](const char* what, bool same) {
                if (!same)
                    mismatches.push_back(std::string(what) + " after tick " +
                                         std::to_string(ticks.load()));
            };
            // This compares the widget's copy of the model; the checks after it read the widgets
            // themselves, so a right copy that never reached the screen is found too.
            differs("model", shown == after);
            differs("heading", widget_->heading() == after.heading);
            differs("comm", widget_->commLine() == after.komm);
            differs("error", widget_->errorLine() == after.fehler);
            differs("indicator", widget_->indicatorColour() == after.indicator);
            differs("timer", widget_->timerEnabled() == after.timerEnabled);
            for (auto [name, model] : {std::pair{"CommandReset", &after.reset},
                                       std::pair{"CommandLogFile", &after.logFile},
                                       std::pair{"CommandLevel", &after.level}}) {
                auto* b = widget_->findChild<ColourButton*>(QString::fromUtf8(name));
                differs(name, b->isEnabled() == model->enabled &&
                                  b->text().toStdString() == model->caption &&
                                  b->backColour() == model->backColour);
            }
            // Only changes are kept: the lines A, A, B, A are stored as A, B, A.
            if (lines.empty() || lines.back() != after.komm) lines.push_back(after.komm);
        });
        ++ticks;
    });
    widget_->Init(1, 1, "M1");
    ASSERT_TRUE(WaitFor([&] { return widget_->commLine() == "Data exchange"; }));
    const int atExchange = ticks;
    // The status word is changed on the control thread, so the change falls between two steps of
    // the control and never into the middle of one.
    ControlThread::call([&] { machine_.setStatusWord(Variant::I2(0)); });
    ASSERT_TRUE(WaitFor([&] { return widget_->indicatorColour() == 0x0000C0; }));
    ControlThread::call([&] { machine_.setStatusWord(Variant::I2(1)); });
    button("CommandReset")->click();
    ASSERT_TRUE(WaitFor([&] {
        // More than 20 further ticks must pass: if the exchange began at tick 15, the wait ends at
        // 36 at the earliest.
        return widget_->indicatorColour() == 0x008000 && ticks > atExchange + 20;
    })) << widget_->commLine();
    widget_->setDeliveryObserver(nullptr);
    // Once this returns, no observer is still at work on the local lists and counters it holds by
    // reference.
    ControlThread::call([] {});
    EXPECT_TRUE(mismatches.empty())
        << mismatches.size()
        << " mismatches, the first: " << (mismatches.empty() ? "" : mismatches.front());
    // An empty list of mismatches means something only if enough ticks were compared and the
    // communication line went through several states.
    EXPECT_GT(ticks.load(), 20);
    EXPECT_GT(lines.size(), 3u);
}

}  // namespace
}  // namespace ravonel::panel
