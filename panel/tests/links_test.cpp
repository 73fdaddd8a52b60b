// The lamps of the data server and the PLC, and the components' reports in the message list.
#include "Links.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QLabel>
#include <string>

#include "Language.h"
#include "MessageList.h"
#include "QtHost.h"
#include "TextStore.h"

namespace ravonel::panel {
namespace {

// EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and so cannot
// stand in a function with a result. After a failed load the test runs on with the store as it is,
// and the message holds the loader's error.
lang::TextStore Texts() {
    lang::TextStore texts;
    std::string error;
    EXPECT_TRUE(texts.load(RAVONEL_SOURCE_TEXTS, error)) << error;
    return texts;
}

// Local time on one fixed day, so At(1, 2, 5) is the moment a clock in the run's own time zone
// shows as 01:02:05, whatever that zone is.
double At(int h, int m, int s) {
    return static_cast<double>(QDateTime(QDate(2026, 12, 26), QTime(h, m, s)).toSecsSinceEpoch());
}

// Three different times, so that a test can tell which one a lamp shows: "failing since 01:02:03"
// can come only from failingSince, not from lastSuccess (01:02:00) or lastFailure (01:02:09).
adapters::LinkStatus Failing() {
    adapters::LinkStatus s;
    s.lastSuccess = At(1, 2, 0);
    s.lastFailure = At(1, 2, 9);
    s.failingSince = At(1, 2, 3);
    s.lastErrorNumber = 471;
    s.lastError = "the broker 127.0.0.1:1883 refused the connection";
    return s;
}

TEST(LampFor, EachSideInBothLanguages) {
    adapters::LinkStatus up;
    up.up = true;
    up.lastSuccess = At(1, 2, 5);
    struct Case {
        const char* what;
        adapters::LinkStatus link;
        std::int32_t language;
        LampColour colour;
        const char* text;
        const char* tooltip;
    };
    // The lamp's own words follow the language, while the tooltip of a failing link is lastError
    // unchanged, so both failing cases expect the same English sentence.
    const Case cases[] = {
        {"simulated", adapters::SimulatedLink(), kEnglish, LampColour::Grey, "simulated",
         "The simulated machine: no connection to watch"},
        {"simulated", adapters::SimulatedLink(), kGerman, LampColour::Grey, "simuliert",
         "Die simulierte Maschine: keine Verbindung zu überwachen"},
        {"never called", adapters::LinkStatus{}, kEnglish, LampColour::Grey, "no answer yet",
         "no answer yet"},
        {"answering", up, kEnglish, LampColour::Green, "answering", "Last answer at 01:02:05"},
        {"answering", up, kGerman, LampColour::Green, "antwortet", "Letzte Antwort um 01:02:05"},
        {"failing", Failing(), kEnglish, LampColour::Red, "failing since 01:02:03",
         "the broker 127.0.0.1:1883 refused the connection"},
        {"failing", Failing(), kGerman, LampColour::Red, "gestört seit 01:02:03",
         "the broker 127.0.0.1:1883 refused the connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.language));
        LanguageService languages(Texts(), c.language);
        const LampState s = LampFor(c.link, languages);
        EXPECT_EQ(s.colour, c.colour);
        EXPECT_EQ(s.text.toStdString(), c.text);
        EXPECT_EQ(s.tooltip.toStdString(), c.tooltip);
    }
}

TEST(LinkLamps, FollowTheLinksAndTheLanguage) {
    LanguageService languages(Texts(), kEnglish);
    LinkLamps lamps(languages);
    // Until watch() is called, the lamps already read as simulated.
    EXPECT_EQ(lamps.server().text, "simulated");
    adapters::LinkStatus server = Failing();
    adapters::LinkStatus plc;
    plc.up = true;
    // The callbacks refer to the locals above, so a later change to `server` shows at the next
    // refresh(). watch() itself reads both sides, which is why the lamps are checked without a
    // refresh.
    lamps.watch([&] { return server; }, [&] { return plc; });
    EXPECT_EQ(lamps.server().colour, LampColour::Red);
    EXPECT_EQ(lamps.plc().colour, LampColour::Green);
    auto* dot = lamps.findChild<QLabel*>("ServerLamp");
    ASSERT_NE(dot, nullptr);
    EXPECT_EQ(dot->toolTip().toStdString(), Failing().lastError);
    // failingSince and lastError keep their old values here: green shows that `up` outweighs what
    // is left of an earlier failure.
    server.up = true;
    server.lastSuccess = At(1, 3, 0);
    lamps.refresh();
    EXPECT_EQ(lamps.server().colour, LampColour::Green);
    // No refresh() follows: the lamps have to take up the new language on their own.
    languages.setLanguage(kGerman);
    EXPECT_EQ(lamps.server().text, "antwortet");
    QStringList words;
    for (QLabel* l : lamps.findChildren<QLabel*>()) words << l->text();
    EXPECT_TRUE(words.contains("Datenserver"));
    EXPECT_TRUE(words.contains("SPS"));

    // A side whose record tells only whether it is up: once it answered, a side that no
    // longer does is failing since the lamps saw it go.
    languages.setLanguage(kEnglish);
    server = adapters::LinkStatus{};
    server.up = true;
    lamps.refresh();
    EXPECT_EQ(lamps.server().colour, LampColour::Green);
    // The record now equals a fresh LinkStatus, which LampFor alone shows grey as "no answer yet".
    // Red can come only from the lamps remembering that an earlier refresh found this side up.
    server.up = false;
    lamps.refresh();
    EXPECT_EQ(lamps.server().colour, LampColour::Red);
    // Just the start is compared, as the time after it is taken from the clock during the run.
    EXPECT_TRUE(lamps.server().text.startsWith("failing since "))
        << lamps.server().text.toStdString();
}

// A component's report reaches the message list as the control's do, from its machine.
TEST(PanelComponentReports, AReportIsARowOfTheMachine) {
    MessageLog log;
    PanelComponentReports reports(std::make_shared<PanelErrorMessage>(log), "M1_Ravonel_1");
    reports.report(480, "broker connection lost: connection refused", "Ravonel.Mqtt",
                   "MqttServer.Connection");
    // The report waits in the event queue, so without this call the list would still be empty.
    QCoreApplication::processEvents();
    ASSERT_EQ(log.rows().size(), 1u);
    const Report& r = log.rows()[0].first;
    EXPECT_EQ(r.number, 480);
    EXPECT_EQ(r.control, "M1_Ravonel_1");
    // The report keeps the control's full key; the designation and number are made from it when
    // the cell is read.
    EXPECT_EQ(log.data(log.index(0, MessageLog::Control)).toString(), "M1, machine 1");
    EXPECT_EQ(log.data(log.index(0, MessageLog::Procedure)).toString(), "MqttServer.Connection");
    EXPECT_EQ(ReportingControl::current(), "");
}

}  // namespace
}  // namespace ravonel::panel
