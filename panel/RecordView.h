// The machine view with real components: for each entry of the control and each
// direction, the last record the control wrote (its order counter and the time) and the
// PLC's counter, read through the control's own PLC access at most once a second (or
// taken from the control's own read of it in its last tick). When
// the PLC has not acknowledged the last record written to it for the warning time, the
// view says so in red.
//
// Threads: the control and its PLC access are the control thread's. The view gathers
// what it shows there (gather) and shows it on the window's thread (show).
#pragma once

#include <QDateTime>
#include <QGroupBox>
#include <array>
#include <optional>
#include <string>
#include <vector>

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

    // The PLC's counters as last read; an error text when the last read failed.
    struct Counters {
        std::optional<Variant> acknowledged;
        std::optional<Variant> offered;
        std::string error;
    };
    // What the view shows of the control's entries, gathered on the control thread.
    struct Entry {
        std::string name, varDatenToPlc, itemFromPlc;
        double letzterAuftragFromPlc = 0;
        Counters counters;
    };
    struct Facts {
        std::string key;  // the control's instance key
        std::vector<Entry> entries;
        std::string error;  // why the control could not be read
    };
    // Reads the control and, at most once a second, the PLC's counters (control thread).
    Facts gather(const QDateTime& now = QDateTime::currentDateTime());
    // Shows the facts as they stand at `now` (window's thread); answers what the view
    // says, without the times, so that a caller can tell when it changed.
    std::string display(const Facts& facts, const QDateTime& now = QDateTime::currentDateTime());
    // Gathers on the control thread, waiting for it, and shows.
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
    void readPlc(const QDateTime& now);
    // A counter of the PLC: as the control read it a moment ago, else read now.
    Variant counter(const std::string& name, const QDateTime& now) const;

    LanguageService& languages_;
    RavonelWidget& control_;
    const RecordWatch& watch_;
    int ackWarningSeconds_;
    std::array<Row, kMaxEintraege> rows_;
    std::array<Counters, kMaxEintraege> counters_;  // the control thread's
    QDateTime lastRead_;                            // the control thread's
    Facts facts_;                                   // as shown last
    bool warning_ = false;
};

}  // namespace ravonel::panel
