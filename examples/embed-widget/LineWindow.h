// The application's own window: its heading and language choice, the Ravonel control in
// the middle, and below it the line's order counters with buttons of its own.
#pragma once

#include <Language.h>
#include <LiveMachine.h>
#include <RavonelWidget.h>

#include <QLabel>
#include <QWidget>

class LineWindow : public QWidget {
    Q_OBJECT
  public:
    LineWindow(ravonel::panel::LanguageService& languages, ravonel::sim::LiveMachine& machine,
               int tickMs);

    ravonel::panel::RavonelWidget& control() { return *control_; }

    // Shows the machine's order counters again.
    void showCounters();

  private:
    ravonel::sim::LiveMachine& machine_;
    ravonel::panel::RavonelWidget* control_ = nullptr;
    QLabel* counters_ = nullptr;
};
