// A small view of the simulated machine: the records on both sides with their order
// counters, and the operator's levers on the server and the PLC.
//
// Threads: the machine runs on the control thread with the control. The view reads it
// there (Read) and shows what was read on the window's thread (show); its levers act on
// the machine on the control thread.
#pragma once

#include <QGroupBox>
#include <string>
#include <vector>

#include "LiveMachine.h"
#include "outside/Variant.h"

class QLabel;
class QSpinBox;
class QCheckBox;
class QPushButton;

namespace ravonel::sim {
class Machine;
}  // namespace ravonel::sim

namespace ravonel::panel {

class LanguageService;

class MachineView : public QGroupBox {
    Q_OBJECT
  public:
    MachineView(LanguageService& languages, sim::Machine& machine, sim::LiveMachine& live,
                QWidget* parent = nullptr);

    // What the view shows of the machine, read on the control thread.
    struct State {
        std::vector<sim::LiveMachine::Served> served;
        std::vector<std::string> serverRecords;  // RecordText of each served item to the PLC
        std::vector<std::string> plcRecords;     // and of each record the PLC offers
        std::int16_t statusWord = 1;
        bool reachable = true;
        bool acknowledging = true;
    };
    static State Read(sim::Machine& machine, sim::LiveMachine& live);

    // Shows the state (window's thread); answers the text of the counters so a caller can
    // tell whether they moved.
    std::string display(const State& state);
    // Reads the machine on the control thread and waits for it; then shows it.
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
    State state_;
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
