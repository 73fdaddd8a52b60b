#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "ControlThread.h"
#include "Language.h"
#include "LiveMachine.h"
#include "LogViewer.h"
#include "Machine.h"
#include "MachineView.h"
#include "MessageList.h"
#include "PanelSystem.h"
#include "PanelWindow.h"
#include "QtHost.h"
#include "QtSurface.h"
#include "RavonelWidget.h"
#include "RecordView.h"
#include "TextStore.h"
#include "Trace.h"
#include "Twips.h"
#include "WaitFor.h"
#include "control/Ravonel.h"
#include "diagnostics/MGlobal.h"
#include "outside/Outside.h"

namespace ravonel::panel {
namespace {

constexpr std::int32_t kBlack = 0x000000;
constexpr std::int32_t kGreen = 0x008000;
constexpr std::int32_t kRed = 0x0000C0;
constexpr std::int32_t kGrey = 0xC0C0C0;
constexpr std::int32_t kLogRed = 0x0000FF;

const char* const kToPlc = "M1_Ravonel_1\\Data_ToPlc";
const char* const kFromPlc = "M1_Ravonel_1\\Data_FromPlc";
const char* const kDatenToPlc = "Ch1.M1_T_ravonel<.mM1_rv_datazs>";
const char* const kAuftragToPlc = "Ch1.M1_T_ravonel<.mM1_rv_datazsauf>";
const char* const kDatenFromPlc = "Ch1.M1_T_ravonel<.mM1_rv_datavs>";
const char* const kAuftragFromPlc = "Ch1.M1_T_ravonel<.mM1_rv_datavsauf>";
const char* const kZustand = "Ch1.M1_T_ravonel<.mM1_rv_zustand>";

Variant Record(std::int16_t counter) {
    Variant record = Variant::Array(VarType::I2, 0, 39);
    record.set(0, Variant::I2(counter));
    for (std::int32_t i = 1; i <= 39; ++i)
        record.set(i, Variant::I2(static_cast<std::int16_t>(100 + i)));
    return record;
}

// Runs `f` on the control thread, where the control and the machine run, and answers what
// it answered.
template <class F>
auto OnControl(F&& f) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
        ControlThread::call([&] { f(); });
    } else {
        std::optional<R> r;
        ControlThread::call([&] { r.emplace(f()); });
        return std::move(*r);
    }
}

// Waits until the control thread has taken every event given so far and the widget
// shows what the control wrote.
void Settle() {
    ControlThread::call([] {});
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// One control on its Qt surface against the simulated machine, in a program folder whose
// INI shortens the wait between connection attempts.
class WidgetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        QFile ini(folder_.path() + "/Ravonel.ini");
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[General]\nLogfileLevel=1\nTimerNewConnection=2\nTimerTestConnection=2\n");
        ini.close();
        std::string error;
        ASSERT_TRUE(texts_.load(RAVONEL_SOURCE_TEXTS, error)) << error;
        // The machine's records as it starts: empty on both sides, counters 0.
        machine_.setItem(kToPlc, Record(0));
        machine_.setItem(kFromPlc, Record(0));
        machine_.setPlc(kDatenToPlc, Record(0));
        machine_.setPlc(kDatenFromPlc, Record(0));
        machine_.setPlc(kAuftragToPlc, Variant::I2(0));
        machine_.setPlc(kAuftragFromPlc, Variant::I2(0));
        system_ = std::make_unique<PanelSystem>(folder_.path().toStdString(), onScreen());
        // Binding starts the module state afresh: the first report of this test makes its
        // error-message service anew, the panel's, with the list of this test.
        BindOutside(Outside{&components_, &host_, system_.get()});
        languages_ = std::make_unique<LanguageService>(texts_, kEnglish);
        widget_ = std::make_unique<RavonelWidget>(*languages_, nullptr, 5);
        widget_->show();
    }
    void TearDown() override {
        widget_.reset();
        EXPECT_TRUE(WaitFor([] { return DeferredDestruction::sweep(); }));
        system_.reset();
        languages_.reset();
        BindOutside(Outside{});
    }
    virtual bool onScreen() const { return false; }

    template <class T = QWidget>
    T* child(const char* name) {
        return widget_->findChild<T*>(QString::fromUtf8(name));
    }
    std::int32_t back(const char* name) { return child<ColourButton>(name)->backColour(); }
    void init() {
        widget_->Init(1, 1, "M1");
        Settle();
    }
    bool connected() {
        return WaitFor([&] {
            return widget_->commLine() == "Data exchange" && widget_->indicatorColour() == kGreen;
        });
    }

    QTemporaryDir folder_;
    lang::TextStore texts_;
    sim::Trace trace_;
    sim::Machine machine_{trace_};
    MessageLog messages_;
    RecordWatch watch_;
    PanelComponents components_{machine_, &watch_, std::make_shared<PanelErrorMessage>(messages_)};
    QtHost host_;
    std::unique_ptr<PanelSystem> system_;
    std::unique_ptr<LanguageService> languages_;
    std::unique_ptr<RavonelWidget> widget_;
};

TEST_F(WidgetTest, ChildControlsSitAtTheirDesignedPlaces) {
    EXPECT_EQ(widget_->size(), QSize(749, 76));
    EXPECT_EQ(FromQColor(widget_->palette().color(QPalette::Window)), kGrey);
    struct Place {
        const char* name;
        int left, top, width, height;  // twips
    };
    const Place places[] = {
        {"Überschrift", 45, 45, 11145, 390},    {"CommandReset", 9975, 60, 1215, 390},
        {"ShapeKomm", 45, 465, 270, 270},       {"KommBeschriftung", 330, 435, 3075, 330},
        {"KommText", 3465, 435, 7725, 330},     {"FehlerBeschriftung", 330, 765, 3075, 330},
        {"FehlerText", 3465, 765, 7725, 330},   {"CommandLogFile", 9975, 675, 855, 390},
        {"CommandLevel", 10890, 675, 300, 390},
    };
    for (const Place& p : places) {
        SCOPED_TRACE(p.name);
        QWidget* w = child(p.name);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->geometry(), QRect(p.left / 15, p.top / 15, p.width / 15, p.height / 15));
        EXPECT_TRUE(w->isVisible());
    }
    // The buttons lie above the lines whose right ends they cover.
    EXPECT_EQ(widget_->childAt(QPoint(700, 60)), child("CommandLogFile"));
    EXPECT_EQ(widget_->childAt(QPoint(700, 15)), child("CommandReset"));

    const QFont heading = child("Überschrift")->font();
    EXPECT_DOUBLE_EQ(heading.pointSizeF(), 14.25);
    EXPECT_TRUE(heading.bold());
    for (const char* line : {"KommBeschriftung", "KommText", "FehlerBeschriftung", "FehlerText"}) {
        SCOPED_TRACE(line);
        EXPECT_DOUBLE_EQ(child(line)->font().pointSizeF(), 9.75);
        EXPECT_TRUE(child(line)->font().bold());
    }
}

TEST_F(WidgetTest, DesignSettingsBeforeInit) {
    Settle();
    auto* reset = child<QPushButton>("CommandReset");
    EXPECT_EQ(reset->text(), "Reset");
    EXPECT_FALSE(reset->isEnabled());
    EXPECT_EQ(child<QPushButton>("CommandLogFile")->text(), "Log file");
    EXPECT_EQ(child<QPushButton>("CommandLevel")->text(), "Command2");
    for (const char* name : {"CommandReset", "CommandLogFile", "CommandLevel"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(back(name), kGrey);
    }
    EXPECT_EQ(child<IndexLabel>("KommBeschriftung")->shown(), "Communication:");
    EXPECT_EQ(child<IndexLabel>("FehlerBeschriftung")->shown(), "Last error:");
    EXPECT_EQ(widget_->heading(), "");
    EXPECT_EQ(widget_->commLine(), "");
    EXPECT_FALSE(widget_->timerEnabled());
    EXPECT_EQ(widget_->AbsoluteHoehe(), 0);
}

// Start-up, connection and data exchange in both directions, then a bad status word, the
// reset and the language switch, all as the operator sees them.
TEST_F(WidgetTest, StartUpConnectionAndDataExchange) {
    init();
    EXPECT_EQ(widget_->heading(), "M1_Ravonel_1 - Order data, machine 1");
    // The control ticks on its own thread: the countdown may have moved on already.
    EXPECT_EQ(widget_->commLine().rfind("Starting communication : 00:0", 0), 0u)
        << widget_->commLine();
    EXPECT_EQ(widget_->indicatorColour(), kBlack);
    EXPECT_EQ(child<QPushButton>("CommandLevel")->text(), "1");
    EXPECT_EQ(widget_->AbsoluteHoehe(), 1140);
    EXPECT_TRUE(widget_->timerEnabled());

    // The timer drives the start countdown and the connection attempt.
    ASSERT_TRUE(connected()) << widget_->commLine();
    EXPECT_TRUE(child<QPushButton>("CommandReset")->isEnabled());
    EXPECT_EQ(OnControl([&] { return machine_.registeredItems(); }),
              std::vector<std::string>{kToPlc});
    EXPECT_EQ(back("CommandLogFile"), kGrey);

    // A server record, announced by Notify, reaches the PLC.
    OnControl([&] { return machine_.setItem(kToPlc, Record(7)); });
    ASSERT_TRUE(OnControl([&] { return machine_.notify(kToPlc); }));
    ASSERT_TRUE(WaitFor(
        [&] { return OnControl([&] { return machine_.plc(kDatenToPlc); }).at(0).toI2() == 7; }));
    EXPECT_EQ(OnControl([&] { return machine_.plc(kDatenToPlc); }).at(39).toI2(), 139);
    ASSERT_TRUE(WaitFor([&] {
        return widget_->commLine().find(" DataQVRtoPLC read ") != std::string::npos;
    })) << widget_->commLine();
    EXPECT_EQ(widget_->indicatorColour(), kGreen);
    EXPECT_EQ(widget_->errorLine(), "");

    // A record the PLC offers reaches the server at the next data step.
    Variant offered = Record(3);
    offered.set(5, Variant::I2(55));
    OnControl([&] { return machine_.setPlc(kDatenFromPlc, offered); });
    OnControl([&] { return machine_.setPlc(kAuftragFromPlc, Variant::I2(3)); });
    ASSERT_TRUE(WaitFor(
        [&] { return OnControl([&] { return machine_.item(kFromPlc); }).at(0).toI2() == 3; }));
    EXPECT_EQ(OnControl([&] { return machine_.item(kFromPlc); }).at(5).toI2(), 55);
    EXPECT_EQ(widget_->indicatorColour(), kGreen);

    // A status word other than 1: red indicator, an error line, the log button marked.
    OnControl([&] { return machine_.setStatusWord(Variant::I2(0)); });
    ASSERT_TRUE(WaitFor([&] { return widget_->indicatorColour() == kRed; }));
    ASSERT_TRUE(WaitFor([&] {
        return widget_->errorLine().find("#50: Data server reports status 0") != std::string::npos;
    })) << widget_->errorLine();
    EXPECT_EQ(back("CommandLogFile"), kLogRed);

    // The reset clears the mark and starts again; with the server good it reconnects.
    OnControl([&] { return machine_.setStatusWord(Variant::I2(1)); });
    child<QPushButton>("CommandReset")->click();
    Settle();
    EXPECT_EQ(back("CommandLogFile"), kGrey);
    ASSERT_TRUE(connected()) << widget_->commLine();
    // The error line stays until another one replaces it.
    EXPECT_NE(widget_->errorLine().find("#50:"), std::string::npos);

    // The panel's language switch reaches the heading, the lines and the captions.
    languages_->setLanguage(kGerman);
    Settle();
    EXPECT_EQ(widget_->heading(), "M1_Ravonel_1 - Auftragsdaten Maschine 1");
    EXPECT_EQ(child<IndexLabel>("KommBeschriftung")->shown(), "Kommunikation:");
    EXPECT_EQ(child<IndexLabel>("FehlerBeschriftung")->shown(), "Letzter Fehler:");
    ASSERT_TRUE(WaitFor([&] {
        return widget_->errorLine().find("#50: Datenserver meldet Status 0") != std::string::npos;
    })) << widget_->errorLine();
}

TEST_F(WidgetTest, UnreachableServerShowsTheFailedConnection) {
    OnControl([&] { return machine_.setReachable(false); });
    init();
    ASSERT_TRUE(WaitFor([&] {
        return widget_->errorLine().find("#4: No connection to the data server") !=
               std::string::npos;
    })) << widget_->errorLine();
    // Step 20 counts down to the next attempt.
    ASSERT_TRUE(WaitFor([&] {
        return widget_->commLine().rfind("Connecting to the data server : ", 0) == 0;
    })) << widget_->commLine();
    // The countdown follows the language switch with the same key.
    languages_->setLanguage(kGerman);
    ASSERT_TRUE(WaitFor([&] {
        return widget_->commLine().rfind("Verbindungsaufbau zum Datenserver : ", 0) == 0;
    })) << widget_->commLine();
    OnControl([&] { return machine_.setReachable(true); });
    ASSERT_TRUE(WaitFor([&] { return widget_->indicatorColour() == kGreen; }))
        << widget_->commLine();
}

// The host destroys the widget while the control is inside its tick (yielding): the
// control goes only once the tick has returned, and its end still tells the PLC.
TEST_F(WidgetTest, DestructionInsideATickWaitsForTheTick) {
    init();
    ASSERT_TRUE(connected());
    bool busyAtDestruction = false;
    bool keptWhileBusy = false;
    bool posted = false;
    std::atomic<bool> handled{false};
    // On the control thread, inside the tick: the window destroys the widget, and the
    // widget's end reaches the control where the tick yields.
    OnControl([&] {
        machine_.onPlcWrite = [&, w = widget_.get()](const std::string& name, const Variant&) {
            if (posted || name != kZustand) return;
            posted = true;
            busyAtDestruction = w->control().busy();
            CallOnWindowThread([&] { widget_.reset(); });
            host_.yield();
            keptWhileBusy = !DeferredDestruction::sweep();
            handled = true;
        };
    });
    OnControl([&] { return machine_.setPlc(kZustand, Variant::I2(99)); });
    OnControl([&] {
        return machine_.setStatusWord(Variant::I2(2));
    });  // a new state code is written in the next tick
    ASSERT_TRUE(WaitFor([&] { return !widget_ && handled; }));
    EXPECT_TRUE(busyAtDestruction);
    EXPECT_TRUE(keptWhileBusy);
    OnControl([&] { machine_.onPlcWrite = nullptr; });
    ASSERT_TRUE(WaitFor([] { return DeferredDestruction::sweep(); }));
    // The control's end wrote state code 0 and gave up its registration.
    EXPECT_EQ(OnControl([&] { return machine_.plc(kZustand); }).toI2(), 0);
    EXPECT_TRUE(OnControl([&] { return machine_.registeredItems(); }).empty());
}

// The PLC stops answering: the control's report is in the message list within two
// seconds, as coming from this control, and its repeats fold into that row.
TEST_F(WidgetTest, ReportOfAPlcThatIsGoneReachesTheMessageList) {
    init();
    ASSERT_TRUE(connected());
    ASSERT_TRUE(messages_.rows().empty());
    OnControl([&] { return machine_.failPlcWrite(kZustand, sim::kAlways); });
    OnControl([&] { return machine_.failPlcRead(kAuftragFromPlc, sim::kAlways); });
    OnControl([&] {
        return machine_.setStatusWord(Variant::I2(2));
    });  // the state code changes: it is written
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const MessageLog::Row& r : messages_.rows())
                if (r.first.source == sim::kSimPlc) return true;
            return false;
        },
        2000));
    EXPECT_LT(clock.elapsed(), 2000);
    const auto plcRow =
        std::find_if(messages_.rows().begin(), messages_.rows().end(),
                     [](const MessageLog::Row& r) { return r.first.source == sim::kSimPlc; });
    EXPECT_EQ(plcRow->first.number, sim::kSimError);
    EXPECT_EQ(plcRow->first.control, "M1_Ravonel_1");
    EXPECT_NE(plcRow->first.text.find("###B:true###"), std::string::npos);
    // Every tick reads the PLC's counter again: the same report counts up in its row.
    const std::size_t rows = messages_.rows().size();
    ASSERT_TRUE(WaitFor([&] {
        return std::any_of(messages_.rows().begin(), messages_.rows().end(),
                           [](const MessageLog::Row& r) { return r.count >= 3; });
    }));
    EXPECT_LE(messages_.rows().size(), rows + 2);
}

// The error line under the log button: the label keeps its designed place, paints the
// text cut short with "…" before the button and carries the whole text as its tooltip.
TEST_F(WidgetTest, ErrorLineUnderTheButtonsIsCutShortWithItsWholeTextAsTooltip) {
    init();
    ASSERT_TRUE(connected());
    auto* line = child<IndexLabel>("FehlerText");
    const QRect designed = line->geometry();
    EXPECT_EQ(line->toolTip(), "");
    OnControl([&] { return machine_.failServer(sim::ServerOp::Read, 1); });
    OnControl([&] { return machine_.setItem(kToPlc, Record(9)); });
    ASSERT_TRUE(OnControl([&] { return machine_.notify(kToPlc); }));
    ASSERT_TRUE(WaitFor([&] {
        return widget_->errorLine().find("#5: Transfer error") != std::string::npos;
    })) << widget_->errorLine();
    const QString whole = QString::fromStdString(widget_->errorLine());
    EXPECT_EQ(line->text(), whole);
    EXPECT_TRUE(line->elided()) << whole.toStdString();
    EXPECT_TRUE(line->painted().endsWith(QChar(0x2026))) << line->painted().toStdString();
    EXPECT_EQ(line->toolTip(), whole);
    // What is painted ends before the log button begins.
    const int paintedRight = line->x() + line->contentsRect().left() +
                             line->fontMetrics().horizontalAdvance(line->painted());
    EXPECT_LT(paintedRight, child("CommandLogFile")->x());
    EXPECT_EQ(line->geometry(), designed);

    // In German too, and a short line again has no tooltip.
    languages_->setLanguage(kGerman);
    ASSERT_TRUE(WaitFor(
        [&] { return widget_->errorLine().find("#5: Übertragungsfehler") != std::string::npos; }));
    EXPECT_EQ(line->toolTip(), QString::fromStdString(widget_->errorLine()));
    line->display("#4: kurz");
    EXPECT_FALSE(line->elided());
    EXPECT_EQ(line->toolTip(), "");
    EXPECT_EQ(line->geometry(), designed);
}

// With real components the machine view shows the records the control wrote and the
// PLC's counters, and warns in red of a record the PLC has not acknowledged in time.
TEST_F(WidgetTest, RecordViewShowsWrittenRecordsAndWarnsOfAMissingAcknowledgement) {
    RecordView view(*languages_, *widget_, watch_, 30);
    init();
    ASSERT_TRUE(connected());
    OnControl([&] { return machine_.setPlc(kAuftragToPlc, Variant::I2(0)); });
    OnControl([&] { return machine_.setItem(kToPlc, Record(7)); });
    ASSERT_TRUE(OnControl([&] { return machine_.notify(kToPlc); }));
    ASSERT_TRUE(WaitFor(
        [&] { return OnControl([&] { return machine_.plc(kDatenToPlc); }).at(0).toI2() == 7; }));
    const auto written = watch_.last(kDatenToPlc);
    ASSERT_TRUE(written.has_value());
    const QDateTime at = written->time;

    // Not yet acknowledged, within the warning time: no warning.
    std::string said = view.refresh(at.addSecs(1));
    EXPECT_NE(said.find("Server → PLC: record #7 written at " +
                        at.toString("hh:mm:ss").toStdString() + "; PLC acknowledged #0"),
              std::string::npos)
        << said;
    EXPECT_FALSE(view.warning());
    auto* warning = view.findChild<QLabel*>("AckWarning1");
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->text(), "");

    // The PLC's counter is read at most once a second: a change shows after that.
    OnControl([&] { return machine_.setPlc(kAuftragToPlc, Variant::I2(7)); });
    said = view.refresh(at.addMSecs(1500));
    EXPECT_NE(said.find("PLC acknowledged #0"), std::string::npos) << said;
    said = view.refresh(at.addMSecs(2100));
    EXPECT_NE(said.find("PLC acknowledged #7"), std::string::npos) << said;

    // Acknowledged: no warning however long ago it was written.
    view.refresh(at.addSecs(100));
    EXPECT_FALSE(view.warning());

    // The PLC stops acknowledging: 30 s after the write the view says so in red.
    OnControl([&] { return machine_.setPlc(kAuftragToPlc, Variant::I2(7)); });
    OnControl([&] { return machine_.setItem(kToPlc, Record(8)); });
    ASSERT_TRUE(OnControl([&] { return machine_.notify(kToPlc); }));
    const QDateTime at8 = watch_.last(kDatenToPlc)->time;
    view.refresh(at8.addSecs(28).addMSecs(1100));
    EXPECT_FALSE(view.warning());
    said = view.refresh(at8.addSecs(31).addMSecs(1100));
    EXPECT_TRUE(view.warning());
    EXPECT_FALSE(warning->isHidden());
    EXPECT_TRUE(warning->text().startsWith("The PLC has not acknowledged record #8 for "))
        << warning->text().toStdString();
    EXPECT_NE(warning->styleSheet().indexOf("#C00000"), -1);
    EXPECT_NE(said.find("The PLC has not acknowledged record #8 for 30 s"), std::string::npos)
        << said;

    // The PLC's side of the other direction: its offer and the record written to the server.
    Variant offered = Record(3);
    OnControl([&] { return machine_.setPlc(kDatenFromPlc, offered); });
    OnControl([&] { return machine_.setPlc(kAuftragFromPlc, Variant::I2(3)); });
    ASSERT_TRUE(WaitFor(
        [&] { return OnControl([&] { return machine_.item(kFromPlc); }).at(0).toI2() == 3; }));
    said = view.refresh(at8.addSecs(40));
    EXPECT_NE(said.find("PLC → server: record #3 written at"), std::string::npos) << said;
    EXPECT_NE(said.find("PLC offers #3"), std::string::npos) << said;

    // The view follows the language switch.
    languages_->setLanguage(kGerman);
    said = view.refresh(at8.addSecs(42));
    EXPECT_EQ(view.title(), "Maschine");
    EXPECT_NE(said.find("Die SPS hat Datensatz #8 seit 30 s nicht quittiert"), std::string::npos)
        << said;
}

// The view shows a counter the control read less than half a second ago as it read it,
// without asking the PLC again; an older read, or one from before a write to the PLC,
// is not used.
TEST_F(WidgetTest, RecordViewTakesACounterTheControlHasJustRead) {
    RecordView view(*languages_, *widget_, watch_, 30);
    init();
    ASSERT_TRUE(connected());
    OnControl([&] { return machine_.setPlc(kAuftragFromPlc, Variant::I2(6)); });
    // What the view gathers as the PLC's offer (6) right after `before` ran on the control
    // thread, no tick in between: at `now`, or (when invalid) at once.
    QDateTime last;
    const auto offered = [&](const std::function<void()>& before, QDateTime now = {}) {
        RecordView::Facts facts;
        ControlThread::call([&] {
            before();
            last = now.isValid() ? now : QDateTime::currentDateTime();
            facts = view.gather(last);
        });
        if (facts.entries.empty() || !facts.entries[0].counters.offered) return -1;
        return static_cast<int>(facts.entries[0].counters.offered->toI2());
    };
    // As if the control had read 5 a moment ago.
    const auto controlRead = [&] { watch_.read(kAuftragFromPlc, Variant::I2(5)); };
    EXPECT_EQ(offered(controlRead), 5);
    // Read over a second before: the view asks the PLC itself.
    EXPECT_EQ(offered([] {}, last.addMSecs(1100)), 6);
    // Read a moment ago, but the control wrote to the PLC since (the view's own second
    // is over: its clock went back).
    EXPECT_EQ(offered([&] {
                  controlRead();
                  watch_.wrote(kDatenToPlc, Record(1));
              }),
              6);
    EXPECT_FALSE(watch_.lastRead(kAuftragFromPlc).has_value() &&
                 watch_.lastRead(kAuftragFromPlc)->record.toI2() == 5);
}

// The marks of the control's ticks, as they came, with the ticks delivered between them.
struct MarksSeen : TickMarks {
    void readAhead() override { add("ahead"); }
    void beginTick() override { add("begin"); }
    void endTick() override { add("end"); }
    void add(const std::string& what) {
        std::lock_guard lock(mutex);
        seen.push_back(what);
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return seen;
    }
    std::mutex mutex;
    std::vector<std::string> seen;
};

// Each tick of the control is marked on the components: it runs between its begin and its
// end, and nothing else is marked.
TEST_F(WidgetTest, EachTickOfTheControlIsMarked) {
    MarksSeen marks;
    widget_->setTickMarks(&marks);
    widget_->setDeliveryObserver([&](const std::string& event, const SurfaceModel&) {
        marks.add(event == "Timer_Timer" ? "tick" : "other");
    });
    init();
    ASSERT_TRUE(WaitFor([&] {
        const auto seen = marks.taken();
        return std::count(seen.begin(), seen.end(), "tick") >= 3;
    }));
    widget_->setDeliveryObserver(nullptr);
    widget_->setTickMarks(nullptr);
    Settle();
    std::vector<std::string> seen = marks.taken();
    std::erase(seen, "other");
    ASSERT_GE(seen.size(), 9u);
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], (std::array<const char*, 3>{"begin", "tick", "end"}[i % 3])) << i;
}

// The panel's own texts follow its language switch: the language label, the language
// names, the message list and the machine view.
TEST_F(WidgetTest, PanelTextsFollowTheLanguageSwitch) {
    // The live machine hooks itself into the machine's writes; the fixture's control
    // writes once more when it ends, after the live machine is gone.
    struct Unhook {
        sim::Machine& machine;
        ~Unhook() {
            OnControl([this] {
                machine.onPlcWrite = nullptr;
                machine.onItemWrite = nullptr;
            });
        }
    } unhook{machine_};
    sim::LiveMachine live(machine_);
    live.serve("M1", 1);
    MessageLog log(languages_.get());
    // The window's control ends on the control thread before the live machine goes.
    struct Settled {
        ~Settled() {
            ControlThread::call([] {});
        }
    } settled;
    PanelWindow window(*languages_, log, machine_, live, 5);
    auto* languageSwitch = window.findChild<QComboBox*>("LanguageSwitch");
    ASSERT_NE(languageSwitch, nullptr);
    QStringList names;
    for (int i = 0; i < languageSwitch->count(); ++i) names << languageSwitch->itemText(i);
    EXPECT_EQ(names, QStringList({"Deutsch", "English"}));
    auto texts = [&] {
        QStringList shown;
        for (QLabel* l : window.findChildren<QLabel*>()) shown << l->text();
        return shown;
    };
    EXPECT_TRUE(texts().contains("Language"));
    EXPECT_EQ(window.messageView().title(), "Messages");
    EXPECT_EQ(window.machineView().title(), "Simulated machine");
    EXPECT_TRUE(texts().contains("Server → PLC"));

    languageSwitch->setCurrentIndex(languageSwitch->findText("Deutsch"));
    EXPECT_EQ(languages_->language(), kGerman);
    EXPECT_TRUE(texts().contains("Sprache"));
    EXPECT_TRUE(texts().contains("Server → SPS"));
    EXPECT_EQ(window.messageView().title(), "Meldungen");
    EXPECT_EQ(window.machineView().title(), "Simulierte Maschine");
    EXPECT_NE(window.machineView().refresh().find("Datensatz des Servers #0"), std::string::npos);
    EXPECT_EQ(log.headerData(MessageLog::First, Qt::Horizontal).toString(), "Erste");
}

// The panel's own log viewer, on a screen with no $VISUAL and no display for xdg-open.
class LogViewerTest : public WidgetTest {
  protected:
    void SetUp() override {
        for (const char* name : {"VISUAL", "EDITOR"}) {
            saved_.emplace_back(name, qgetenv(name));
            qunsetenv(name);
        }
        WidgetTest::SetUp();
    }
    void TearDown() override {
        WidgetTest::TearDown();
        for (const auto& [name, value] : saved_)
            if (!value.isNull()) qputenv(name, value);
    }
    bool onScreen() const override { return true; }
    std::string logFile() {
        if (file_.empty())
            file_ = OnControl([&] { return widget_->control().kommZustand.LogfileName; });
        return file_;
    }
    // Counts the clicks on the log button the control has taken and returned from.
    void countClicks() {
        widget_->setDeliveryObserver([this](const std::string& event, const SurfaceModel&) {
            if (event == "CommandLogFile_Click") ++clicksDone_;
        });
    }
    std::string file_;
    std::atomic<int> clicksDone_{0};
    std::vector<std::pair<const char*, QByteArray>> saved_;
};

// Two clicks on the log button open one viewer, which follows the file as it grows and
// shows CR LF lines as lines; closing it ends the control's wait.
TEST_F(LogViewerTest, LogButtonOpensOneViewerThatFollowsTheFile) {
    countClicks();
    init();
    ASSERT_TRUE(connected());
    logFile();
    auto* button = child<QPushButton>("CommandLogFile");
    // The click waits for the viewer with yields, so the test goes on from inside it.
    int step = 0;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        LogViewer* viewer = system_->viewer(logFile());
        switch (step) {
            case 0:
                if (viewer == nullptr || !viewer->isVisible()) return;
                EXPECT_TRUE(viewer->shownText().contains("START"))
                    << viewer->shownText().toStdString();
                EXPECT_FALSE(viewer->shownText().contains('\r'));
                system_->AppendFile(logFile(),
                                    "T; 01:01:2027; 00:00:01; first new line\r\n"
                                    "T; 01:01:2027; 00:00:02; second new line\r\n");
                step = 1;
                return;
            case 1:
                viewer->follow();
                if (!viewer->shownText().contains("second new line")) return;
                EXPECT_TRUE(
                    viewer->shownText().endsWith("T; 01:01:2027; 00:00:01; first new line\nT; "
                                                 "01:01:2027; 00:00:02; second new line"))
                    << viewer->shownText().toStdString();
                // A second click raises the same viewer; its own wait ends at once.
                button->click();
                EXPECT_EQ(system_->viewer(logFile()), viewer);
                step = 2;
                return;
            case 2: {
                int viewers = 0;
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (qobject_cast<LogViewer*>(w) != nullptr && w->isVisible()) ++viewers;
                EXPECT_EQ(viewers, 1);
                viewer->close();
                step = 3;
                return;
            }
            default:
                return;
        }
    });
    driver.start(10);
    button->click();
    // Both clicks have returned: the second at once, the first when the viewer closed.
    ASSERT_TRUE(WaitFor([&] { return clicksDone_ == 2; }, 15000)) << "step " << step;
    EXPECT_EQ(step, 3);
    EXPECT_TRUE(messages_.rows().empty());
}

// A panel that is stopping ends the control's wait for the viewer.
TEST_F(LogViewerTest, StoppingEndsTheWaitForTheViewer) {
    countClicks();
    init();
    ASSERT_TRUE(connected());
    logFile();
    child<QPushButton>("CommandLogFile")->click();
    ASSERT_TRUE(WaitFor([&] { return system_->viewer(logFile()) != nullptr; }));
    EXPECT_EQ(clicksDone_, 0);
    system_->stopWaits();
    ASSERT_TRUE(WaitFor([&] { return clicksDone_ == 1; }, 15000));
    EXPECT_TRUE(system_->stopping());
}

// A notification reaches the control as coming from the control that made the data
// access object, and none reaches it once the object is released.
TEST(PanelComponents, ANotificationRunsAsTheControlThatMadeTheAccess) {
    struct Access : DataAccess {
        NotifySink sink;
        Variant ReadItem(const std::string&, std::int32_t) override { return {}; }
        void Connect() override {}
        void RegisterItem(const std::string&) override {}
        void UnregisterItem(const std::string&) override {}
        void SetValueWithTimeout(const std::string&, std::int16_t, const Variant&) override {}
        void SetNotifySink(NotifySink s) override { sink = std::move(s); }
    };
    struct Factory : Components {
        std::shared_ptr<Access> last;
        std::shared_ptr<ServerObject> CreateServerObject() override { return nullptr; }
        std::shared_ptr<StatusObject> CreateStatusObject() override { return nullptr; }
        std::shared_ptr<DataAccess> CreateDataAccess() override {
            return last = std::make_shared<Access>();
        }
        std::shared_ptr<PlcAccess> CreatePlcAccess() override { return nullptr; }
        std::shared_ptr<ErrorMessage> CreateErrorMessage() override { return nullptr; }
        std::shared_ptr<PathComponent> CreatePathComponent() override { return nullptr; }
    };
    Factory inner;
    PanelComponents components(inner);
    const std::string maker = "M1_Ravonel_7";
    std::shared_ptr<DataAccess> access;
    {
        ReportingControl::Scope scope(&maker);
        access = components.CreateDataAccess();
    }
    std::vector<std::string> seen;
    std::vector<std::string> running;
    access->SetNotifySink([&](const std::string& item) {
        seen.push_back(item);
        running.push_back(ReportingControl::current());
    });

    inner.last->sink("here");  // delivered at once, on the thread it came on
    EXPECT_EQ(seen, std::vector<std::string>{"here"});
    EXPECT_EQ(running, std::vector<std::string>{maker});
    EXPECT_EQ(ReportingControl::current(), "");

    // A notification that comes after the object is released is dropped.
    NotifySink raw = inner.last->sink;
    access.reset();
    raw("late");
    EXPECT_EQ(seen.size(), 1u);

    // A notification ends the marks of a tick it runs in, before it reaches the control.
    MarksSeen marks;
    PanelComponents marked(inner, nullptr, nullptr, &marks);
    const std::shared_ptr<DataAccess> markedAccess = marked.CreateDataAccess();
    markedAccess->SetNotifySink([&](const std::string&) { marks.add("notified"); });
    marked.readAhead();
    marked.beginTick();
    inner.last->sink("there");
    EXPECT_EQ(marks.taken(), (std::vector<std::string>{"ahead", "begin", "end", "notified"}));
}

}  // namespace
}  // namespace ravonel::panel
