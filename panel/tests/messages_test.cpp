/*
 * Follows reports through the panel's message list: how the log folds, orders and limits them, how
 * the error service delivers them, how the printer turns them into lines and how the view shows
 * them. Several tests add reports straight to a MessageLog, with times counted from kStart, so
 * that counts and intervals come out exact. Reports sent through PanelErrorMessage arrive by the
 * event queue instead, and the test has to process events before it looks at the rows. The printer
 * hangs on the log's `reported` signal and is handed its time by the caller.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <string>
#include <vector>

#include "Language.h"
#include "MessageList.h"
#include "QtHost.h"
#include "TextStore.h"

namespace ravonel::panel {
namespace {

const QDateTime kStart(QDate(2026, 12, 24), QTime(5, 0, 0));

// Two calls that differ just in `second` make a repeat, since the time does not count when reports
// are folded. The text carries marked fields before the procedure, the form that ReportedBy has to
// cut down.
Report Made(double number, const std::string& description, const std::string& control,
            int second = 0, const std::string& procedure = "Ravonel.Timer_Timer") {
    Report r;
    r.time = kStart.addSecs(second);
    r.number = number;
    r.description = description;
    r.source = "ModbusPlc";
    r.text = "###U:Omniquay - Ravonel 1### ###B:true### ###F:33023###" + procedure;
    r.control = control;
    return r;
}

// A row names the machine by its designation and number, and its tooltip says the
// report's text, source and procedure without the reporter's markers.
TEST(MessageLog, ARowSpeaksTheOperatorsWords) {
    MessageLog log;
    // This report and the next fold into one row, so the four adds give three rows, and M1 ends up
    // in row 2 below the two later ones.
    log.add(Made(462, "write: refused", "M1_Ravonel_1", 0, "Ravonel.Timer_Timer.StatusAuswerten"));
    log.add(Made(462, "write: refused", "M1_Ravonel_1", 5, "Ravonel.Timer_Timer.StatusAuswerten"));
    log.add(Made(5, "invalid call", "Line3_Ravonel_12", 6));
    // A key that does not have the form of the others is shown as it is.
    log.add(Made(5, "invalid call", "odd key", 7));
    auto cell = [&](int row, int column, int role = Qt::DisplayRole) {
        return log.data(log.index(row, column), role).toString().toStdString();
    };
    EXPECT_EQ(cell(0, MessageLog::Control), "odd key");
    EXPECT_EQ(cell(1, MessageLog::Control), "Line3, machine 12");
    EXPECT_EQ(cell(2, MessageLog::Control), "M1, machine 1");
    const std::string tip = cell(2, MessageLog::Text, Qt::ToolTipRole);
    EXPECT_EQ(tip,
              "write: refused\nSource: ModbusPlc\nReported by: "
              "Ravonel.Timer_Timer.StatusAuswerten\nFirst 2026-12-24 05:00:00, last "
              "2026-12-24 05:00:05, 2 times");
    EXPECT_EQ(tip.find("###"), std::string::npos);
    EXPECT_EQ(log.headerData(MessageLog::Control, Qt::Horizontal).toString(), "Machine");
}

TEST(MessageLog, RepeatsFoldIntoTheirRowAndTheNewestRowIsOnTop) {
    MessageLog log;
    // Counts the rows put in, to tell a new row from a repeat that merely changes an existing one.
    QSignalSpy inserted(&log, &QAbstractItemModel::rowsInserted);
    log.add(Made(462, "write: refused", "M1_Ravonel_1", 0));
    log.add(Made(462, "write: refused", "M1_Ravonel_1", 1));
    log.add(Made(462, "write: refused", "M1_Ravonel_1", 2));
    ASSERT_EQ(log.rows().size(), 1u);
    EXPECT_EQ(log.rows()[0].count, 3);
    EXPECT_EQ(log.rows()[0].first.time, kStart);
    EXPECT_EQ(log.rows()[0].last, kStart.addSecs(2));

    // Another number, another control, another procedure: each a row of its own, on top.
    log.add(Made(91, "object not set", "M1_Ravonel_1", 3));
    log.add(Made(462, "write: refused", "M1_Ravonel_2", 4));
    log.add(Made(462, "write: refused", "M1_Ravonel_1", 5, "Ravonel.Timer_Timer.DatenPLCtoQVR"));
    ASSERT_EQ(log.rows().size(), 4u);
    // Six reports so far, but four insertions: the two repeats of the first report added no row.
    EXPECT_EQ(inserted.count(), 4);
    EXPECT_EQ(ReportedBy(log.rows()[0].first.text), "Ravonel.Timer_Timer.DatenPLCtoQVR");
    EXPECT_EQ(log.rows()[1].first.control, "M1_Ravonel_2");
    EXPECT_EQ(log.rows()[2].first.number, 91);
    // The first row has moved from index 0 to 3 as the others came in above it, and has kept its
    // count.
    EXPECT_EQ(log.rows()[3].count, 3);

    // A repeat of an older row counts up in place.
    log.add(Made(91, "object not set", "M1_Ravonel_1", 6));
    // Row 2 is now the latest to be reported and still stays below rows 0 and 1: the order follows
    // when a row was first made, not its last repeat.
    EXPECT_EQ(log.rows()[2].count, 2);
    EXPECT_EQ(log.rows().size(), 4u);

    // The table shows it: times, number, text, source, count, control, procedure.
    auto cell = [&](int row, int column) { return log.data(log.index(row, column)).toString(); };
    EXPECT_EQ(cell(2, MessageLog::First), "05:00:03");
    EXPECT_EQ(cell(2, MessageLog::Last), "05:00:06");
    EXPECT_EQ(cell(2, MessageLog::Number), "91");
    EXPECT_EQ(cell(2, MessageLog::Text), "object not set");
    EXPECT_EQ(cell(2, MessageLog::Source), "ModbusPlc");
    EXPECT_EQ(cell(2, MessageLog::Count), "2");
    EXPECT_EQ(cell(2, MessageLog::Control), "M1, machine 1");
    EXPECT_EQ(cell(2, MessageLog::Procedure), "Ravonel.Timer_Timer");

    log.clear();
    EXPECT_TRUE(log.rows().empty());
    EXPECT_EQ(log.rowCount(), 0);
    // The same report as before the clear has to start again at 1, so nothing of the old row may
    // be left to fold into.
    log.add(Made(462, "write: refused", "M1_Ravonel_1", 7));
    EXPECT_EQ(log.rows()[0].count, 1);
}

TEST(MessageLog, KeepsItsNewestRowsOnly) {
    MessageLog log;
    // Each number makes a row of its own, so ten rows too many are added. Numbers 0 to 9 drop out,
    // which leaves 10 as the oldest and kMaxRows + 9 as the newest.
    for (std::size_t i = 0; i < MessageLog::kMaxRows + 10; ++i)
        log.add(Made(static_cast<double>(i), "failure", "M1_Ravonel_1"));
    ASSERT_EQ(log.rows().size(), MessageLog::kMaxRows);
    EXPECT_EQ(log.rows().front().first.number, static_cast<double>(MessageLog::kMaxRows + 9));
    EXPECT_EQ(log.rows().back().first.number, 10);
}

TEST(MessageLog, ReportedByIsThePartAfterTheFields) {
    struct Case {
        const char* text;
        const char* procedure;
    };
    // Text without a complete field, such as one whose closing marker is absent, comes back whole
    // and not empty.
    const Case cases[] = {
        {"###U:Omniquay - Ravonel 1### ###B:true### ###F:33023###Ravonel.Timer_Timer",
         "Ravonel.Timer_Timer"},
        {"###U:### ###B:false### ###F:0###Ravonel.Init", "Ravonel.Init"},
        {"no fields at all", "no fields at all"},
        {"###F:unfinished", "###F:unfinished"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ReportedBy(c.text), c.procedure);
    }
}

// The service names the control that runs when the report comes; the list gone, it is
// silent.
TEST(PanelErrorMessage, ReportNamesTheRunningControl) {
    // Held by pointer so that the test can destroy the list while the service lives on.
    auto log = std::make_unique<MessageLog>();
    PanelErrorMessage service(*log);
    // The scopes below are given the addresses of these strings, which therefore have to outlive
    // them.
    const std::string outer = "M1_Ravonel_1";
    const std::string inner = "M2_Ravonel_1";
    {
        ReportingControl::Scope a(&outer);
        service.ErrMessage(5, "invalid call", "Ravonel", "###F:1###Ravonel.A", true);
        {
            // Another control runs inside the first one's yield.
            ReportingControl::Scope b(&inner);
            service.ErrMessage(5, "invalid call", "Ravonel", "###F:1###Ravonel.A", false);
        }
        // The inner scope has ended, so this counts for the outer control again and folds into its
        // first report, although the last argument differs.
        service.ErrMessage(5, "invalid call", "Ravonel", "###F:1###Ravonel.A", false);
    }
    service.ErrMessage(5, "invalid call", "Ravonel", "###F:1###Ravonel.A", false);
    // The reports reach the list on the window's thread, in order.
    QCoreApplication::processEvents();
    // No scope is open any more when the events are processed, so the names in these rows must
    // have been taken at the time of each call. The four calls give three rows, the newest being
    // the one made with no control running.
    ASSERT_EQ(log->rows().size(), 3u);
    EXPECT_EQ(log->rows()[0].first.control, "");
    EXPECT_EQ(log->rows()[1].first.control, inner);
    EXPECT_EQ(log->rows()[2].first.control, outer);
    EXPECT_EQ(log->rows()[2].count, 2);
    // From here there is nothing to compare: the test passes if the call and the event loop get
    // through without the list.
    log.reset();
    service.ErrMessage(5, "invalid call", "Ravonel", "x", false);  // nothing to reach
    QCoreApplication::processEvents();
}

// A new report prints at once; its repeats print as one summary at most once a minute.
TEST(MessagePrinter, NewReportAtOnceRepeatsSummedUpOnceAMinute) {
    std::vector<std::string> lines;
    MessagePrinter printer([&](const std::string& line) { lines.push_back(line); });
    MessageLog log;
    // The log is declared after the printer and so is destroyed first, which ends this connection
    // before the printer it refers to is gone.
    QObject::connect(&log, &MessageLog::reported,
                     [&](const Report& r, bool fresh) { printer.reported(r, fresh); });

    // The line break in the description has to come out as a space, so that a report stays one
    // printed line.
    log.add(Made(462, "write: the connection\nwas refused", "M1_Ravonel_1", 0));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "2026-12-24 05:00:00 report 462 \"write: the connection was refused\" \"ModbusPlc\" "
              "from M1_Ravonel_1 in Ravonel.Timer_Timer");
    // Two a second for a minute: no line until the minute is over.
    for (int half = 1; half < 120; ++half) {
        // Runs from half a second to 59.5 seconds after the start, 119 repeats in all, the number
        // the summary gives.
        Report r = Made(462, "write: the connection\nwas refused", "M1_Ravonel_1");
        r.time = kStart.addMSecs(half * 500);
        log.add(r);
    }
    EXPECT_EQ(lines.size(), 1u);
    // The time is passed in, so both sides of the limit, 59 and 60 seconds, are tried without
    // waiting.
    printer.flush(kStart.addSecs(59));
    EXPECT_EQ(lines.size(), 1u);
    printer.flush(kStart.addSecs(60));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              "2026-12-24 05:01:00 report 462 \"write: the connection was refused\" \"ModbusPlc\" "
              "from M1_Ravonel_1 in Ravonel.Timer_Timer: repeated 119 times since "
              "2026-12-24 05:00:00");
    // Nothing owed: no line.
    printer.flush(kStart.addSecs(200));
    EXPECT_EQ(lines.size(), 2u);
    // A repeat that comes after the minute prints its summary with it.
    log.add(Made(462, "write: the connection\nwas refused", "M1_Ravonel_1", 121));
    ASSERT_EQ(lines.size(), 3u);
    // The last line for this report was printed at 05:01:00 and this repeat comes 61 seconds
    // later, so it is due at once. The flush at 200 seconds printed nothing and has not moved that
    // starting point.
    EXPECT_NE(lines[2].find("repeated 1 time since 2026-12-24 05:01:00"), std::string::npos);
    // Another report prints at once, whatever the first one does.
    log.add(Made(13, "type mismatch", "M1_Ravonel_1", 122));
    // One second after the previous line: the minute is counted for each report separately.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[3].find("report 13 \"type mismatch\""), std::string::npos);
    // At the end the repeats still owed are summed up.
    log.add(Made(13, "type mismatch", "M1_Ravonel_1", 123));
    // Two seconds after report 13 was first printed, finish() does not wait for the minute as
    // flush() does.
    printer.finish(kStart.addSecs(124));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[4].find("report 13 \"type mismatch\""), std::string::npos);
    EXPECT_NE(lines[4].find("repeated 1 time since"), std::string::npos);
}

TEST(MessageView, HeadersAndButtonFollowTheLanguageAndClearEmptiesTheList) {
    lang::TextStore texts;
    std::string error;
    ASSERT_TRUE(texts.load(RAVONEL_SOURCE_TEXTS, error)) << error;
    LanguageService languages(texts, kEnglish);
    // The log gets the language service too, because the column headers come from the model and
    // not from the view.
    MessageLog log(&languages);
    MessageView view(log, languages);
    view.show();
    auto header = [&](int column) { return log.headerData(column, Qt::Horizontal).toString(); };
    EXPECT_EQ(view.title(), "Messages");
    EXPECT_EQ(header(MessageLog::Count), "Count");
    EXPECT_EQ(view.clearButton().text(), "Clear list");
    languages.setLanguage(kGerman);
    EXPECT_EQ(view.title(), "Meldungen");
    EXPECT_EQ(header(MessageLog::Count), "Anzahl");
    EXPECT_EQ(header(MessageLog::Source), "Quelle");
    EXPECT_EQ(view.clearButton().text(), "Liste leeren");

    // Rows go in above those already shown, so row 0 is at the table's upper edge only if the view
    // stays at the top meanwhile.
    for (int i = 0; i < 40; ++i) log.add(Made(i, "failure", "M1_Ravonel_1"));
    // The newest row is on top and in sight.
    EXPECT_EQ(view.table().rowAt(0), 0);
    EXPECT_EQ(log.rows().front().first.number, 39);
    view.clearButton().click();
    EXPECT_TRUE(log.rows().empty());
}

}  // namespace
}  // namespace ravonel::panel
