// The panel's window: the control on its surface, the panel's language switch and the
// lamps of the data server and the PLC above it, the
// message list of the error-message service below the control, and the machine view:
// the simulated machine's, or with real components the records the control wrote.
#pragma once

#include <QWidget>
#include <cstdint>

class QComboBox;
class QLabel;

namespace ravonel::sim {
class LiveMachine;
class Machine;
}  // namespace ravonel::sim

namespace ravonel::panel {

class LanguageService;
class LinkLamps;
class MachineView;
class MessageLog;
class MessageView;
class RavonelWidget;
class RecordView;
class RecordWatch;

class PanelWindow : public QWidget {
    Q_OBJECT
  public:
    PanelWindow(LanguageService& languages, MessageLog& messages, sim::Machine& machine,
                sim::LiveMachine& live, int tickMs, QWidget* parent = nullptr);

    RavonelWidget& control() { return *control_; }
    LinkLamps& lamps() { return *lamps_; }
    MachineView& machineView() { return *view_; }
    MessageView& messageView() { return *messages_; }
    // With real components: the view of the records the control wrote takes the place of
    // the simulated machine's view. Null before.
    RecordView* recordView() { return records_; }
    RecordView& showRecords(const RecordWatch& watch, int ackWarningSeconds);

  signals:
    // The operator closed the window.
    void closing();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void retranslate();
    LanguageService& languages_;
    RavonelWidget* control_;
    LinkLamps* lamps_;
    MachineView* view_;
    MessageView* messages_;
    RecordView* records_ = nullptr;
    QLabel* languageLabel_;
    QComboBox* languageSwitch_;
};

}  // namespace ravonel::panel
