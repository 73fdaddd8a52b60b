/*
 * Builds a window around the embedded control and keeps one label of order counters current. The
 * constructor creates and wires the widgets, then fills the label through showCounters, which the
 * "New order" button and the window's owner call again later. Work on machine_ is handed to the
 * control thread, while the widgets are touched outside those handed-over functions.
 */
#include "LineWindow.h"

#include <ControlThread.h>

#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

using ravonel::panel::LanguageService;

// Both references are kept beyond the constructor, languages in the combo box handler and machine
// in machine_, so both objects must outlive the window.
LineWindow::LineWindow(LanguageService& languages, ravonel::sim::LiveMachine& machine, int tickMs)
    : machine_(machine) {
    setWindowTitle(QStringLiteral("Line 3 - cartoner"));

    auto* title = new QLabel(QStringLiteral("<b>Line 3</b> cartoner M1"));
    auto* language = new QComboBox;
    language->addItem(QStringLiteral("English"), ravonel::panel::kEnglish);
    language->addItem(QStringLiteral("Deutsch"), ravonel::panel::kGerman);
    // Set before the handler is connected, so showing the current language does not call
    // setLanguage. Index 1 relies on German being added second; any other language shows as
    // English.
    language->setCurrentIndex(languages.language() == ravonel::panel::kGerman ? 1 : 0);
    // The application's language switch drives every control's language selector.
    connect(language, &QComboBox::currentIndexChanged, this, [&languages, language](int i) {
        languages.setLanguage(language->itemData(i).toInt());
    });
    auto* top = new QHBoxLayout;
    top->addWidget(title, 1);
    top->addWidget(language);

    // The control at its designed size; it owns its Ravonel instance.
    control_ = new ravonel::panel::RavonelWidget(languages, this, tickMs);

    counters_ = new QLabel;
    auto* order = new QPushButton(QStringLiteral("New order"));
    connect(order, &QPushButton::clicked, this, [this] {
        ravonel::panel::ControlThread::post([this] { machine_.publishNow(); });
        showCounters();
    });
    auto* quit = new QPushButton(QStringLiteral("Quit"));
    connect(quit, &QPushButton::clicked, this, &QWidget::close);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(counters_, 1);
    bottom->addWidget(order);
    bottom->addWidget(quit);

    // Installing the layout on this window makes it the parent of the widgets created without one,
    // so they are deleted with it.
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(control_);
    layout->addLayout(bottom);
    showCounters();
}

void LineWindow::showCounters() {
    // Filled by reference inside the call and read after it, so the call must have finished by
    // then. It stays empty when nothing is served.
    QString text;
    // The machine runs on the control thread with the control; it is read there.
    ravonel::panel::ControlThread::call([&] {
        for (const auto& s : machine_.served())
            text +=
                QStringLiteral("orders to the PLC %1, acknowledged %2; records to the server %3")
                    .arg(s.published)
                    .arg(s.acknowledged)
                    .arg(s.delivered);
    });
    counters_->setText(text);
}
