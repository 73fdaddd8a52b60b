/*
 * Builds the window as one column and keeps the language box and the language service in step. A
 * choice in the box goes to the service, whose languageChanged signal comes back to set the box
 * and the label, so a change made elsewhere reaches them too. showRecords later puts the record
 * view in the machine view's place.
 */
#include "PanelWindow.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Language.h"
#include "Links.h"
#include "MachineView.h"
#include "MessageList.h"
#include "RavonelWidget.h"
#include "RecordView.h"

namespace ravonel::panel {

PanelWindow::PanelWindow(LanguageService& languages, MessageLog& messages, sim::Machine& machine,
                         sim::LiveMachine& live, int tickMs, QWidget* parent)
    : QWidget(parent), languages_(languages) {
    setWindowTitle(QStringLiteral("Ravonel panel"));
    auto* layout = new QVBoxLayout(this);

    auto* top = new QHBoxLayout();
    languageLabel_ = new QLabel(this);
    top->addWidget(languageLabel_);
    languageSwitch_ = new QComboBox(this);
    languageSwitch_->setObjectName(QStringLiteral("LanguageSwitch"));
    for (std::int32_t n : languages.offered())
        languageSwitch_->addItem(languages.languageName(n), n);
    // Selected before the signal is connected, so filling the box does not call setLanguage.
    languageSwitch_->setCurrentIndex(languageSwitch_->findData(languages.language()));
    top->addWidget(languageSwitch_);
    top->addStretch(1);
    lamps_ = new LinkLamps(languages, this);
    top->addWidget(lamps_);
    layout->addLayout(top);

    control_ = new RavonelWidget(languages, this, tickMs);
    layout->addWidget(control_, 0, Qt::AlignLeft);

    messages_ = new MessageView(messages, languages, this);
    layout->addWidget(messages_, 1);

    view_ = new MachineView(languages, machine, live, this);
    layout->addWidget(view_);

    connect(languageSwitch_, &QComboBox::currentIndexChanged, this, [this, &languages](int i) {
        if (i >= 0) languages.setLanguage(languageSwitch_->itemData(i).toInt());
    });
    connect(&languages, &LanguageService::languageChanged, this, [this](std::int32_t n) {
        const int i = languageSwitch_->findData(n);
        // The comparison ends the circle of box and service: after the operator's own choice the
        // index already matches. A language that is not offered gives -1 and leaves the box as it
        // is.
        if (i >= 0 && i != languageSwitch_->currentIndex()) languageSwitch_->setCurrentIndex(i);
        retranslate();
    });
    retranslate();
}

RecordView& PanelWindow::showRecords(const RecordWatch& watch, int ackWarningSeconds) {
    // Made once: a later call shows the same view again, and its arguments are not used.
    if (records_ == nullptr) {
        records_ = new RecordView(languages_, *control_, watch, ackWarningSeconds, this);
        static_cast<QVBoxLayout*>(layout())->insertWidget(layout()->indexOf(view_), records_);
    }
    // Hidden, not deleted, so machineView() stays valid.
    view_->hide();
    records_->show();
    return *records_;
}

void PanelWindow::retranslate() {
    languageLabel_->setText(languages_.panelText("@Panel.Language"));
}

void PanelWindow::closeEvent(QCloseEvent* event) {
    emit closing();
    QWidget::closeEvent(event);
}

}  // namespace ravonel::panel
