// The operator's buttons for the diary and the panel's language switch.
#include "control/ControlFixture.h"

namespace ravonel::test {
namespace {

using Lines = std::vector<std::string>;

// Each case loads its level from the INI through Init and then clicks. After each click the
// caption, the level field and the whole INI file must agree, so a click that changed only one of
// the three fails here.
TEST(Control, LevelClicksStepTheLevelAndSaveIt) {
    struct Case {
        const char* level;  // as the INI holds it
        Lines captions;     // after each click
    };
    // From 0 to 2 a click adds one, and 3 goes back to 0. A level already past that range, such as
    // 5, also goes to 0 with one click instead of counting on to 6.
    const Case cases[] = {
        {"0", {"1", "2", "3", "0", "1"}},
        {"5", {"0"}},
        {"32767", {"0"}},  // reads as 32767: the step overflows, is reported, then 0
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.level);
        Rig r;
        World& w = r.w;
        // Head and tail enclose the one line a click may change. The same key stands in [Other]
        // with the value 9, so a save that ignored sections, or dropped the comment line or the
        // neighbouring keys, would show in the comparison of the full text.
        const std::string head = "; operator panel\r\n[General]\r\nLogfilePath=/panel\r\n";
        const std::string tail = "TimerTimeOut=4\r\n[Other]\r\nLogfileLevel=9\r\n";
        w.system.files[kIni] = head + "LogfileLevel=" + t.level + "\r\n" + tail;
        Ravonel& c = *r.c;
        r.init();
        // Init must already show the level as read, otherwise the captions collected below would
        // start from a different value.
        ASSERT_EQ(w.level.shownCaption(), t.level);
        Lines captions;
        for (std::size_t i = 0; i < t.captions.size(); ++i) {
            c.CommandLevel_Click();
            captions.push_back(w.level.shownCaption());
            EXPECT_EQ(std::to_string(c.kommZustand.LogfileLevel), captions.back());
            EXPECT_EQ(w.system.files[kIni],
                      head + "LogfileLevel=" + captions.back() + "\r\n" + tail);
        }
        EXPECT_EQ(captions, t.captions);
        // Only the step from 32767 leaves the 16-bit range. It gives exactly one report, number 6,
        // and the level still ends at 0 in the caption, the field and the file.
        const bool overflow = std::string(t.level) == "32767";
        ASSERT_EQ(w.components.reports.size(), overflow ? 1u : 0u);
        if (overflow) {
            EXPECT_EQ(w.components.reports[0].number, 6);
            EXPECT_EQ(
                w.components.reports[0].text.substr(w.components.reports[0].text.rfind("###") + 3),
                "Ravonel.CommandLevel_Click");
        }
    }
}

// The command is expected to be the editor's path, one blank and the log file's name as Init built
// it. Nothing is put around a path with blanks.
TEST(Control, LogFileButtonTurnsGreyAndOpensTheEditor) {
    struct Case {
        const char* name;
        const char* path;  // LogfilePath in the INI; nullptr: none
        bool logExists;
        const char* fault;
        std::string command;
        Lines reports;
    };
    const Case cases[] = {
        {"default folder",
         nullptr,
         true,
         nullptr,
         "C:\\Windows\\System32\\notepad.exe /panel/Ravonel-M1_2.log",
         {}},
        {"no log file yet",
         "/var/log/rav",
         false,
         nullptr,
         "C:\\Windows\\System32\\notepad.exe /var/log/rav/Ravonel-M1_2.log",
         {}},
        {"path with blanks",
         "/home/op/my logs",
         true,
         nullptr,
         "C:\\Windows\\System32\\notepad.exe /home/op/my logs/Ravonel-M1_2.log",
         {}},
        {"editor cannot start",
         nullptr,
         true,
         "system.StartProcess",
         "C:\\Windows\\System32\\notepad.exe /panel/Ravonel-M1_2.log",
         {"Ravonel.CommandLogFile_Click"}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Rig r;
        World& w = r.w;
        if (t.path) w.system.files[kIni] = std::string("[General]\nLogfilePath=") + t.path + "\n";
        Ravonel& c = *r.c;
        r.init();
        // Init has written its start lines by now, so the log exists and has to be removed here
        // for the case without one. The command must be the same either way.
        if (!t.logExists) w.system.files.erase(c.kommZustand.LogfileName);
        // Any colour other than the expected grey will do: the check after the click then proves
        // that the click set it.
        w.logfile.back = 255;
        w.system.processWaits = 2;
        // The fault is armed after Init so that it meets the start of the editor made by the
        // click.
        if (t.fault) w.faults.fail(t.fault);
        const int yields = w.host.yields;
        c.CommandLogFile_Click();
        // This holds in the fault case too, so the grey does not depend on the editor starting.
        EXPECT_EQ(w.logfile.back, 0xC0C0C0);
        EXPECT_EQ(w.lines("process "), Lines{"process \"" + t.command + "\""});
        Lines reported;
        // Inside this loop r is a report and hides the rig of the same name; w still reaches the
        // world.
        for (const Report& r : w.components.reports)
            reported.push_back(r.text.substr(r.text.rfind("###") + 3));
        EXPECT_EQ(reported, t.reports);
        // While the editor runs the host keeps working between the waits.
        if (!t.fault) {
            // Two waits are set above, each with a yield, and one more yield follows the end of
            // the wait: 2 + 1 = 3.
            EXPECT_EQ(w.host.yields - yields, 3);
        }
    }
}

// A refused start differs from the fault in the test before: the call comes back without an error,
// so the click has nothing to report.
TEST(Control, AnEditorThatCannotStartIsNoFailure) {
    Rig r;
    World& w = r.w;
    Ravonel& c = *r.c;
    r.init();
    w.logfile.back = 255;
    w.system.startRefused = true;
    const int yields = w.host.yields;
    c.CommandLogFile_Click();
    EXPECT_EQ(w.logfile.back, 0xC0C0C0);
    EXPECT_EQ(w.lines("process ").size(), 1u);
    // The wait ends at once: one yield after it, nothing reported.
    EXPECT_EQ(w.host.yields - yields, 1);
    EXPECT_TRUE(w.components.reports.empty());
}

TEST_F(ControlTest, LanguageChangeBeforeInitDoesNothing) {
    // The journal's length stands for every recorded outside call: if it does not grow, the change
    // touched nothing that the journal records.
    const std::size_t journal = w.journal.size();
    c->VWLanguage_LanguageChange(1031);
    EXPECT_EQ(w.journal.size(), journal);
    EXPECT_EQ(w.heading.shown, "");
    EXPECT_EQ(c->kommZustand.KommZeile, "");
    EXPECT_TRUE(w.components.reports.empty());
}

TEST_F(ControlTest, LanguageChangeComposesHeadingAndLinesInTheNewLanguage) {
    init();
    // The heading is the instance key, " - " and the text from the language double, which shows as
    // the language number, "|" and the requested key. A changed number therefore proves a new
    // lookup.
    EXPECT_EQ(w.heading.shown, "M1_Ravonel_2 - 1033|@Ravonel.M1.Part2.0");
    // Before any error line the line is composed from the empty text and stays hidden.
    EXPECT_EQ(c->kommZustand.FehlerZeile, "#0: ");
    EXPECT_EQ(w.lines("surface fehler ").size(), 0u);
    // Kept to show that recomposing the lines writes no log entry.
    const std::string log = w.system.files[kLog];

    w.lang.language = 1031;
    c->VWLanguage_LanguageChange(1031);
    EXPECT_EQ(w.heading.shown, "M1_Ravonel_2 - 1031|@Ravonel.M1.Part2.0");
    // The countdown as last given, behind the new language's text of the same key.
    EXPECT_EQ(c->kommZustand.KommZeile, "1031|@Omniquay.System.11 : 00:01");
    EXPECT_EQ(c->kommZustand.FehlerZeile, "#0: ");
    EXPECT_EQ(w.system.files[kLog], log);
    EXPECT_EQ(w.logfile.back, 0xC0C0C0);
    EXPECT_EQ(w.lines("surface fehler ").size(), 0u);
    ticks(1);
    // The shown line is checked only after a tick, which also takes the countdown from 00:01 to
    // 00:00 in the new language.
    EXPECT_EQ(w.komm.shown, "1031|@Omniquay.System.11 : 00:00");
    EXPECT_TRUE(w.components.reports.empty());
}

TEST(Control, LanguageChangeWithAFailingHeadingStillComposesTheLines) {
    struct Case {
        const char* fault;
    };
    // One fault hits the fetching of the text, the other the setting of the heading. Both leave
    // the old 1033 heading in place, while the line is composed for 1031 and only one report is
    // made.
    for (const Case& t : {Case{"lang.Text"}, Case{"heading.text"}}) {
        SCOPED_TRACE(t.fault);
        Rig r;
        World& w = r.w;
        Ravonel& c = *r.c;
        r.init();
        w.lang.language = 1031;
        w.faults.fail(t.fault);
        c.VWLanguage_LanguageChange(1031);
        EXPECT_EQ(w.heading.shown, "M1_Ravonel_2 - 1033|@Ravonel.M1.Part2.0");
        EXPECT_EQ(c.kommZustand.KommZeile, "1031|@Omniquay.System.11 : 00:01");
        ASSERT_EQ(w.components.reports.size(), 1u);
        EXPECT_EQ(
            w.components.reports[0].text.substr(w.components.reports[0].text.rfind("###") + 3),
            "Ravonel.VWLanguage_LanguageChange");
    }
}

}  // namespace
}  // namespace ravonel::test
