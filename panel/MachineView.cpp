#include "MachineView.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <exception>

#include "LiveMachine.h"
#include "Machine.h"

namespace ravonel::panel {

std::string MachineView::RecordText(const Variant& value, std::size_t shown) {
    try {
        if (!value.isArray()) return value.empty() ? "-" : value.toStr();
        std::string text;
        const std::int32_t lower = value.lbound();
        const std::int32_t upper = value.ubound();
        std::size_t count = 0;
        for (std::int32_t i = lower; i <= upper; ++i) {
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

MachineView::MachineView(sim::Machine& machine, sim::LiveMachine& live, QWidget* parent)
    : QGroupBox(QStringLiteral("Simulated machine"), parent), machine_(machine), live_(live) {
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout();
    for (std::size_t i = 0; i < live_.served().size(); ++i) {
        const int row = static_cast<int>(i) * 3;
        auto* title =
            new QLabel(QString::fromStdString(live_.served()[i].names.InstanzSchluessel), this);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        grid->addWidget(title, row, 0, 1, 2);
        grid->addWidget(new QLabel(QStringLiteral("Server \u2192 PLC"), this), row + 1, 0);
        grid->addWidget(new QLabel(QStringLiteral("PLC \u2192 server"), this), row + 2, 0);
        Row r{new QLabel(this), new QLabel(this)};
        r.toPlc->setTextInteractionFlags(Qt::TextSelectableByMouse);
        r.fromPlc->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(r.toPlc, row + 1, 1);
        grid->addWidget(r.fromPlc, row + 2, 1);
        rows_.push_back(r);
    }
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);

    auto* levers = new QHBoxLayout();
    auto* publish = new QPushButton(QStringLiteral("Publish server record"), this);
    auto* offer = new QPushButton(QStringLiteral("PLC offers record"), this);
    status_ = new QSpinBox(this);
    status_->setRange(-32768, 32767);
    status_->setValue(live_.statusWord());
    status_->setPrefix(QStringLiteral("status word "));
    auto* setStatus = new QPushButton(QStringLiteral("Set"), this);
    reachable_ = new QCheckBox(QStringLiteral("Server reachable"), this);
    reachable_->setChecked(live_.serverReachable());
    acknowledging_ = new QCheckBox(QStringLiteral("PLC acknowledges"), this);
    acknowledging_->setChecked(live_.plcAcknowledging());
    for (QWidget* w : std::initializer_list<QWidget*>{publish, offer, status_, setStatus,
                                                      reachable_, acknowledging_})
        levers->addWidget(w);
    levers->addStretch(1);
    layout->addLayout(levers);

    // The levers run on the host's thread like everything else; a Notify raised by a
    // publication reaches the control from inside this click.
    auto act = [this](auto&& what) {
        try {
            what();
        } catch (const std::exception&) {
            // The machine refused; the view shows what stands.
        }
        refresh();
        emit changed();
    };
    connect(publish, &QPushButton::clicked, this,
            [this, act] { act([this] { live_.publishNow(); }); });
    connect(offer, &QPushButton::clicked, this, [this, act] { act([this] { live_.offerNow(); }); });
    connect(setStatus, &QPushButton::clicked, this, [this, act] {
        act([this] { live_.setStatusWord(static_cast<std::int16_t>(status_->value())); });
    });
    connect(reachable_, &QCheckBox::toggled, this,
            [this, act](bool on) { act([this, on] { live_.setServerReachable(on); }); });
    connect(acknowledging_, &QCheckBox::toggled, this,
            [this, act](bool on) { act([this, on] { live_.setPlcAcknowledging(on); }); });
    refresh();
}

std::string MachineView::refresh() {
    std::string counters;
    const auto& served = live_.served();
    for (std::size_t i = 0; i < served.size() && i < rows_.size(); ++i) {
        const auto& s = served[i];
        const std::string toPlc = "server record #" + std::to_string(s.published) +
                                  "  PLC received #" + std::to_string(s.received) +
                                  "  acknowledged #" + std::to_string(s.acknowledged);
        const std::string fromPlc = "PLC record #" + std::to_string(s.offered) +
                                    "  reached the server #" + std::to_string(s.delivered);
        const Variant serverRecord = machine_.item(s.names.ItemToPlc);
        const Variant plcRecord = machine_.plc(s.names.VarDatenFromPlc);
        rows_[i].toPlc->setText(
            QString::fromStdString(toPlc + "    [" + RecordText(serverRecord) + "]"));
        rows_[i].fromPlc->setText(
            QString::fromStdString(fromPlc + "    [" + RecordText(plcRecord) + "]"));
        if (!counters.empty()) counters += " | ";
        counters += s.names.InstanzSchluessel + ": " + toPlc + "; " + fromPlc;
    }
    return counters + (live_.serverReachable() ? "" : "; server unreachable") +
           (live_.plcAcknowledging() ? "" : "; PLC not acknowledging") +
           (live_.statusWord() == 1 ? "" : "; status word " + std::to_string(live_.statusWord()));
}

}  // namespace ravonel::panel
