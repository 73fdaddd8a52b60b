/*
 * Shows each served item of the simulated machine as a title with two lines of counters and record
 * contents, above a set of levers. A lever posts its action to the control thread, takes a State
 * snapshot there right after it and queues that back to the window's thread, where display()
 * writes it into the labels. refresh() takes the same path but waits for the snapshot. The
 * snapshot is a copy, so display() needs no access to the machine.
 */
#include "MachineView.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <exception>

#include "ControlThread.h"
#include "Language.h"
#include "LiveMachine.h"
#include "Machine.h"
#include "QtHost.h"

namespace ravonel::panel {

// An empty value gives "-", an array without elements "(no elements)", and a value that throws
// while it is read "?", so one odd record does not stop the whole view from being shown.
std::string MachineView::RecordText(const Variant& value, std::size_t shown) {
    try {
        if (!value.isArray()) return value.empty() ? "-" : value.toStr();
        std::string text;
        const std::int32_t lower = value.lbound();
        const std::int32_t upper = value.ubound();
        std::size_t count = 0;
        for (std::int32_t i = lower; i <= upper; ++i) {
            // Tested before an element is added, so the dots appear only when there is more: with
            // shown = 8, eight elements are listed plainly, and a ninth turns into " ...".
            if (count == shown) return text + " ...";
            if (count != 0) text += ' ';
            text += value.at(i).isArray() ? "(array)" : value.at(i).toStr();
            ++count;
        }
        return text.empty() ? "(no elements)" : text;
    } catch (const std::exception&) {
        return "?";
    }
}

MachineView::MachineView(LanguageService& languages, sim::Machine& machine, sim::LiveMachine& live,
                         QWidget* parent)
    : QGroupBox(parent), languages_(languages), machine_(machine), live_(live) {
    setObjectName(QStringLiteral("MachineView"));
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout();
    for (std::size_t i = 0; i < live_.served().size(); ++i) {
        // Three grid rows for each item: the title, the line to the PLC and the line from it. Item
        // 0 takes rows 0 to 2, item 1 rows 3 to 5.
        const int row = static_cast<int>(i) * 3;
        auto* title =
            new QLabel(QString::fromStdString(live_.served()[i].names.InstanzSchluessel), this);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        grid->addWidget(title, row, 0, 1, 2);
        // All four members are of the same type, so the order here must follow Row's declaration;
        // a swap would compile and put captions where values belong.
        Row r{new QLabel(this), new QLabel(this), new QLabel(this), new QLabel(this)};
        grid->addWidget(r.toPlcCaption, row + 1, 0);
        grid->addWidget(r.fromPlcCaption, row + 2, 0);
        for (QLabel* l : {r.toPlc, r.fromPlc}) {
            l->setTextInteractionFlags(Qt::TextSelectableByMouse);
            // A long line wraps rather than widening the window.
            l->setWordWrap(true);
        }
        grid->addWidget(r.toPlc, row + 1, 1);
        grid->addWidget(r.fromPlc, row + 2, 1);
        // The rows are made once, here. display() pairs them with the served items by index, so an
        // item's place in served() decides which labels it gets.
        rows_.push_back(r);
    }
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);

    // The levers in two rows, so that the view fits a narrow panel screen.
    auto* records = new QHBoxLayout();
    auto* settings = new QHBoxLayout();
    publish_ = new QPushButton(this);
    offer_ = new QPushButton(this);
    status_ = new QSpinBox(this);
    // The full range of a signed 16-bit word, so the cast in the lever below loses nothing.
    status_->setRange(-32768, 32767);
    status_->setValue(live_.statusWord());
    setStatus_ = new QPushButton(this);
    reachable_ = new QCheckBox(this);
    // Both check boxes get their state before toggled is connected; otherwise filling them in
    // would already post a lever action.
    reachable_->setChecked(live_.serverReachable());
    acknowledging_ = new QCheckBox(this);
    acknowledging_->setChecked(live_.plcAcknowledging());
    for (QWidget* w : std::initializer_list<QWidget*>{publish_, offer_}) records->addWidget(w);
    records->addStretch(1);
    for (QWidget* w :
         std::initializer_list<QWidget*>{status_, setStatus_, reachable_, acknowledging_})
        settings->addWidget(w);
    settings->addStretch(1);
    layout->addLayout(records);
    layout->addLayout(settings);

    // The levers act on the control thread, where the machine runs; a Notify raised by a
    // publication reaches the control from inside the lever's call there.
    auto act = [this](auto&& what) {
        QPointer<MachineView> self(this);
        ControlThread::post([self, what, &machine = machine_, &live = live_] {
            try {
                what();
            } catch (const std::exception&) {
                // The machine refused; the view shows what stands.
            }
            // Read runs here, still on the control thread and after the action, so the snapshot
            // shows the action's effect. A refused action still brings a fresh snapshot.
            QueueOnUiThread([self, state = Read(machine, live)] {
                // The view may have been destroyed while this step was queued; the snapshot is
                // then dropped.
                if (!self) return;
                self->display(state);
                emit self->changed();
            });
        });
    };
    // act is copied into each slot because it is a local of the constructor, while the connections
    // live on after it.
    connect(publish_, &QPushButton::clicked, this,
            [this, act] { act([this] { live_.publishNow(); }); });
    connect(offer_, &QPushButton::clicked, this,
            [this, act] { act([this] { live_.offerNow(); }); });
    connect(setStatus_, &QPushButton::clicked, this, [this, act] {
        act([this] { live_.setStatusWord(static_cast<std::int16_t>(status_->value())); });
    });
    // toggled also fires when code sets the box. display() writes only to the labels, so showing a
    // new state does not set off a lever.
    connect(reachable_, &QCheckBox::toggled, this,
            [this, act](bool on) { act([this, on] { live_.setServerReachable(on); }); });
    connect(acknowledging_, &QCheckBox::toggled, this,
            [this, act](bool on) { act([this, on] { live_.setPlcAcknowledging(on); }); });
    connect(&languages, &LanguageService::languageChanged, this, [this] {
        retranslate();
        // The counter texts are built from translated patterns, so they are composed again from
        // the kept state, without a trip to the control thread.
        display(state_);
    });
    retranslate();
    display(Read(machine_, live_));
}

void MachineView::retranslate() {
    setTitle(languages_.panelText("@Panel.Machine"));
    for (Row& r : rows_) {
        r.toPlcCaption->setText(languages_.panelText("@Panel.Machine.ToPlc"));
        r.fromPlcCaption->setText(languages_.panelText("@Panel.Machine.FromPlc"));
    }
    publish_->setText(languages_.panelText("@Panel.Machine.Publish"));
    offer_->setText(languages_.panelText("@Panel.Machine.Offer"));
    status_->setPrefix(languages_.panelText("@Panel.Machine.StatusWord") + QLatin1Char(' '));
    setStatus_->setText(languages_.panelText("@Panel.Machine.Set"));
    reachable_->setText(languages_.panelText("@Panel.Machine.Reachable"));
    acknowledging_->setText(languages_.panelText("@Panel.Machine.Acknowledging"));
}

// Adds one entry to both record lists for each served item, so all three vectors have the same
// length and display() can use one index for them.
MachineView::State MachineView::Read(sim::Machine& machine, sim::LiveMachine& live) {
    State state;
    state.served = live.served();
    for (const auto& s : state.served) {
        state.serverRecords.push_back(RecordText(machine.item(s.names.ItemToPlc)));
        state.plcRecords.push_back(RecordText(machine.plc(s.names.VarDatenFromPlc)));
    }
    state.statusWord = live.statusWord();
    state.reachable = live.serverReachable();
    state.acknowledging = live.plcAcknowledging();
    return state;
}

std::string MachineView::refresh() {
    State state;
    // The lambda writes to a local variable by reference, which works only because call() returns
    // after the lambda has run.
    ControlThread::call([&] { state = Read(machine_, live_); });
    return display(state);
}

std::string MachineView::display(const State& state) {
    // Kept for the next language change. In that call the argument is state_ itself, and the
    // assignment leaves it as it was.
    state_ = state;
    std::string counters;
    const auto& served = state.served;
    // Bounded by both sizes, since the label rows stem from construction and the items from the
    // snapshot.
    for (std::size_t i = 0; i < served.size() && i < rows_.size(); ++i) {
        const auto& s = served[i];
        const std::string toPlc = languages_.panelText("@Panel.Machine.ToPlcCounters")
                                      .arg(s.published)
                                      .arg(s.received)
                                      .arg(s.acknowledged)
                                      .toStdString();
        const std::string fromPlc = languages_.panelText("@Panel.Machine.FromPlcCounters")
                                        .arg(s.offered)
                                        .arg(s.delivered)
                                        .toStdString();
        rows_[i].toPlc->setText(
            QString::fromStdString(toPlc + "    [" + state.serverRecords[i] + "]"));
        rows_[i].fromPlc->setText(
            QString::fromStdString(fromPlc + "    [" + state.plcRecords[i] + "]"));
        if (!counters.empty()) counters += " | ";
        // The record contents in brackets go to the labels only. A record that changes while its
        // counters stand still therefore leaves the returned text the same.
        counters += s.names.InstanzSchluessel + ": " + toPlc + "; " + fromPlc;
    }
    // Only departures from the normal state are noted: with the server reachable, the PLC
    // acknowledging and a status word of 1, the counters stand alone. A status word of 3 adds ";
    // ", its translated name and " 3".
    auto note = [this](const char* key) { return "; " + languages_.panelText(key).toStdString(); };
    return counters + (state.reachable ? "" : note("@Panel.Machine.Unreachable")) +
           (state.acknowledging ? "" : note("@Panel.Machine.NotAcknowledging")) +
           (state.statusWord == 1
                ? ""
                : "; " + languages_.panelText("@Panel.Machine.StatusWord").toStdString() + " " +
                      std::to_string(state.statusWord));
}

}  // namespace ravonel::panel
