// The panel's window: the control on its surface, the panel's language switch and the
// view of the simulated machine.
#pragma once

#include <QWidget>
#include <cstdint>

class QComboBox;

namespace ravonel::sim {
class LiveMachine;
class Machine;
}  // namespace ravonel::sim

namespace ravonel::panel {

class LanguageService;
class MachineView;
class RavonelWidget;

class PanelWindow : public QWidget {
    Q_OBJECT
  public:
    PanelWindow(LanguageService& languages, sim::Machine& machine, sim::LiveMachine& live,
                int tickMs, QWidget* parent = nullptr);

    RavonelWidget& control() { return *control_; }
    MachineView& machineView() { return *view_; }

    // The name shown for a language number in the switch.
    static QString LanguageName(std::int32_t language);

  private:
    RavonelWidget* control_;
    MachineView* view_;
    QComboBox* languageSwitch_;
};

}  // namespace ravonel::panel
