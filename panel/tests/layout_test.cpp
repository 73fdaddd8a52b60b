// The panel's window on the machine's own screens, 800 × 480 and 1024 × 600, in both
// languages: it fits, the control keeps its designed geometry, no widget lies outside the
// window and no widget's text is wider than the widget.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "ControlThread.h"
#include "Language.h"
#include "LiveMachine.h"
#include "Machine.h"
#include "MessageList.h"
#include "PanelSystem.h"
#include "PanelWindow.h"
#include "QtHost.h"
#include "QtSurface.h"
#include "RavonelWidget.h"
#include "RecordView.h"
#include "TextStore.h"
#include "Trace.h"
#include "outside/Outside.h"
#include "records/Names.h"

namespace ravonel::panel {
namespace {

// Opens the panel's window at one screen size and in one language, fills it with long texts and
// measures the widgets in it. The fixture binds the machine, host and system before the window is
// built, and the Screen parameter picks size, language and whether the records are shown. The test
// first brings everything on screen and lets the events settle, then has Problems walk the widgets
// and turns each line it returns into a failure of its own. Measuring earlier would judge a layout
// that is still changing.
std::string Name(const QWidget* w) {
    // A widget without an object name is reported by its class, for example QLabel, so that a
    // failure still points somewhere.
    const QString name = w->objectName().isEmpty()
                             ? QString::fromLatin1(w->metaObject()->className())
                             : w->objectName();
    return name.toStdString();
}

// What does not fit: a widget outside the window, a text wider than its widget.
std::vector<std::string> Problems(QWidget& window) {
    std::vector<std::string> problems;
    auto say = [&](const QWidget* w, const std::string& what) {
        problems.push_back(Name(w) + ": " + what);
    };
    for (QWidget* w : window.findChildren<QWidget*>()) {
        // Widgets hidden within the window, with their children, take no room on the screen and
        // are not measured.
        if (!w->isVisibleTo(&window)) continue;
        // Position and size are put into the window's coordinates, as a nested widget's own
        // position counts from its parent.
        const QRect at(w->mapTo(&window, QPoint(0, 0)), w->size());
        // A widget inside a scrolled area may lie beyond the window; its area may not.
        bool scrolled = false;
        // The climb starts at the parent, so the viewport, which bears this name in Qt's scroll
        // areas, is not excused itself: only what lies inside it may reach beyond the window.
        for (QWidget* p = w->parentWidget(); p != nullptr && p != &window; p = p->parentWidget())
            if (p->objectName() == QLatin1String("qt_scrollarea_viewport")) scrolled = true;
        if (!scrolled && !window.rect().contains(at)) say(w, "outside the window");
        const QFontMetrics fm = w->fontMetrics();
        if (auto* l = qobject_cast<QLabel*>(w)) {
            if (qobject_cast<IndexLabel*>(w) != nullptr) continue;  // cut short by design
            // A label that wraps gets more lines instead of more width, so only labels on one line
            // are measured.
            if (!l->wordWrap() && !l->text().isEmpty() &&
                fm.horizontalAdvance(l->text()) > l->contentsRect().width())
                say(w, "text \"" + l->text().toStdString() + "\" wider than its label");
        } else if (auto* c = qobject_cast<ColourButton*>(w)) {
            // One pixel is kept free on each side: a button 75 wide takes a caption of up to 73.
            if (fm.horizontalAdvance(c->text()) > c->width() - 2)
                say(w, "caption \"" + c->text().toStdString() + "\" wider than its button");
        } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            // The size hint counts the frame and any icon or check mark along with the text.
            if (b->sizeHint().width() > b->width())
                say(w, "text \"" + b->text().toStdString() + "\" wider than its button");
        } else if (qobject_cast<QComboBox*>(w) != nullptr ||
                   qobject_cast<QSpinBox*>(w) != nullptr) {
            if (w->sizeHint().width() > w->width()) say(w, "wider than its place");
        } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
            if (fm.horizontalAdvance(g->title()) + 16 > g->width())
                say(w, "title wider than its box");
        } else if (auto* h = qobject_cast<QHeaderView*>(w)) {
            for (int i = 0; i < h->count(); ++i) {
                if (h->isSectionHidden(i)) continue;
                const QString text =
                    h->model()->headerData(i, h->orientation(), Qt::DisplayRole).toString();
                // Only column headings are measured, with 8 pixels to spare: a section 100 wide
                // takes a text of up to 92.
                if (h->orientation() == Qt::Horizontal &&
                    fm.horizontalAdvance(text) + 8 > h->sectionSize(i))
                    say(w, "column \"" + text.toStdString() + "\" wider than its section");
            }
        }
    }
    return problems;
}

// Filled by position; a screen given with three values keeps records false.
struct Screen {
    int width, height;
    std::int32_t language;
    bool records = false;  // real components: the view of the records written
};

// Nothing is reset by hand in TearDown, so the members go in reverse order: messages_, which holds
// a pointer to the language service, goes before languages_.
class LayoutTest : public ::testing::TestWithParam<Screen> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        std::string error;
        ASSERT_TRUE(texts_.load(RAVONEL_SOURCE_TEXTS, error)) << error;
        system_ = std::make_unique<PanelSystem>(folder_.path().toStdString(), false);
        live_.serve("M1", 1);
        BindOutside(Outside{&machine_, &host_, system_.get()});
        languages_ = std::make_unique<LanguageService>(texts_, GetParam().language);
        messages_ = std::make_unique<MessageLog>(languages_.get());
    }
    void TearDown() override {
        DeferredDestruction::sweep();
        // The callbacks are removed on the control thread, so none is exchanged while a step of
        // the control there may be calling it.
        ControlThread::call([&] {
            machine_.onPlcWrite = nullptr;
            machine_.onItemWrite = nullptr;
        });
        BindOutside(Outside{});
    }

    QTemporaryDir folder_;
    lang::TextStore texts_;
    sim::Trace trace_;
    sim::Machine machine_{trace_};
    sim::LiveMachine live_{machine_};
    QtHost host_;
    std::unique_ptr<PanelSystem> system_;
    std::unique_ptr<LanguageService> languages_;
    std::unique_ptr<MessageLog> messages_;
};

TEST_P(LayoutTest, TheWindowFitsTheScreenWithNothingClipped) {
    const Screen screen = GetParam();
    PanelWindow window(*languages_, *messages_, machine_, live_, 1000);
    RecordWatch watch;
    // The record view is added before the window gets its size, so it has to share the same space
    // as the rest.
    if (screen.records) window.showRecords(watch, 30);
    window.resize(screen.width, screen.height);
    window.show();
    // A report with long texts in the message list, as a failing PLC makes them.
    Report r;
    r.time = QDateTime::currentDateTime();
    r.number = 462;
    r.description =
        "Transfer error DataPLCtoQVR Data M1_Ravonel_1\\Data_FromPlc, the PLC's "
        "channel Ch1 does not answer";
    r.source = "Ravonel.Modbus";
    r.text = "###U:Omniquay - Ravonel 1### ###B:true### ###F:33023###Ravonel.Timer_Timer";
    r.control = "M1_Ravonel_1";
    messages_->add(r);
    window.control().Init(1, 1, "M1");
    // Init is only queued; the empty call waits until the control has taken it, so the window is
    // measured with the control started.
    ControlThread::call([] {});
    if (screen.records) {
        // A record written and a PLC that cannot be read: the longest lines the view shows.
        watch.wrote("Ch1.M1_T_ravonel<.mM1_rv_datazs>", Variant::Array(VarType::I2, 0, 39));
        const names::ControlNames n = names::NamesOf("M1", 1);
        // Both order variables fail on every read from here on. This has to be in place before
        // refresh, which then shows the failures instead of values.
        ControlThread::call([&] {
            machine_.failPlcRead(n.VarAuftragToPlc, sim::kAlways);
            machine_.failPlcRead(n.VarAuftragFromPlc, sim::kAlways);
        });
        window.recordView()->refresh();
    }
    QCoreApplication::processEvents();
    // Handling the first round of events can post new ones, such as layout requests; the second
    // round takes those, and the geometry is settled before it is measured.
    QCoreApplication::processEvents();

    // A layout that needs more room than the screen has pushes the window beyond the size asked
    // for; the two minimum checks below then tell which direction is short.
    EXPECT_EQ(window.size(), QSize(screen.width, screen.height));
    EXPECT_LE(window.minimumSizeHint().width(), screen.width);
    EXPECT_LE(window.minimumSizeHint().height(), screen.height);
    EXPECT_EQ(window.control().size(), QSize(749, 76));
    for (const std::string& p : Problems(window)) ADD_FAILURE() << p;
    // The report's text is what the operator reads: it gets the widest column.
    auto* table = window.findChild<QTableView*>(QStringLiteral("MessageTable"));
    ASSERT_NE(table, nullptr);
    for (int c = 0; c < MessageLog::Columns; ++c) {
        // The comparison is strict, so the text column, compared with itself, would fail.
        if (c == MessageLog::Text) continue;
        EXPECT_GT(table->columnWidth(MessageLog::Text), table->columnWidth(c)) << "column " << c;
    }
    // The long report wraps rather than losing its middle.
    EXPECT_GT(table->rowHeight(0), table->verticalHeader()->defaultSectionSize());
    // Pictures are saved only when the variable names a folder, which must already exist; a file
    // is called, for example, panel-800x480-1031-records.png.
    if (const QByteArray shots = qgetenv("RAVONEL_LAYOUT_SHOTS"); !shots.isEmpty())
        window.grab().save(QStringLiteral("%1/panel-%2x%3-%4%5.png")
                               .arg(QString::fromLocal8Bit(shots))
                               .arg(screen.width)
                               .arg(screen.height)
                               .arg(screen.language)
                               .arg(screen.records ? QStringLiteral("-records") : QString()));
}

// Each size runs in both languages without the records; with them, the small screen runs in both
// and the large one in German only, seven runs in all.
INSTANTIATE_TEST_SUITE_P(Screens, LayoutTest,
                         ::testing::Values(Screen{800, 480, kGerman}, Screen{800, 480, kEnglish},
                                           Screen{1024, 600, kGerman}, Screen{1024, 600, kEnglish},
                                           Screen{800, 480, kGerman, true},
                                           Screen{800, 480, kEnglish, true},
                                           Screen{1024, 600, kGerman, true}));

}  // namespace
}  // namespace ravonel::panel
