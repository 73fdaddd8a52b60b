// A small view of the simulated machine: the records on both sides with their order
// counters, and the operator's levers on the server and the PLC.
#pragma once

#include <QGroupBox>
#include <string>
#include <vector>

#include "outside/Variant.h"

class QLabel;
class QSpinBox;
class QCheckBox;
class QPushButton;

namespace ravonel::sim {
class LiveMachine;
class Machine;
}  // namespace ravonel::sim

namespace ravonel::panel {

class LanguageService;

class MachineView : public QGroupBox {
    Q_OBJECT
  public:
    MachineView(LanguageService& languages, sim::Machine& machine, sim::LiveMachine& live,
                QWidget* parent = nullptr);

    // Shows the machine as it stands now; answers the text of the counters so a caller
    // can tell whether they moved.
    std::string refresh();

    // The first elements of a record, as the view shows it ("5 0 0 0 ..."), or "-".
    static std::string RecordText(const Variant& value, std::size_t shown = 8);

  signals:
    // The operator changed something on the machine.
    void changed();

  private:
    struct Row {
        QLabel* toPlcCaption;
        QLabel* fromPlcCaption;
        QLabel* toPlc;
        QLabel* fromPlc;
    };
    void retranslate();
    LanguageService& languages_;
    sim::Machine& machine_;
    sim::LiveMachine& live_;
    std::vector<Row> rows_;
    QSpinBox* status_ = nullptr;
    QCheckBox* reachable_ = nullptr;
    QCheckBox* acknowledging_ = nullptr;
    QPushButton* publish_ = nullptr;
    QPushButton* offer_ = nullptr;
    QPushButton* setStatus_ = nullptr;
};

}  // namespace ravonel::panel
