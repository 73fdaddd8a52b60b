// The rule by which the bridge (and the panel) fold repeated reports into lines, on a
// clock of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RepeatFold.h"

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

}  // namespace
