/*
 * Collects the errors that controls report, folds repeats together and shows them as a table or as
 * printed lines. ErrMessage() stamps a report with time and control and queues it to the window's
 * thread, where MessageLog::add() either counts it on an existing row or puts a new row on top,
 * then signals it with a flag telling which. MessagePrinter takes a report with such a flag and
 * uses the same FoldKey() to hold back repeated lines. MessageView is a table over the log with a
 * button that empties it.
 */
#include "MessageList.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>
#include <cmath>
#include <cstdio>

#include "Language.h"
#include "QtHost.h"

namespace ravonel::panel {

namespace {

// A number as a report shows it: whole numbers without a fraction.
std::string NumberText(double number) {
    // The bound keeps the cast within long long and within the whole numbers a double holds
    // exactly; infinities and NaN go to the other branch. 53.0 gives "53", 0.5 gives "0.5" and
    // 2e15 gives "2e+15".
    if (std::isfinite(number) && std::fabs(number) < 1e15 && number == std::trunc(number))
        return std::to_string(static_cast<long long>(number));
    char text[64];
    std::snprintf(text, sizeof text, "%g", number);
    return text;
}

// A text on one line: line breaks and other control characters of an outside component's
// description become blanks.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text;
}

std::string WallClock(const QDateTime& time) {
    return time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toStdString();
}

// Gives a line such as: report 53 "Not found" "Loader" from PRESS_Ravonel_12 in Load. A report
// without a control has "-" in its place.
std::string Described(const Report& r) {
    return "report " + NumberText(r.number) + " \"" + OneLine(r.description) + "\" \"" +
           OneLine(r.source) + "\" from " + (r.control.empty() ? "-" : r.control) + " in " +
           OneLine(ReportedBy(r.text));
}

// headerData() indexes this table and the next by column number, so their entries must keep the
// order of the model's columns.
const char* const kHeaderKeys[MessageLog::Columns] = {
    "@Panel.Messages.First",   "@Panel.Messages.Last",     "@Panel.Messages.Number",
    "@Panel.Messages.Text",    "@Panel.Messages.Source",   "@Panel.Messages.Count",
    "@Panel.Messages.Control", "@Panel.Messages.Procedure"};

// The headers when the log has no language service.
const char* const kHeaderDefaults[MessageLog::Columns] = {
    "First", "Last", "No.", "Text", "Source", "Count", "Machine", "Reported by"};

}  // namespace

QString MessageLog::MachineOf(const std::string& instanceKey) const {
    // An instance key is DESIGNATION_Ravonel_NUMBER.
    static const std::string kMiddle = "_Ravonel_";
    // Searched from the right, so a designation that itself contains the middle part stays whole.
    // "PRESS_Ravonel_12" splits into PRESS and 12; a key with nothing before or after the middle
    // is shown as it is.
    const std::size_t at = instanceKey.rfind(kMiddle);
    if (at == std::string::npos || at == 0 || at + kMiddle.size() >= instanceKey.size())
        return QString::fromStdString(instanceKey);
    const QString designation = QString::fromStdString(instanceKey.substr(0, at));
    const QString number = QString::fromStdString(instanceKey.substr(at + kMiddle.size()));
    const QString pattern = languages_ ? languages_->panelText("@Panel.Messages.MachineOf")
                                       : QStringLiteral("%1, machine %2");
    // Both values go in with one call: a "%2" inside the designation is then not taken for a
    // placeholder.
    return pattern.arg(designation, number);
}

// Two reports are the same when control, description, source, text and number agree; the time is
// left out. The separator keeps neighbouring fields apart, so "ab" with "c" does not match "a"
// with "bc". The text goes in whole, with the markers that ReportedBy() removes for display.
std::string FoldKey(const Report& r) {
    std::string key = r.control;
    for (const std::string* part : {&r.description, &r.source, &r.text}) {
        key += '\x1F';
        key += *part;
    }
    return key + '\x1F' + NumberText(r.number);
}

std::string ReportedBy(const std::string& text) {
    const std::size_t field = text.find("###F:");
    if (field == std::string::npos) return text;
    // The search starts behind the five characters of the opening marker, so its own "###" is not
    // found again. In "###F:12###Load" the closing marker is at 7 and "Load" remains. A text
    // without both markers comes back unchanged.
    const std::size_t end = text.find("###", field + 5);
    if (end == std::string::npos) return text;
    return text.substr(end + 3);
}

MessageLog::MessageLog(LanguageService* languages, QObject* parent)
    : QAbstractTableModel(parent), languages_(languages) {
    if (languages != nullptr)
        connect(languages, &LanguageService::languageChanged, this,
                [this] { emit headerDataChanged(Qt::Horizontal, 0, Columns - 1); });
}

// A repeat updates its row in place and does not move it up, so the rows stay in the order of
// their first reports, newest first. The row keeps the first report; only the last time and the
// count change.
void MessageLog::add(const Report& report) {
    const std::string key = FoldKey(report);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].key != key) continue;
        rows_[i].last = report.time;
        ++rows_[i].count;
        const int row = static_cast<int>(i);
        emit dataChanged(index(row, Last), index(row, Count));
        emit reported(report, false);
        return;
    }
    // Makes room before the insert, so the list does not grow past kMaxRows. The bottom row is the
    // one first reported longest ago, even if it was repeated just now; should its report come
    // again, it counts as new and starts at 1.
    if (rows_.size() >= kMaxRows) {
        const int oldest = static_cast<int>(rows_.size()) - 1;
        // Qt's models require the change to stand between the begin and end calls; views would
        // otherwise keep indexes to rows that are gone.
        beginRemoveRows(QModelIndex(), oldest, oldest);
        rows_.pop_back();
        endRemoveRows();
    }
    beginInsertRows(QModelIndex(), 0, 0);
    rows_.insert(rows_.begin(), Row{report, report.time, 1, key});
    endInsertRows();
    // Sent after the insert is complete, so a receiver already finds the row in the model.
    emit reported(report, true);
}

void MessageLog::clear() {
    beginResetModel();
    rows_.clear();
    endResetModel();
    emit cleared();
}

int MessageLog::rowCount(const QModelIndex& parent) const {
    // A table's cells have no children, and Qt expects 0 for a valid parent.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int MessageLog::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : Columns;
}

QVariant MessageLog::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(rows_.size()))
        return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    const Report& r = row.first;
    // The same tooltip serves every column of a row. It gives full dates, while the cells show the
    // time of day only.
    if (role == Qt::ToolTipRole) {
        // What the report says, without the reporter's markers.
        auto text = [this](const char* key, const char* otherwise) {
            return languages_ ? languages_->panelText(key) : QString::fromLatin1(otherwise);
        };
        return QString::fromStdString(OneLine(r.description)) + QLatin1Char('\n') +
               text("@Panel.Messages.Source", "Source") + QStringLiteral(": ") +
               QString::fromStdString(OneLine(r.source)) + QLatin1Char('\n') +
               text("@Panel.Messages.Procedure", "Reported by") + QStringLiteral(": ") +
               QString::fromStdString(OneLine(ReportedBy(r.text))) + QLatin1Char('\n') +
               text("@Panel.Messages.Tip.Times", "First %1, last %2, %3 times")
                   .arg(QString::fromStdString(WallClock(r.time)),
                        QString::fromStdString(WallClock(row.last)), QString::number(row.count));
    }
    if (role == Qt::TextAlignmentRole && (index.column() == Number || index.column() == Count))
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
        case First:
            return r.time.toString(QStringLiteral("hh:mm:ss"));
        case Last:
            return row.last.toString(QStringLiteral("hh:mm:ss"));
        case Number:
            return QString::fromStdString(NumberText(r.number));
        case Text:
            return QString::fromStdString(OneLine(r.description));
        case Source:
            return QString::fromStdString(OneLine(r.source));
        case Count:
            return QVariant::fromValue(static_cast<qlonglong>(row.count));
        case Control:
            return MachineOf(r.control);
        case Procedure:
            return QString::fromStdString(OneLine(ReportedBy(r.text)));
        default:
            return {};
    }
}

QVariant MessageLog::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= Columns)
        return QAbstractTableModel::headerData(section, orientation, role);
    if (languages_) return languages_->panelText(kHeaderKeys[section]);
    return QString::fromLatin1(kHeaderDefaults[section]);
}

void PanelErrorMessage::ErrMessage(double number, const std::string& description,
                                   const std::string& source, const std::string& text,
                                   bool /*firstReport*/) {
    Report r;
    // Time and control are taken here, while the report is being made, and not in the queued step:
    // a busy window then does not shift the time, and the control asked for is still the one
    // reporting.
    r.time = QDateTime::currentDateTime();
    r.number = number;
    r.description = description;
    r.source = source;
    r.text = text;
    r.control = ReportingControl::current();
    // The list is the window's: the report goes there in the order the reports came.
    QueueOnUiThread([log = log_, r] {
        // Tested when the step runs, on the window's thread: a report that arrives after the log
        // has gone is dropped.
        if (*log) (*log)->add(r);
    });
}

namespace {

double Seconds(const QDateTime& time) {
    return static_cast<double>(time.toMSecsSinceEpoch()) / 1000.0;
}

QDateTime Time(double seconds) {
    // Rounded, not cut: a time in seconds times 1000 can come out as 122.9999 instead of 123, and
    // cutting would lose a millisecond.
    return QDateTime::fromMSecsSinceEpoch(std::llround(seconds * 1000.0));
}

}  // namespace

// fold_ calls the lambda to sum up held-back repeats; it prints through the same out_ as single
// reports, with the time of the summary first and the start of the repeats last. fold_ counts in
// plain seconds, so times pass through Seconds() on the way in and Time() on the way out.
MessagePrinter::MessagePrinter(Out out, int summarySeconds)
    : out_(std::move(out)),
      fold_(
          [this](const std::string& what, long repeats, double since, double now) {
              out_(WallClock(Time(now)) + " " + what + ": " + tools::RepeatedText(repeats) +
                   " since " + WallClock(Time(since)));
          },
          summarySeconds) {}

void MessagePrinter::reported(const Report& report, bool fresh) {
    const std::string what = Described(report);
    // The line is written in full only when fold_ says so. fresh comes from the log, so a report
    // whose row was cleared or pushed out arrives here as new again.
    if (fold_.add(FoldKey(report), what, Seconds(report.time), fresh))
        out_(WallClock(report.time) + " " + what);
}

// The time comes from the caller here and in finish(), as the printer has no clock of its own.
void MessagePrinter::flush(const QDateTime& now) {
    fold_.flush(Seconds(now));
}

void MessagePrinter::finish(const QDateTime& now) {
    fold_.finish(Seconds(now));
}

MessageView::MessageView(MessageLog& log, LanguageService& languages, QWidget* parent)
    : QGroupBox(parent), languages_(languages) {
    setObjectName(QStringLiteral("MessageView"));
    auto* layout = new QVBoxLayout(this);
    table_ = new QTableView(this);
    table_->setObjectName(QStringLiteral("MessageTable"));
    // Set before the column settings below, because a header has no sections to size until there
    // is a model. The table does not take ownership of the log.
    table_->setModel(&log);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A report's text names the peer, what happened and why: it wraps to be read whole, and
    // a row is as high as its text. A single word too long for its column is cut in the
    // middle, so texts that begin alike still differ.
    table_->setWordWrap(true);
    table_->setTextElideMode(Qt::ElideMiddle);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setStretchLastSection(false);
    // Applies to all columns, so it has to come before the exception for the text column, which it
    // would otherwise undo.
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    // The text tells the operator what is wrong: it takes what the other columns leave.
    table_->horizontalHeader()->setSectionResizeMode(MessageLog::Text, QHeaderView::Stretch);
    const int digit = table_->fontMetrics().horizontalAdvance(QLatin1Char('0'));
    // In digits; the text's width is what is left.
    const int widths[MessageLog::Columns] = {8, 8, 4, 25, 13, 6, 12, 12};
    for (int c = 0; c < MessageLog::Columns; ++c) {
        // With digits 7 pixels wide, the first column gets 56 pixels and the source 91.
        if (c != MessageLog::Text) table_->setColumnWidth(c, widths[c] * digit);
    }
    // Room for three one-line rows and the header: at a font height of 16 a row is 22, and with a
    // header of 24 the minimum is 66 + 24 + 4 = 94.
    table_->setMinimumHeight(table_->verticalHeader()->defaultSectionSize() * 3 +
                             table_->horizontalHeader()->sizeHint().height() + 4);
    layout->addWidget(table_);

    auto* buttons = new QHBoxLayout();
    clear_ = new QPushButton(this);
    clear_->setObjectName(QStringLiteral("MessageClear"));
    buttons->addWidget(clear_);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    // The button empties the log itself, so other views of the same model are emptied too.
    connect(clear_, &QPushButton::clicked, &log, &MessageLog::clear);
    // The newest row is on top: keep the top in sight when one comes.
    connect(&log, &QAbstractItemModel::rowsInserted, table_, [this] { table_->scrollToTop(); });
    connect(&languages, &LanguageService::languageChanged, this, [this] { retranslate(); });
    retranslate();
}

// The column headers are not set here; the log announces their change itself.
void MessageView::retranslate() {
    setTitle(languages_.panelText("@Panel.Messages"));
    clear_->setText(languages_.panelText("@Panel.Messages.Clear"));
}

}  // namespace ravonel::panel
