// The panel's error-message service and its message list (the alarm view): every report
// of the controls with the time of its first and its last coming, its number, text and
// source, how many times it came and the machine whose control it came from. A report that comes
// again folds into its row and counts up; the newest row is on top.
#pragma once

#include <QAbstractTableModel>
#include <QDateTime>
#include <QGroupBox>
#include <QPointer>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RepeatFold.h"
#include "outside/Components.h"

class QTableView;
class QPushButton;

namespace ravonel::panel {

class LanguageService;

// One call of the service's ErrMessage, with the time it came and the control it came
// from (its instance key).
struct Report {
    QDateTime time;
    double number = 0;
    std::string description;
    std::string source;
    std::string text;  // the report text, "###U:…###" and the reporting procedure
    std::string control;
};

// Reports that are the same report: the same control, number, description, source and
// report text.
std::string FoldKey(const Report& report);

// The procedure that made a report: the report text after its "###F:…###" field, or the
// whole text when it has no such field.
std::string ReportedBy(const std::string& text);

class MessageLog : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column { First, Last, Number, Text, Source, Count, Control, Procedure, Columns };
    // The list keeps its newest rows; an older one goes when a new one would pass this.
    static constexpr std::size_t kMaxRows = 500;

    struct Row {
        Report first;
        QDateTime last;
        long count = 0;
        std::string key;  // FoldKey of the report
    };

    explicit MessageLog(LanguageService* languages = nullptr, QObject* parent = nullptr);

    // A report that is in the list counts up in its row; another goes on top as a new row.
    void add(const Report& report);
    void clear();
    // Newest first.
    const std::vector<Row>& rows() const { return rows_; }

    // The machine of a report's control as the operator names it: its designation and
    // number ("M1, machine 1"), from its instance key.
    QString MachineOf(const std::string& instanceKey) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

  signals:
    // After a report went into the list: `fresh` when it made a new row.
    void reported(const ravonel::panel::Report& report, bool fresh);
    void cleared();

  private:
    QPointer<LanguageService> languages_;
    std::vector<Row> rows_;
};

// The error-message service the controls report to: each report goes into the list, as
// coming from the control that runs. The control module keeps its service for its whole
// life, so the service falls silent when the list is gone. Reports come on the control
// thread and reach the list on the window's thread, in order.
class PanelErrorMessage : public ErrorMessage {
  public:
    // Made on the window's thread, where `log` lives.
    explicit PanelErrorMessage(MessageLog& log)
        : log_(std::make_shared<QPointer<MessageLog>>(&log)) {}
    void ErrMessage(double number, const std::string& description, const std::string& source,
                    const std::string& text, bool firstReport) override;

  private:
    std::shared_ptr<const QPointer<MessageLog>> log_;  // read on the window's thread only
};

// The reports as lines of text: a new report at once, one line with its wall-clock time;
// the repeats of a report as one summary line at most once a minute ("repeated N times
// since …").
class MessagePrinter {
  public:
    using Out = std::function<void(const std::string& line)>;
    explicit MessagePrinter(Out out, int summarySeconds = 60);
    MessagePrinter(const MessagePrinter&) = delete;
    MessagePrinter& operator=(const MessagePrinter&) = delete;

    void reported(const Report& report, bool fresh);
    // Prints the summaries that are due at `now`.
    void flush(const QDateTime& now);
    // Prints every summary still owed, however recent (at the end of the run).
    void finish(const QDateTime& now);
    // Forgets the reports: one that comes again is new.
    void clear() { fold_.clear(); }

  private:
    Out out_;
    tools::RepeatFold<std::string> fold_;  // the report as its line names it
};

// The message list on the screen: the table, newest row on top and kept in sight, and a
// button that clears it.
class MessageView : public QGroupBox {
    Q_OBJECT
  public:
    MessageView(MessageLog& log, LanguageService& languages, QWidget* parent = nullptr);
    QTableView& table() { return *table_; }
    QPushButton& clearButton() { return *clear_; }

  private:
    void retranslate();
    LanguageService& languages_;
    QTableView* table_;
    QPushButton* clear_;
};

}  // namespace ravonel::panel
