// The machine view with real components: for each entry of the control and each
// direction, the last record the control wrote (its order counter and the time) and the
// PLC's counter, read through the control's own PLC access at most once a second. When
// the PLC has not acknowledged the last record written to it for the warning time, the
// view says so in red.
#pragma once

#include <QDateTime>
#include <QGroupBox>
#include <array>
#include <optional>
#include <string>

#include "outside/Variant.h"
#include "records/Records.h"

class QLabel;

namespace ravonel::panel {

class LanguageService;
class RavonelWidget;
class RecordWatch;

class RecordView : public QGroupBox {
    Q_OBJECT
  public:
    static constexpr int kDefaultAckWarningSeconds = 30;
    // Between two reads of the PLC's counters.
    static constexpr int kReadEveryMs = 1000;

    RecordView(LanguageService& languages, RavonelWidget& control, const RecordWatch& watch,
               int ackWarningSeconds, QWidget* parent = nullptr);

    // Shows the records as they stand at `now`; answers what the view says, without the
    // times, so that a caller can tell when it changed.
    std::string refresh(const QDateTime& now = QDateTime::currentDateTime());
    // Whether the view warns of a record the PLC has not acknowledged.
    bool warning() const { return warning_; }

  private:
    struct Row {
        QLabel* title = nullptr;
        QLabel* toPlc = nullptr;
        QLabel* fromPlc = nullptr;
        QLabel* warning = nullptr;
    };
    // The PLC's counters as last read; an error text when the last read failed.
    struct Counters {
        std::optional<Variant> acknowledged;
        std::optional<Variant> offered;
        std::string error;
    };
    void readPlc(const QDateTime& now);

    LanguageService& languages_;
    RavonelWidget& control_;
    const RecordWatch& watch_;
    int ackWarningSeconds_;
    std::array<Row, kMaxEintraege> rows_;
    std::array<Counters, kMaxEintraege> counters_;
    QDateTime lastRead_;
    bool warning_ = false;
};

}  // namespace ravonel::panel
