// The rule by which the bridge (and the panel) fold repeated reports into lines, on a
// clock of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "RepeatFold.h"
#include "ReportLines.h"
#include "Service.h"

namespace {

using ravonel::tools::RepeatFold;

constexpr double kStart = 1766710000;  // any wall-clock time

// The lines a fold writes: first comings as "first WHAT", summaries as
// "WHAT: repeated N times since +S at +T" in seconds from kStart.
struct Lines {
    std::vector<std::string> out;
    RepeatFold<std::string> fold{
        [this](const std::string& what, long n, double since, double now) {
            out.push_back(what + ": " + ravonel::tools::RepeatedText(n) + " since +" +
                          std::to_string(static_cast<int>(since - kStart)) + " at +" +
                          std::to_string(static_cast<int>(now - kStart)));
        },
        60};
    void add(const std::string& key, const std::string& what, double seconds, bool fresh = false) {
        if (fold.add(key, what, kStart + seconds, fresh)) out.push_back("first " + what);
    }
};

// A refused PLC for a minute: its read and write reports of one number, a few a second.
TEST(RepeatFold, AReportRepeatedForAMinuteIsOneLineAndOneSummary) {
    Lines l;
    long reports = 0;
    for (int tenth = 0; tenth < 600; tenth += 3) {
        l.add("462", tenth % 2 ? "462 write" : "462 read", tenth / 10.0);
        ++reports;
    }
    ASSERT_EQ(l.out.size(), 1u);  // 59.7 s: nothing but the first line yet
    EXPECT_EQ(l.out[0], "first 462 read");
    l.fold.flush(kStart + 59.9);
    EXPECT_EQ(l.out.size(), 1u);
    l.fold.flush(kStart + 60);
    ASSERT_EQ(l.out.size(), 2u);
    // The summary names the last repeat and counts all of them.
    EXPECT_EQ(l.out[1],
              "462 write: repeated " + std::to_string(reports - 1) + " times since +0 at +60");
    l.fold.flush(kStart + 500);  // nothing owed
    EXPECT_EQ(l.out.size(), 2u);
}

TEST(RepeatFold, TheNextMinuteStartsAtTheSummaryAndARepeatAfterItWritesIt) {
    Lines l;
    l.add("k", "a", 0);
    l.add("k", "a", 10);
    l.add("k", "a", 70);  // the repeat that finds the summary due writes it
    ASSERT_EQ(l.out.size(), 2u);
    EXPECT_EQ(l.out[1], "a: repeated 2 times since +0 at +70");
    l.add("k", "a", 120);  // 50 s after the summary: counted, not written
    EXPECT_EQ(l.out.size(), 2u);
    l.fold.flush(kStart + 130);
    ASSERT_EQ(l.out.size(), 3u);
    EXPECT_EQ(l.out[2], "a: repeated 1 time since +70 at +130");
}

TEST(RepeatFold, EachKeyFoldsOnItsOwnAndAnotherKeyIsWrittenAtOnce) {
    Lines l;
    l.add("462", "refused", 0);
    l.add("462", "refused", 1);
    l.add("466", "not answering", 2);
    l.add("462", "refused", 3);
    ASSERT_EQ(l.out.size(), 2u);
    EXPECT_EQ(l.out[1], "first not answering");
    l.add("466", "not answering", 61);  // due for 466 (59 s after its line: not yet) ...
    l.fold.flush(kStart + 61);          // ... but 462's minute is over
    ASSERT_EQ(l.out.size(), 3u);
    EXPECT_EQ(l.out[2], "refused: repeated 2 times since +0 at +61");
    l.fold.flush(kStart + 62);
    ASSERT_EQ(l.out.size(), 4u);
    EXPECT_EQ(l.out[3], "not answering: repeated 1 time since +2 at +62");
}

TEST(RepeatFold, AFreshComingSumsUpWhatIsOwedAndIsAFirstLineAgain) {
    Lines l;
    l.add("k", "a", 0);
    l.add("k", "a", 5);
    l.add("k", "a", 6, true);  // the caller's list had lost it
    ASSERT_EQ(l.out.size(), 3u);
    EXPECT_EQ(l.out[1], "a: repeated 1 time since +0 at +6");
    EXPECT_EQ(l.out[2], "first a");
    l.fold.clear();
    l.add("k", "a", 7);
    ASSERT_EQ(l.out.size(), 4u);
    EXPECT_EQ(l.out[3], "first a");
}

TEST(RepeatFold, FinishSumsUpEveryRepeatStillOwedAndNothingTwice) {
    Lines l;
    l.add("a", "a", 0);
    l.add("a", "a", 1);
    l.add("b", "b", 2);  // no repeats: no summary
    l.fold.finish(kStart + 3);
    ASSERT_EQ(l.out.size(), 3u);
    EXPECT_EQ(l.out[2], "a: repeated 1 time since +0 at +3");
    l.fold.finish(kStart + 4);
    EXPECT_EQ(l.out.size(), 3u);
}

// What the bridge writes on standard error while `run` runs: the lines without their time.
std::vector<std::string> StandardError(const std::function<void()>& run) {
    char name[] = "/tmp/ravonel-fold-XXXXXX";
    const int file = ::mkstemp(name);
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(file, 2);
    run();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    std::ifstream in(name);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line.size() > 24 ? line.substr(24) : line);
    ::unlink(name);
    return lines;
}

// A refused PLC for a minute, on the test's clock: the component's 466 once, the
// control's 462 for its reads and writes five times a second as one line, and one
// summary at the minute that names the last of them and counts every repeat.
TEST(ReportLines, ARefusedPlcForAMinuteIsTwoLinesAndOneSummaryAtTheMinute) {
    ::unsetenv("JOURNAL_STREAM");
    const std::string refused = ": the connection to 127.0.0.1:1502 was refused";
    long reports = 0;
    const auto lines = StandardError([&] {
        ravonel::bridge::Log log;
        ravonel::bridge::ReportLines m1(log, "M1");
        m1.add({466, "PLC not answering: channel Ch1, 127.0.0.1:1502", "ModbusPlc", "ReadVariable"},
               kStart);
        for (int fifth = 0; fifth < 300; ++fifth) {
            const double now = kStart + fifth / 5.0;
            m1.add({462, std::string(fifth % 2 ? "write" : "read") + refused, "ModbusPlc",
                    "Ravonel.Timer_Timer"},
                   now);
            ++reports;
            if (fifth % 5 == 0) m1.flush(now);  // the bridge's look once a second
        }
        m1.flush(kStart + 59.9);
        m1.flush(kStart + 60);
        m1.finish(kStart + 61);  // nothing owed
    });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "ravonel-bridge: M1: report 466 \"PLC not answering: channel Ch1, 127.0.0.1:1502\" "
              "from ModbusPlc: ReadVariable");
    EXPECT_EQ(lines[1], "ravonel-bridge: M1: report 462 \"read" + refused +
                            "\" from ModbusPlc: Ravonel.Timer_Timer");
    EXPECT_EQ(lines[2].rfind("ravonel-bridge: M1: report 462 \"write" + refused +
                                 "\" from ModbusPlc: Ravonel.Timer_Timer: repeated " +
                                 std::to_string(reports - 1) + " times since ",
                             0),
              0u)
        << lines[2];
    EXPECT_EQ(lines[2].substr(lines[2].size() - 23), ravonel::bridge::WallClockText(kStart));
}

// An error line that comes again with a new time of day is the same line.
TEST(ErrorLines, ALineThatComesAgainWithANewTimeIsFolded) {
    ::unsetenv("JOURNAL_STREAM");
    const auto lines = StandardError([&] {
        ravonel::bridge::Log log;
        ravonel::bridge::ErrorLines m1(log, "M1");
        m1.add(5, "06:00:00 #5: Transfer error", kStart);
        m1.add(5, "06:00:01 #5: Transfer error", kStart + 1);
        m1.add(5, "06:00:02 #5: Transfer error", kStart + 2);
        m1.add(4, "06:00:03 #4: No connection to the data server", kStart + 3);
        m1.finish(kStart + 4);
    });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "ravonel-bridge: M1: error line 5: 06:00:00 #5: Transfer error");
    EXPECT_EQ(lines[1],
              "ravonel-bridge: M1: error line 4: 06:00:03 #4: No connection to the data "
              "server");
    EXPECT_EQ(lines[2].rfind("ravonel-bridge: M1: error line 5: 06:00:02 #5: Transfer error: "
                             "repeated 2 times since ",
                             0),
              0u)
        << lines[2];
}

}  // namespace
