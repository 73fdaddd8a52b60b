// Reading and writing settings through LoadIniInteger, LoadIniString and SaveIni on the
// in-memory files of the test world.
#include "config/MService.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "config/Profile.h"
#include "outside/Checked.h"
#include "support/Fakes.h"

namespace ravonel {
namespace {

using test::World;

// Path handed to the calls under test and also the key of the in-memory file map. A test that
// needs a second file derives its key from this one, as "/real" + kIni does.
const std::string kIni = "/panel/Ravonel.ini";

// Builds the exact text both loaders show for an entry they treat as missing. Section [General] is
// fixed in it, so it fits only lookups made in that section.
std::string NotFound(const std::string& key) {
    return "File '" + kIni + "' or Section [General] or Entry '" + key + "' not found";
}

// Google Test constructs a new fixture for each TEST_F, so every test starts with its own World.
// Within one test, files, messages, reports and call counts add up: the loops clear what they
// compare per case and leave the rest to one check after the loop.
class MServiceTest : public ::testing::Test {
  protected:
    World world;

    // Replaces the whole text, or creates the file when the map has no entry for it yet.
    void setIni(const std::string& text) { world.system.files[kIni] = text; }
    // Looks the file up with find, because operator[] would create an empty entry and upset the
    // checks on the number of files. The marker "<missing>" keeps an absent file apart from an
    // empty one.
    std::string ini() const {
        auto it = world.system.files.find(kIni);
        return it == world.system.files.end() ? "<missing>" : it->second;
    }
    // The procedure names of the reports made so far.
    std::vector<std::string> reportedBy() const {
        std::vector<std::string> names;
        // The procedure name is what follows the last "###" of a report; the 3 steps over the
        // marker itself. Names stay in report order, so comparing the list checks count and
        // sequence as well.
        for (const auto& r : world.components.reports)
            names.push_back(r.text.substr(r.text.rfind("###") + 3));
        return names;
    }
};

// Pins down that -1 is the result for a missing file, section or entry, while an entry that exists
// but holds no number gives 0. Larger numbers are cut to 16 bits instead of being refused.
TEST_F(MServiceTest, LoadIniIntegerReadsTheLow16BitsOrMinusOne) {
    struct Case {
        const char* what;
        std::optional<std::string> file;  // nothing: no INI file
        const char* key;
        // Only -1 (kTrue) asks for the message. The case that passes 1 stays silent although C++
        // would count 1 as true, so a plain truth test in the loader would break it.
        std::int16_t showNotFound;
        std::int16_t expected;
        bool message;
    };
    // The wrapped values follow from subtracting 65536: 70000 becomes 4464 and 40000 becomes
    // -25536. A stored -1 cannot be told from the missing result, so it draws the message too,
    // whereas -2 is an ordinary value.
    const Case cases[] = {
        {"plain", "[General]\r\nLogfileSize=250\r\n", "LogfileSize", kFalse, 250, false},
        {"plain, asked to tell", "[General]\r\nLogfileSize=250\r\n", "LogfileSize", kTrue, 250,
         false},
        {"missing key", "[General]\r\nLogfileSize=250\r\n", "LogfileLevel", kFalse, -1, false},
        {"missing key told", "[General]\r\nLogfileSize=250\r\n", "LogfileLevel", kTrue, -1, true},
        {"missing section told", "[Other]\nLogfileLevel=2\n", "LogfileLevel", kTrue, -1, true},
        {"missing file told", std::nullopt, "LogfileLevel", kTrue, -1, true},
        {"missing file", std::nullopt, "LogfileLevel", kFalse, -1, false},
        {"minus one reads as missing", "[General]\nTimerTimeOut=-1\n", "TimerTimeOut", kTrue, -1,
         true},
        {"told only for -1", "[General]\n", "TimerTimeOut", 1, -1, false},
        {"zero", "[General]\nLogfileSize=0\n", "LogfileSize", kTrue, 0, false},
        {"minus two", "[General]\nLogfileLevel=-2\n", "LogfileLevel", kFalse, -2, false},
        {"70000", "[General]\nTimerNewConnection=70000\n", "TimerNewConnection", kFalse, 4464,
         false},
        {"40000", "[General]\nTimerNewConnection=40000\n", "TimerNewConnection", kFalse, -25536,
         false},
        {"letter case", "[GENERAL]\nlogfilesize = 250\n", "LogfileSize", kFalse, 250, false},
        {"no number", "[General]\nLogfileSize=many\n", "LogfileSize", kFalse, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the cases that have no file would read the one left by the case before, and
        // an earlier message would be counted again.
        world.system.files.clear();
        world.system.messageBoxes.clear();
        if (c.file) setIni(*c.file);
        EXPECT_EQ(LoadIniInteger("General", c.key, kIni, kFalse, c.showNotFound), c.expected);
        if (c.message) {
            // Comparing the whole list checks that exactly one message was shown, not merely that
            // the text occurs.
            EXPECT_EQ(world.system.messageBoxes, std::vector<std::string>{NotFound(c.key)});
        } else {
            EXPECT_TRUE(world.system.messageBoxes.empty());
        }
    }
    // Nothing clears reports or call counts in the loop, so these two checks cover all cases: a
    // missing entry is no reportable error, and with the path flag off the path component is not
    // even created.
    EXPECT_TRUE(world.components.reports.empty());
    EXPECT_EQ(world.faults.calls("create.path"), 0);
}

TEST_F(MServiceTest, LoadIniStringCutsTo254CharactersAndTellsOfEmptyValues) {
    // Two letters make the kept end visible: the first 254 characters are 200 a and 54 b, while a
    // cut at the wrong end would leave 154 a and 100 b.
    const std::string text300 = std::string(200, 'a') + std::string(100, 'b');
    struct Case {
        const char* what;
        std::optional<std::string> file;
        const char* key;
        std::int16_t showNotFound;
        std::string expected;
        // The message depends on the result being empty, not on the entry being absent:
        // "LogfilePath=" draws the same text as a missing key or file.
        bool message;
    };
    // The 254-character value sits on the limit and must come back whole; the 300-character one is
    // cut to the same string. Blanks around a value are dropped before it is returned.
    const Case cases[] = {
        {"plain", "[General]\nLogfilePath = /var/log/ravonel \n", "LogfilePath", kTrue,
         "/var/log/ravonel", false},
        {"300 characters", "[General]\nLogfilePath=" + text300 + "\n", "LogfilePath", kFalse,
         text300.substr(0, 254), false},
        {"254 characters", "[General]\nLogfilePath=" + text300.substr(0, 254), "LogfilePath",
         kFalse, text300.substr(0, 254), false},
        {"missing key", "[General]\n", "LogfilePath", kFalse, "", false},
        {"missing key told", "[General]\n", "LogfilePath", kTrue, "", true},
        {"empty value told", "[General]\nLogfilePath=\n", "LogfilePath", kTrue, "", true},
        {"missing file told", std::nullopt, "LogfilePath", kTrue, "", true},
        {"told only for -1", std::nullopt, "LogfilePath", 1, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        world.system.files.clear();
        world.system.messageBoxes.clear();
        if (c.file) setIni(*c.file);
        EXPECT_EQ(LoadIniString("General", c.key, kIni, kFalse, c.showNotFound), c.expected);
        if (c.message) {
            EXPECT_EQ(world.system.messageBoxes, std::vector<std::string>{NotFound(c.key)});
        } else {
            EXPECT_TRUE(world.system.messageBoxes.empty());
        }
    }
    EXPECT_TRUE(world.components.reports.empty());
    EXPECT_EQ(world.faults.calls("create.path"), 0);
}

// Each save starts without a file, so the expected text is the complete new file: header, entry
// and CR LF line ends. Comparing all of it also catches stray lines.
TEST_F(MServiceTest, SaveIniWritesEachTypeAsText) {
    struct Case {
        const char* what;
        Variant value;
        const char* line;
    };
    // The less obvious conversions: -0.0 loses its sign, the single 0.1f is written as 0.1 and not
    // with the extra digits it shows when widened to double, Booleans become lower-case words, and
    // an empty string is a valid value that leaves nothing after the equals sign.
    const Case cases[] = {
        {"16-bit integer", Variant::I2(3), "LogfileLevel=3"},
        {"negative 16-bit integer", Variant::I2(-32768), "LogfileLevel=-32768"},
        {"32-bit integer", Variant::I4(-70000), "LogfileLevel=-70000"},
        {"byte", Variant::U1(255), "LogfileLevel=255"},
        {"double", Variant::R8(2.5), "LogfileLevel=2.5"},
        {"negative double", Variant::R8(-1234.125), "LogfileLevel=-1234.125"},
        {"double zero", Variant::R8(-0.0), "LogfileLevel=0"},
        {"single", Variant::R4(0.1f), "LogfileLevel=0.1"},
        {"true", Variant::Bool(true), "LogfileLevel=true"},
        {"false", Variant::Bool(false), "LogfileLevel=false"},
        {"string trimmed", Variant::Str(" abc "), "LogfileLevel=abc"},
        {"empty string", Variant::Str(""), "LogfileLevel="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        world.system.files.clear();
        // Success is the 16-bit Variant 1 and refusal or failure is 0. This differs from the -1
        // used for true elsewhere, so callers cannot compare the result with kTrue.
        EXPECT_EQ(SaveIni(c.value, "General", "LogfileLevel", kIni, kFalse), Variant::I2(1));
        EXPECT_EQ(ini(), "[General]\r\n" + std::string(c.line) + "\r\n");
    }
    EXPECT_TRUE(world.system.messageBoxes.empty());
    EXPECT_TRUE(world.components.reports.empty());
    EXPECT_EQ(world.faults.calls("create.path"), 0);
    // The INI is only ever replaced, never written in place.
    EXPECT_EQ(world.faults.calls("system.WriteFile:" + kIni), 0);
    // One rename per saved case. The counter runs on through the loop, so its total must equal the
    // size of the table.
    EXPECT_EQ(world.faults.calls("system.RenameFile"), static_cast<int>(std::size(cases)));
}

// A type that has no text form is answered with a message box and the result 0, not with an error
// report. The type must be turned down before anything is written.
TEST_F(MServiceTest, SaveIniOfAnUnsupportedValueTellsAndLeavesTheFile) {
    struct Case {
        const char* what;
        Variant value;
    };
    const Case cases[] = {
        {"empty", Variant()},
        {"date", Variant::Date(46027.5)},
        {"array", Variant::Array(VarType::I2, 0, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both starting points matter: an existing file must keep its text, and an absent one must
        // not be created by the refused save.
        for (const bool exists : {true, false}) {
            world.system.files.clear();
            world.system.messageBoxes.clear();
            if (exists) setIni("[General]\nLogfileLevel=2\n");
            // Holds "<missing>" when there is no file, so the later comparison also proves that
            // the file is still absent. The size check adds that no working file was left under
            // another name.
            const std::string before = ini();
            EXPECT_EQ(SaveIni(c.value, "General", "LogfileLevel", kIni, kFalse), Variant::I2(0));
            EXPECT_EQ(world.system.messageBoxes,
                      std::vector<std::string>{"Ini Save:  wrong data type"});
            EXPECT_EQ(ini(), before);
            EXPECT_EQ(world.system.files.size(), exists ? 1u : 0u);
        }
    }
    EXPECT_TRUE(world.components.reports.empty());
}

// The first value would smuggle in a second line, TimerTimeOut=0. The second key would read back
// as entry "Logfile" with the value "Level=3". Both are turned down with 0, the file stays as it
// was and no report is made.
TEST_F(MServiceTest, SaveIniRefusesAnEntryThatWouldBreakTheFile) {
    setIni("[General]\r\nLogfileLevel=2\r\n");
    EXPECT_EQ(SaveIni(Variant::Str("3\r\nTimerTimeOut=0"), "General", "LogfileLevel", kIni, kFalse),
              Variant::I2(0));
    EXPECT_EQ(SaveIni(Variant::I2(3), "General", "Logfile=Level", kIni, kFalse), Variant::I2(0));
    EXPECT_EQ(ini(), "[General]\r\nLogfileLevel=2\r\n");
    EXPECT_TRUE(world.components.reports.empty());
}

// A file as an operator writes it by hand: comments, other sections, odd spacing, both
// line ends, no line end at its very end.
const std::string kHandWritten =
    "; Ravonel settings\r\n"
    "\r\n"
    "[Other]\n"
    "LogfileLevel=9\n"
    "  [ general ]   ; the control's own\r\n"
    "  LogfilePath =\t/var/log/ravonel  \r\n"
    ";LogfileLevel=1\r\n"
    "logfilesize= 250\n"
    "\tLOGFILELEVEL  =  1 \r\n"
    "TimerTimeOut=3\r\n"
    "\r\n"
    "   \r\n"
    "[Machine]\n"
    "Name = M1";

// Each case starts again from the hand-written text and compares the complete result, so a change
// to spacing, comments, line ends or the other sections would show up as a difference.
TEST_F(MServiceTest, SaveIniChangesOnlyItsOwnLineOfAHandWrittenFile) {
    struct Case {
        const char* what;
        const char* section;
        const char* key;
        Variant value;
        std::string expected;
    };
    // An existing entry keeps all up to its equals sign, so "LOGFILELEVEL  =  1 " becomes
    // "LOGFILELEVEL  =3". A new entry goes behind the section's last non-blank line and ends in CR
    // LF like the file's first line. "Name = M1" has no line end, so one is added before anything
    // follows it.
    const Case cases[] = {
        {"existing entry, other letter case", "General", "LogfileLevel", Variant::I2(3),
         "; Ravonel settings\r\n"
         "\r\n"
         "[Other]\n"
         "LogfileLevel=9\n"
         "  [ general ]   ; the control's own\r\n"
         "  LogfilePath =\t/var/log/ravonel  \r\n"
         ";LogfileLevel=1\r\n"
         "logfilesize= 250\n"
         "\tLOGFILELEVEL  =3\r\n"
         "TimerTimeOut=3\r\n"
         "\r\n"
         "   \r\n"
         "[Machine]\n"
         "Name = M1"},
        {"new entry at the end of its section", "General", "TimerNewConnection", Variant::I2(300),
         "; Ravonel settings\r\n"
         "\r\n"
         "[Other]\n"
         "LogfileLevel=9\n"
         "  [ general ]   ; the control's own\r\n"
         "  LogfilePath =\t/var/log/ravonel  \r\n"
         ";LogfileLevel=1\r\n"
         "logfilesize= 250\n"
         "\tLOGFILELEVEL  =  1 \r\n"
         "TimerTimeOut=3\r\n"
         "TimerNewConnection=300\r\n"
         "\r\n"
         "   \r\n"
         "[Machine]\n"
         "Name = M1"},
        {"new entry in the last, unterminated section", "machine", "Number", Variant::I2(2),
         "; Ravonel settings\r\n"
         "\r\n"
         "[Other]\n"
         "LogfileLevel=9\n"
         "  [ general ]   ; the control's own\r\n"
         "  LogfilePath =\t/var/log/ravonel  \r\n"
         ";LogfileLevel=1\r\n"
         "logfilesize= 250\n"
         "\tLOGFILELEVEL  =  1 \r\n"
         "TimerTimeOut=3\r\n"
         "\r\n"
         "   \r\n"
         "[Machine]\n"
         "Name = M1\r\n"
         "Number=2\r\n"},
        {"new section", "Panel", "Screen", Variant::Str("Main"),
         kHandWritten + "\r\n[Panel]\r\nScreen=Main\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setIni(kHandWritten);
        EXPECT_EQ(SaveIni(c.value, c.section, c.key, kIni, kFalse), Variant::I2(1));
        EXPECT_EQ(ini(), c.expected);
        EXPECT_EQ(world.system.files.size(), 1u);  // no working file left behind
    }
    // What was read before is read the same afterwards.
    EXPECT_EQ(LoadIniString("General", "LogfilePath", kIni, kFalse, kFalse), "/var/log/ravonel");
    EXPECT_EQ(LoadIniInteger("General", "LogfileSize", kIni, kFalse, kFalse), 250);
    EXPECT_EQ(LoadIniInteger("Other", "LogfileLevel", kIni, kFalse, kFalse), 9);
    // Works because the loop's last case is the one that adds [Panel]: the file it leaves behind
    // is what these reads see. Reordering the table would break this check.
    EXPECT_EQ(LoadIniString("Panel", "Screen", kIni, kFalse, kFalse), "Main");
    EXPECT_TRUE(world.components.reports.empty());
}

// Starts without a file and saves three times into the same one, so the later saves must find what
// the earlier ones wrote.
TEST_F(MServiceTest, SavedValuesReadBack) {
    EXPECT_EQ(SaveIni(Variant::I2(-25536), "General", "TimerNewConnection", kIni, kFalse),
              Variant::I2(1));
    EXPECT_EQ(SaveIni(Variant::Str(" /var/log "), "General", "LogfilePath", kIni, kFalse),
              Variant::I2(1));
    // Names match whatever their letter case, so this overwrites the -25536 saved first. The
    // spelling already in the file stays, and the entry keeps its place ahead of LogfilePath.
    EXPECT_EQ(SaveIni(Variant::I2(2), "general", "timernewconnection", kIni, kFalse),
              Variant::I2(1));
    EXPECT_EQ(ini(), "[General]\r\nTimerNewConnection=2\r\nLogfilePath=/var/log\r\n");
    EXPECT_EQ(LoadIniInteger("GENERAL", "TIMERNEWCONNECTION", kIni, kFalse, kFalse), 2);
    EXPECT_EQ(LoadIniString("General", "LogfilePath", kIni, kFalse, kFalse), "/var/log");
}

TEST_F(MServiceTest, PathComponentChoosesTheFileAndIsMadeOnce) {
    // Two files with different values stand ready: 250 under "/real" and 1 under the plain name.
    // The number read tells which of them was opened.
    world.components.pathPrefix = "/real";
    world.system.files["/real" + kIni] = "[General]\nLogfileSize=250\nLogfilePath=/x\n";
    setIni("[General]\nLogfileSize=1\n");
    // The path flag is taken as set for 1 as well as for kTrue, unlike the message flag, which
    // answers to -1 alone.
    EXPECT_EQ(LoadIniInteger("General", "LogfileSize", kIni, 1, kTrue), 250);
    EXPECT_EQ(LoadIniString("General", "LogfilePath", kIni, kTrue, kTrue), "/x");
    // The message names the file as the caller gave it.
    EXPECT_EQ(LoadIniInteger("General", "LogfileLevel", kIni, kTrue, kTrue), -1);
    EXPECT_EQ(world.system.messageBoxes, std::vector<std::string>{NotFound("LogfileLevel")});
    // The new line ends in a bare LF here because the first line of the resolved file does.
    EXPECT_EQ(SaveIni(Variant::I2(3), "General", "LogfileLevel", kIni, kTrue), Variant::I2(1));
    EXPECT_EQ(world.system.files["/real" + kIni],
              "[General]\nLogfileSize=250\nLogfilePath=/x\nLogfileLevel=3\n");
    EXPECT_EQ(ini(), "[General]\nLogfileSize=1\n");
    // Four calls with the flag set so far: the component is created on the first and kept, while
    // the name is resolved anew on each.
    EXPECT_EQ(world.faults.calls("create.path"), 1);
    EXPECT_EQ(world.faults.calls("path.Resolve"), 4);
    // Without the flag the name is used as it is, and the component is left alone.
    EXPECT_EQ(LoadIniInteger("General", "LogfileSize", kIni, kFalse, kFalse), 1);
    EXPECT_EQ(world.faults.calls("path.Resolve"), 4);
    // Binding the world again starts the module afresh: the component is made again.
    BindOutside(BoundOutside());
    EXPECT_EQ(LoadIniInteger("General", "LogfileSize", kIni, kTrue, kFalse), 250);
    EXPECT_EQ(world.faults.calls("create.path"), 2);
}

// One failing outside call: reported once under the procedure's name, the result at its
// start value; only LoadIniString, at the empty text, then tells of a missing entry.
TEST_F(MServiceTest, AFailureIsReportedOnceAndLeavesTheStartValue) {
    struct Case {
        const char* op;
        // The two path operations are reached only with the flag set; with kFalse their faults
        // would not strike and the calls would succeed.
        std::int16_t usePath;
    };
    const Case cases[] = {
        {"system.FileExists", kFalse},
        {"system.ReadFile", kFalse},
        {"create.path", kTrue},
        {"path.Resolve", kTrue},
    };
    const std::string before = "[General]\nLogfileSize=250\nLogfilePath=/x\nLogfileLevel=2\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        world.components.reports.clear();
        world.system.messageBoxes.clear();
        world.system.files.clear();
        // Drops the kept path component. It is created only once per binding, so without a new
        // binding before each call the "create.path" fault would hit the first call and miss the
        // next two.
        BindOutside(BoundOutside());
        world.system.files[kIni] = before;

        world.faults.fail(c.op);
        // After a failure the result is 0, not -1. The caller can thus tell it from a missing
        // entry, and no not-found message appears even though it was asked for.
        EXPECT_EQ(LoadIniInteger("General", "LogfileSize", kIni, c.usePath, kTrue), 0);
        EXPECT_TRUE(world.system.messageBoxes.empty());
        BindOutside(BoundOutside());
        world.faults.fail(c.op);
        // The empty start value looks just like an empty entry, so here the message does follow
        // the failure.
        EXPECT_EQ(LoadIniString("General", "LogfilePath", kIni, c.usePath, kTrue), "");
        EXPECT_EQ(world.system.messageBoxes, std::vector<std::string>{NotFound("LogfilePath")});
        BindOutside(BoundOutside());
        world.faults.fail(c.op);
        EXPECT_EQ(SaveIni(Variant::I2(3), "General", "LogfileLevel", kIni, c.usePath),
                  Variant::I2(0));
        EXPECT_EQ(world.system.files[kIni], before);

        // Exactly one report for each of the three calls, in the order they were made.
        EXPECT_EQ(reportedBy(),
                  (std::vector<std::string>{"LoadIniInteger", "LoadIniString", "SaveIni"}));
        // Error number and source must be those of the failing call, passed on unchanged.
        for (const auto& r : world.components.reports) {
            EXPECT_EQ(r.number, test::kFakeError);
            EXPECT_EQ(r.source, test::kFakeSource);
        }
        world.faults.clear();
    }
}

// A save writes the new text to a working file and then renames it over the INI. Whichever of the
// two steps fails, the INI still holds its old text in full and the working file is removed.
TEST_F(MServiceTest, AFailedReplacementLeavesTheOldFile) {
    for (const char* op : {"system.WriteFile", "system.RenameFile"}) {
        SCOPED_TRACE(op);
        world.components.reports.clear();
        world.system.files.clear();
        setIni(kHandWritten);
        world.faults.fail(op);
        EXPECT_EQ(SaveIni(Variant::I2(3), "General", "LogfileLevel", kIni, kFalse), Variant::I2(0));
        EXPECT_EQ(ini(), kHandWritten);
        EXPECT_EQ(world.system.files.size(), 1u);  // no working file left behind
        EXPECT_EQ(reportedBy(), std::vector<std::string>{"SaveIni"});
        world.faults.clear();
    }
    // Even when the working file cannot be cleared away, the INI is the old one.
    world.components.reports.clear();
    world.faults.fail("system.RenameFile");
    // The clean-up after the failed rename fails as well. That second error must not hide the
    // first or add a report: the list still holds a single SaveIni.
    world.faults.fail("system.RemoveFile");
    EXPECT_EQ(SaveIni(Variant::I2(3), "General", "LogfileLevel", kIni, kFalse), Variant::I2(0));
    EXPECT_EQ(ini(), kHandWritten);
    EXPECT_EQ(reportedBy(), std::vector<std::string>{"SaveIni"});
    world.faults.clear();
    // The next save replaces the leftover working file and succeeds.
    EXPECT_EQ(SaveIni(Variant::I2(3), "General", "LogfileLevel", kIni, kFalse), Variant::I2(1));
    // One file again: the rename has taken the working file away under its own name.
    EXPECT_EQ(world.system.files.size(), 1u);
    EXPECT_NE(ini().find("\tLOGFILELEVEL  =3\r\n"), std::string::npos);
}

TEST_F(MServiceTest, AFailingMessageBoxIsReportedAndTheResultStands) {
    // The fault has to last, since three separate calls each try to show a message: two for a
    // missing file and one for an unsupported type. Their results are the same as when the box can
    // be shown.
    world.faults.failAlways("system.MessageBox");
    EXPECT_EQ(LoadIniInteger("General", "LogfileSize", kIni, kFalse, kTrue), -1);
    EXPECT_EQ(LoadIniString("General", "LogfilePath", kIni, kFalse, kTrue), "");
    EXPECT_EQ(SaveIni(Variant(), "General", "LogfileLevel", kIni, kFalse), Variant::I2(0));
    EXPECT_EQ(reportedBy(),
              (std::vector<std::string>{"LoadIniInteger", "LoadIniString", "SaveIni"}));
}

TEST_F(MServiceTest, GarbageAndHugeFilesAreReadAndWritten) {
    struct Case {
        const char* what;
        std::string text;
    };
    std::string binary;
    // Bits 3 to 10 of a running product, so the bytes repeat every 2048 positions and each of the
    // 256 values occurs, line ends, brackets and zero included. Being computed, the text is the
    // same on every run.
    for (unsigned i = 0; i < (10u << 20); ++i) binary += static_cast<char>((i * 7919u) >> 3);
    const Case cases[] = {
        {"binary bytes", binary},
        {"10 MB without line end", std::string(10 << 20, 'L')},
        {"10 MB of entries", "[General]\n" +
                                 [] {
                                     // Adds 7 bytes at a time until 10 MB are reached, about 1.5
                                     // million lines, so a search that rescans the text for each
                                     // line would be noticed.
                                     std::string s;
                                     while (s.size() < (10u << 20)) s += "Key=1\r\n";
                                     return s;
                                 }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        world.system.files.clear();
        setIni(c.text);
        EXPECT_EQ(LoadIniInteger("General", "LogfileSize", kIni, kFalse, kFalse), -1);
        EXPECT_EQ(LoadIniString("General", "LogfilePath", kIni, kFalse, kFalse), "");
        EXPECT_EQ(SaveIni(Variant::I2(3), "General", "LogfileLevel", kIni, kFalse), Variant::I2(1));
        // The old text must be an unchanged beginning of the new one: whatever was added stands
        // behind it, even when the text is no sensible INI at all.
        EXPECT_EQ(ini().compare(0, c.text.size(), c.text), 0);
        EXPECT_EQ(LoadIniInteger("General", "LogfileLevel", kIni, kFalse, kFalse), 3);
    }
    EXPECT_TRUE(world.components.reports.empty());
}

}  // namespace
}  // namespace ravonel
