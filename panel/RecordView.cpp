/*
 * Shows, for each entry of the control, how far the orders exchanged with the PLC have got, and
 * raises the warning for a record left unacknowledged. Data flows one way: gather copies the
 * control's entries and the counters fetched by readPlc into a Facts value, and display turns that
 * value into label texts and a one-line summary. counters_ and lastRead_ belong to the gathering
 * side, facts_ and warning_ to the displaying side, so Facts is what crosses between the threads.
 * refresh runs both halves in order, and a language change repeats display alone on the facts kept
 * from last time.
 */
#include "RecordView.h"

#include <QGridLayout>
#include <QLabel>
#include <algorithm>
#include <cmath>
#include <exception>

#include "ControlThread.h"
#include "Language.h"
#include "QtHost.h"
#include "RavonelWidget.h"
#include "control/Ravonel.h"
#include "outside/Error.h"
#include "outside/Outside.h"
#include "transfer/Transfer.h"

namespace ravonel::panel {

namespace {

// The fixed format without decimals keeps large counters readable: 1234567 stays "1234567", where
// the default format would give "1.23457e+06". Infinity and NaN become "?".
QString CounterText(double counter) {
    if (!std::isfinite(counter)) return QStringLiteral("?");
    return QString::number(counter, 'f', 0);
}

// A value that does not convert to a number shows as "?", so one odd PLC value cannot stop the
// whole display.
QString CounterText(const Variant& value) {
    try {
        return CounterText(value.toR8());
    } catch (const std::exception&) {
        return QStringLiteral("?");
    }
}

QString TimeText(const QDateTime& time) {
    return time.toString(QStringLiteral("hh:mm:ss"));
}

}  // namespace

// A warning time of zero or less falls back to the default of 30 seconds. The labels are children
// of this box, so Qt deletes them with it and the Row pointers own nothing.
RecordView::RecordView(LanguageService& languages, RavonelWidget& control, const RecordWatch& watch,
                       int ackWarningSeconds, QWidget* parent)
    : QGroupBox(parent),
      languages_(languages),
      control_(control),
      watch_(watch),
      ackWarningSeconds_(ackWarningSeconds > 0 ? ackWarningSeconds : kDefaultAckWarningSeconds) {
    setObjectName(QStringLiteral("RecordView"));
    auto* grid = new QGridLayout(this);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        Row& r = rows_[i];
        // Each entry takes four grid rows: the entry with index 1 starts at row 4 and its warning
        // is in row 7.
        const int at = static_cast<int>(i) * 4;
        r.title = new QLabel(this);
        QFont bold = r.title->font();
        bold.setBold(true);
        r.title->setFont(bold);
        r.toPlc = new QLabel(this);
        r.fromPlc = new QLabel(this);
        r.warning = new QLabel(this);
        r.warning->setObjectName(QStringLiteral("AckWarning%1").arg(i + 1));
        r.warning->setStyleSheet(QStringLiteral("QLabel { color: #C00000; font-weight: bold; }"));
        for (QLabel* l : {r.toPlc, r.fromPlc, r.warning}) {
            l->setTextInteractionFlags(Qt::TextSelectableByMouse);
            // A long text (a PLC's failure) wraps rather than widening the window.
            l->setWordWrap(true);
        }
        // Room for two lines of warnings, so that the window keeps its size when they come.
        r.warning->setMinimumHeight(r.warning->fontMetrics().lineSpacing() * 2 + 2);
        r.warning->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        grid->addWidget(r.title, at, 0);
        grid->addWidget(r.toPlc, at + 1, 0);
        grid->addWidget(r.fromPlc, at + 2, 0);
        grid->addWidget(r.warning, at + 3, 0);
        for (QLabel* l : {r.title, r.toPlc, r.fromPlc, r.warning}) l->hide();
    }
    grid->setColumnStretch(0, 1);
    // With this as the context object, the connection ends with the view. The facts are shown
    // again without a new read, but measured against the current time.
    connect(&languages, &LanguageService::languageChanged, this, [this] { display(facts_); });
    // No facts have been gathered yet, so this sets the title and leaves the rows hidden.
    display(facts_);
}

void RecordView::readPlc(const QDateTime& now) {
    // The last condition covers a clock that was set back: the difference is then negative, which
    // is also below 1000, and without the check no read would happen until the clock caught up.
    if (lastRead_.isValid() && lastRead_.msecsTo(now) < kReadEveryMs && lastRead_ <= now) return;
    // Stamped before the reads, so that a failing PLC too is asked again only after the interval.
    lastRead_ = now;
    Ravonel& c = control_.control();
    // The count comes from the control's state; the clamp keeps the indexes inside counters_,
    // which has kMaxEintraege places.
    const int count = std::clamp<int>(c.kommZustand.AnzahlEintraege, 0, kMaxEintraege);
    for (int i = 0; i < count; ++i) {
        Counters& k = counters_[static_cast<std::size_t>(i)];
        // The control's entries count from 1, the view's arrays from 0.
        const DatenEintrag& e = c.Eintraege[i + 1];
        try {
            // Each entry has its own try, so a failure in one does not keep the others from being
            // read. A counter that could not be read keeps its earlier value, and error tells that
            // it may be old; if the first read throws, the second is not tried.
            k.acknowledged = counter(e.VarAuftragToPlc, now);
            k.offered = counter(e.VarAuftragFromPlc, now);
            k.error.clear();
        } catch (const Error& failure) {
            k.error = failure.description();
        } catch (const std::exception& failure) {
            k.error = failure.what();
        }
    }
}

Variant RecordView::counter(const std::string& name, const QDateTime& now) const {
    // The control reads the PLC's offer in every tick, just before this pass: a value it
    // read within the last half second, and nothing written to the PLC since, is as new as
    // a read of our own.
    if (const auto read = watch_.lastRead(name)) {
        const qint64 age = read->time.msecsTo(now);
        // An age of 0 to 499 ms is reused. At 500 ms, or with a time later than now, the PLC is
        // read instead.
        if (age >= 0 && age < kReadEveryMs / 2) return read->record;
    }
    return ThePlc().ReadVariable(name);
}

// Failures to read the PLC's counters stay in the entry's own error, set by readPlc. What is
// caught here is a failure to read the control, and the entries copied before it are kept.
RecordView::Facts RecordView::gather(const QDateTime& now) {
    Facts facts;
    try {
        Ravonel& c = control_.control();
        const int count = std::clamp<int>(c.kommZustand.AnzahlEintraege, 0, kMaxEintraege);
        // Must come before the loop, which copies counters_ into the entries.
        readPlc(now);
        facts.key = c.kommZustand.InstanzSchluessel;
        for (int i = 0; i < count; ++i) {
            const DatenEintrag& e = c.Eintraege[i + 1];
            facts.entries.push_back(Entry{e.Name, e.VarDatenToPlc, e.ItemFromPlc,
                                          c.kommZustand.LetzterAuftragFromPlc[i + 1],
                                          counters_[static_cast<std::size_t>(i)]});
        }
    } catch (const std::exception& failure) {
        facts.error = failure.what();
    }
    return facts;
}

std::string RecordView::refresh(const QDateTime& now) {
    Facts facts;
    // The lambda writes to a local variable by reference, which holds only because the call waits
    // for it to finish.
    ControlThread::call([&] { facts = gather(now); });
    return display(facts, now);
}

std::string RecordView::display(const Facts& shown, const QDateTime& now) {
    const Facts facts = shown;  // `shown` may be facts_ itself
    facts_ = facts;
    setTitle(languages_.panelText("@Panel.Records"));
    std::string said;
    bool warning = false;
    const int count = static_cast<int>(facts.entries.size());
    {
        for (int i = 0; i < count; ++i) {
            const Row& r = rows_[static_cast<std::size_t>(i)];
            const Entry& e = facts.entries[static_cast<std::size_t>(i)];
            const Counters& k = e.counters;
            const QString key = QString::fromStdString(facts.key);
            r.title->setText(key + QStringLiteral(" \u2013 ") + QString::fromStdString(e.name));

            // Server to PLC: the record written into the PLC and the PLC's acknowledgement.
            QString toPlc = languages_.panelText("@Panel.Machine.ToPlc") + QStringLiteral(": ");
            // Stays empty when nothing was written or the record's counter cannot be worked out;
            // in the second case the text shows "?".
            std::optional<double> written;
            const auto toRecord = watch_.last(e.varDatenToPlc);
            if (toRecord) {
                try {
                    written =
                        Auftragszaehler(k.acknowledged.value_or(Variant::I2(0)), toRecord->record);
                } catch (const std::exception&) {
                }
                const QString n = written ? CounterText(*written) : QStringLiteral("?");
                toPlc +=
                    languages_.panelText("@Panel.Records.Written").arg(n, TimeText(toRecord->time));
            } else {
                toPlc += languages_.panelText("@Panel.Records.NoneWritten");
            }
            if (k.acknowledged)
                toPlc += QStringLiteral("; ") + languages_.panelText("@Panel.Records.Acknowledged")
                                                    .arg(CounterText(*k.acknowledged));
            r.toPlc->setText(toPlc);
            // From here the label's text and the answered text part: the answer also takes in the
            // warnings, which the window shows in a label of their own.
            QString toPlcSaid = toPlc;
            // Warnings, in red: a PLC that cannot be read, a record not acknowledged.
            QStringList warnings;
            if (!k.error.empty()) {
                warnings << languages_.panelText("@Panel.Records.Unreadable")
                                .arg(QString::fromStdString(k.error));
                toPlcSaid += QStringLiteral("; ") + warnings.back();
            }

            // The warning: the last record written is not acknowledged, for long enough.
            bool acknowledged = false;
            if (written && k.acknowledged) {
                try {
                    acknowledged = EqualAsNumbers(Variant::R8(*written), *k.acknowledged);
                } catch (const std::exception&) {
                }
            }
            // With 30 seconds set, a record written at 10:00:00 is late from 10:00:30 on. A record
            // time after now gives a negative wait, which is not late.
            const qint64 waited = toRecord ? toRecord->time.secsTo(now) : 0;
            const bool late = toRecord && !acknowledged && waited >= ackWarningSeconds_;
            if (late) {
                const QString n = written ? CounterText(*written) : QStringLiteral("?");
                warnings << languages_.panelText("@Panel.Records.NotAcknowledged")
                                .arg(n, QString::number(waited));
                // The answer names the fixed limit, not the seconds waited. The label counts on
                // through 30, 31, 32, while the answer stays the same and a caller comparing it
                // sees no change each second.
                toPlcSaid +=
                    QStringLiteral("; ") + languages_.panelText("@Panel.Records.NotAcknowledged")
                                               .arg(n, QString::number(ackWarningSeconds_));
            }
            r.warning->setText(warnings.join(QLatin1Char('\n')));
            // One late entry is enough for the whole view. An unreadable PLC adds a red line but
            // does not set this by itself.
            warning = warning || late;

            // PLC to server: the record written to the server and the PLC's offer.
            QString fromPlc = languages_.panelText("@Panel.Machine.FromPlc") + QStringLiteral(": ");
            // The watch supplies only the time here; the counter shown is the one gathered from
            // the control's state.
            if (const auto fromRecord = watch_.last(e.itemFromPlc)) {
                const QString n = CounterText(e.letzterAuftragFromPlc);
                fromPlc += languages_.panelText("@Panel.Records.Written")
                               .arg(n, TimeText(fromRecord->time));
            } else {
                fromPlc += languages_.panelText("@Panel.Records.NoneWritten");
            }
            if (k.offered)
                fromPlc +=
                    QStringLiteral("; ") +
                    languages_.panelText("@Panel.Records.Offers").arg(CounterText(*k.offered));
            r.fromPlc->setText(fromPlc);
            for (QLabel* l : {r.title, r.toPlc, r.fromPlc, r.warning}) l->show();

            if (!said.empty()) said += " | ";
            said += (key + QStringLiteral(": ") + toPlcSaid + QStringLiteral("; ") + fromPlc)
                        .toStdString();
        }
    }
    // A failure to read the control replaces the answer for all entries.
    if (!facts.error.empty()) said = "records: " + facts.error;
    // Rows used by an earlier display with more entries are hidden again.
    for (std::size_t i = static_cast<std::size_t>(count); i < rows_.size(); ++i)
        for (QLabel* l : {rows_[i].title, rows_[i].toPlc, rows_[i].fromPlc, rows_[i].warning})
            l->hide();
    warning_ = warning;
    return said;
}

}  // namespace ravonel::panel
