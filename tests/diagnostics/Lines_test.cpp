/*
 * Feeds raw texts holding a "$$$key$$$" marker to SetzeKommZeile and SetzeFehlerZeile and compares
 * the composed line, the stored key and text, the reports and the log entry. Results land in the
 * KommZustand `k`, which also serves as the lookup cache, so a call's outcome depends on the calls
 * before it. The fakes in World supply the texts and record lookups and reports, and faults are
 * armed there before the call they should hit. Each test gets a new fixture, but cases looping
 * inside one test share it and must reset whatever they count or compare.
 */
#include "diagnostics/Lines.h"

#include <gtest/gtest.h>

#include "diagnostics/MGlobal.h"
#include "support/Fakes.h"

namespace ravonel {
namespace {

using test::World;

// Builds the expected entry for the fake clock's fixed time, so Entry("K", "x") is "K; 05:01:2026;
// 08:00:00; x" plus CR LF.
std::string Entry(const std::string& kind, const std::string& text) {
    return kind + "; 05:01:2026; 08:00:00; " + text + "\r\n";
}

// Repeats whole units, so a two-byte "ä" still adds one character per round; the position test
// relies on this to separate characters from bytes.
std::string Repeat(std::size_t n, const std::string& unit) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// `w` must stay declared before `k`, because members are initialised in that order and `k` is
// obtained from `w`.
struct Lines : ::testing::Test {
    World w;
    KommZustand k = w.kommZustand();
    // Counts journal entries, so clearing the journal restarts the count.
    std::size_t lookups() const { return w.lines("lang GetText").size(); }
    const std::vector<test::Report>& reports() const { return w.components.reports; }
    // Uses count() because operator[] would create the file just by asking. log() does create an
    // empty one, so check logged() first.
    bool logged() const { return w.system.files.count(k.LogfileName) != 0; }
    std::string log() { return w.system.files[k.LogfileName]; }
};

TEST_F(Lines, MarkersAndKeys) {
    struct Case {
        std::string text;
        bool fresh;  // key fields empty, as at start, instead of holding an earlier key
        std::string line;
        std::string key;  // KommIndex and KommIndexAlt afterwards
        std::string keyText;
        std::size_t lookups;
    };
    // Only the first pair of markers is replaced: "$$$@A$$$ und $$$@B$$$" becomes "1033|@A"
    // followed by the untouched " und $$$@B$$$". A key without "@" is its own text and costs no
    // lookup. "$$$$" has no second marker and stays as it is, while "$$$$$$" encloses an empty
    // key, which empties the key fields. The "1033|" prefix is the fake's answer for a key that
    // has no entry in its texts.
    const Case cases[] = {
        {"$$$@Omniquay.System.12$$$ : 04:59", false, "1033|@Omniquay.System.12 : 04:59",
         "@Omniquay.System.12", "1033|@Omniquay.System.12", 1},
        {"Verbindung aufbauen", false, "Verbindung aufbauen", "@Old", "Old text", 0},
        {"a $$$@X b", false, "a $$$@X b", "@Old", "Old text", 0},
        {"$$$$", false, "$$$$", "@Old", "Old text", 0},
        {"x$$$Klartext$$$y", false, "xKlartexty", "Klartext", "Klartext", 0},
        {"$$$@A$$$ und $$$@B$$$", false, "1033|@A und $$$@B$$$", "@A", "1033|@A", 1},
        {"$$$@A$$$$", false, "1033|@A$", "@A", "1033|@A", 1},
        {"$$$$$$", false, "", "", "", 0},
        {"$$$$$$", true, "", "", "", 0},
        {"vor $$$@Old$$$ nach", false, "vor Old text nach", "@Old", "Old text", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Both resets are needed: the lookup count is per case, and a key left by the previous
        // case could answer from the cache.
        w.journal.clear();
        k = w.kommZustand();
        if (!c.fresh) {
            // Preloads key and text together, so the "$$$@Old$$$" case must yield "Old text" with
            // no lookup, and texts without a marker pair must leave all three fields alone.
            k.KommIndex = k.KommIndexAlt = "@Old";
            k.KommIndexText = "Old text";
        }
        SetzeKommZeile(c.text, 0.25, -1, 0, k, "Ravonel.Timer_Timer", &w.lang);
        EXPECT_EQ(k.KommZeile, c.line);
        EXPECT_EQ(k.KommRohText, c.text);
        EXPECT_EQ(k.KommZeit, 0.25);
        EXPECT_EQ(k.KommIndex, c.key);
        EXPECT_EQ(k.KommIndexAlt, c.key);
        EXPECT_EQ(k.KommIndexText, c.keyText);
        EXPECT_EQ(lookups(), c.lookups);
    }
    EXPECT_TRUE(reports().empty());
}

TEST_F(Lines, ErrorLineCarriesItsNumber) {
    struct Case {
        std::string text;
        std::int16_t number;
        std::string line;
    };
    // The "#n: " prefix stands even before an empty text, and the number is printed with its sign
    // up to the 16-bit maximum. `k` is not reset between these cases, which works because no key
    // occurs twice.
    const Case cases[] = {
        {"$$$@Omniquay.Status.4$$$", 4, "#4: 1033|@Omniquay.Status.4"},
        {"$$$@OmniQuay.Status.5$$$ Read M1", 5, "#5: 1033|@OmniQuay.Status.5 Read M1"},
        {"", 0, "#0: "},
        {"ohne Schluessel", -3, "#-3: ohne Schluessel"},
        {"$$$@Omniquay.Status.20$$$", 32767, "#32767: 1033|@Omniquay.Status.20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SetzeFehlerZeile(c.text, 0.5, c.number, -1, 0, k, "Ravonel.Timer_Timer", &w.lang);
        EXPECT_EQ(k.FehlerZeile, c.line);
        EXPECT_EQ(k.FehlerNummer, c.number);
        EXPECT_EQ(k.FehlerRohText, c.text);
        EXPECT_EQ(k.FehlerZeit, 0.5);
    }
    EXPECT_TRUE(reports().empty());
}

TEST_F(Lines, OneLookupPerKeyAndLineUntilForced) {
    w.lang.texts["@Omniquay.System.13"] = "Testverbindung";
    SetzeKommZeile("$$$@Omniquay.System.13$$$ : 04:59", 0, -1, 0, k, "Ravonel.Timer_Timer",
                   &w.lang);
    // The key is the same but the text behind it differs: the line is composed again around the
    // stored text, so the time moves on without a second lookup.
    SetzeKommZeile("$$$@Omniquay.System.13$$$ : 04:58", 0, -1, 0, k, "Ravonel.Timer_Timer",
                   &w.lang);
    EXPECT_EQ(k.KommZeile, "Testverbindung : 04:58");
    EXPECT_EQ(lookups(), 1u);

    // Another language: the stored text stays until a lookup is forced.
    w.lang.texts["@Omniquay.System.13"] = "Test connection";
    SetzeKommZeile("$$$@Omniquay.System.13$$$ : 04:57", 0, -1, 0, k, "Ravonel.Timer_Timer",
                   &w.lang);
    EXPECT_EQ(k.KommZeile, "Testverbindung : 04:57");
    // The -1 just before `k` forces the lookup although the key is unchanged, which replaces the
    // stored text and raises the count from 1 to 2.
    SetzeKommZeile("$$$@Omniquay.System.13$$$ : 04:57", 0, -1, -1, k,
                   "Ravonel.VWLanguage_LanguageChange", &w.lang);
    EXPECT_EQ(k.KommZeile, "Test connection : 04:57");
    EXPECT_EQ(lookups(), 2u);

    // The error line keeps a cache of its own.
    SetzeFehlerZeile("$$$@Omniquay.System.13$$$", 0, 40, -1, 0, k, "Ravonel.Timer_Timer", &w.lang);
    // Two error lines with one key add a single lookup, from 2 to 3, although the other line
    // already held this key.
    SetzeFehlerZeile("$$$@Omniquay.System.13$$$", 0, 40, -1, 0, k, "Ravonel.Timer_Timer", &w.lang);
    EXPECT_EQ(k.FehlerZeile, "#40: Test connection");
    EXPECT_EQ(lookups(), 3u);
    // A key looked up in the other line leaves this one's cache alone.
    SetzeKommZeile("$$$@Omniquay.System.14$$$", 0, -1, 0, k, "Ravonel.Timer_Timer", &w.lang);
    // The fourth lookup belongs to "@Omniquay.System.14" above; this call still finds its own key
    // stored and adds none.
    SetzeFehlerZeile("$$$@Omniquay.System.13$$$", 0, 40, -1, 0, k, "Ravonel.Timer_Timer", &w.lang);
    EXPECT_EQ(lookups(), 4u);
}

TEST_F(Lines, FailedLookupAnswersEmptyAndStillRecordsTheKey) {
    // The fault hits one call only, so the forced lookup further down succeeds.
    w.faults.fail("lang.GetText");
    SetzeKommZeile("$$$@Omniquay.System.12$$$ : 04:59", 0, -1, 0, k, "Ravonel.Timer_Timer",
                   &w.lang);
    EXPECT_EQ(k.KommZeile, " : 04:59");
    EXPECT_EQ(k.KommIndexAlt, "@Omniquay.System.12");
    EXPECT_EQ(k.KommIndexText, "");
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].number, test::kFakeError);
    EXPECT_EQ(reports()[0].text,
              "###U:### ###B:false### ###F:0###Ravonel.Timer_Timer.SetzeKommZeile.HoleIndexText");

    // The failed lookup stored its key with an empty text. The same key therefore counts as known,
    // and the line stays without its text, with no new lookup or report, until one is forced.
    SetzeKommZeile("$$$@Omniquay.System.12$$$ : 04:58", 0, -1, 0, k, "Ravonel.Timer_Timer",
                   &w.lang);
    EXPECT_EQ(k.KommZeile, " : 04:58");
    EXPECT_EQ(lookups(), 1u);
    SetzeKommZeile("$$$@Omniquay.System.12$$$ : 04:58", 0, -1, -1, k, "Ravonel.Timer_Timer",
                   &w.lang);
    EXPECT_EQ(k.KommZeile, "1033|@Omniquay.System.12 : 04:58");

    // Without a language selector a key with "@" cannot be looked up; any other can.
    SetzeFehlerZeile("$$$@Omniquay.Status.4$$$", 0, 4, -1, 0, k, "Ravonel.Timer_Timer", nullptr);
    EXPECT_EQ(k.FehlerZeile, "#4: ");
    EXPECT_EQ(k.FehlerIndexAlt, "@Omniquay.Status.4");
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_EQ(reports()[1].number, 91);
    EXPECT_EQ(reports()[1].text,
              "###U:### ###B:false### ###F:0###Ravonel.Timer_Timer.SetzeFehlerZeile.HoleIndexText");
    // The report count stays at 2 because this key has no "@" and never needs the selector.
    SetzeFehlerZeile("$$$Status 4$$$", 0, 4, -1, 0, k, "Ravonel.Timer_Timer", nullptr);
    EXPECT_EQ(k.FehlerZeile, "#4: Status 4");
    EXPECT_EQ(reports().size(), 2u);
}

TEST_F(Lines, WhichLinesReachTheLog) {
    struct Case {
        bool error;
        std::int16_t level;
        std::int16_t logfileLevel;
        bool logged;
    };
    // An entry needs a level from 0 up to LogfileLevel. The kinds differ at LogfileLevel 0: an
    // error line of level 0 is written there, a komm line is not.
    const Case cases[] = {
        {false, -1, 3, false}, {false, 0, 0, false}, {false, 0, 1, true}, {false, 1, 1, true},
        {false, 2, 1, false},  {false, 2, 2, true},  {true, 0, 0, true},  {true, 0, 3, true},
        {true, -1, 3, false},  {true, 1, 0, false},  {true, 2, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.error ? "error" : "komm") << " level " << c.level
                                          << " LogfileLevel " << c.logfileLevel);
        // File and colour outlive a case, so an earlier entry or red button would otherwise pass
        // for this one's result.
        w.system.files.clear();
        w.logfile.back = 0xC0C0C0;
        k.LogfileLevel = c.logfileLevel;
        if (c.error) {
            SetzeFehlerZeile("$$$@Omniquay.Status.20$$$", 0, 20, c.level, 0, k,
                             "Ravonel.Timer_Timer", &w.lang);
            // The button turns red only together with a written error entry; one held back by its
            // level leaves the colour alone.
            EXPECT_EQ(w.logfile.back, c.logged ? 255 : 0xC0C0C0);
        } else {
            SetzeKommZeile("$$$@Omniquay.System.11$$$", 0, c.level, 0, k, "Ravonel.Timer_Timer",
                           &w.lang);
            EXPECT_EQ(w.logfile.back, 0xC0C0C0);
        }
        EXPECT_EQ(logged(), c.logged);
        if (c.logged) {
            EXPECT_EQ(log(), c.error ? Entry("E", "#20: 1033|@Omniquay.Status.20")
                                     : Entry("K", "1033|@Omniquay.System.11"));
        }
    }
}

TEST_F(Lines, MarkerPositionsAreSixteenBit) {
    // The text is `n` characters followed by "$$$@K$$$!": the first marker begins at
    // character n + 1, the second at n + 6.
    enum Outcome { kComposed, kUnchanged, kPrevious };
    struct Case {
        std::size_t n;
        std::string unit;
        Outcome outcome;
        std::size_t overflows;
        std::size_t lookups;
    };
    // The position behind a marker must fit into 16 bits too. With n = 32758 the second marker
    // begins at 32764 and the text behind it at 32767, which fits. With n = 32759 that becomes
    // 32768: the overflow comes after the lookup, so the old line survives. If finding the markers
    // itself overflows, no lookup happens and the raw text becomes the line.
    const Case cases[] = {
        {32758, "a", kComposed, 0, 1},   // second marker at 32764
        {32758, "ä", kComposed, 0, 1},   // positions count characters, not bytes
        {32759, "a", kPrevious, 1, 1},   // second marker at 32765: no room behind it
        {32761, "a", kPrevious, 1, 1},   // second marker at 32767
        {32762, "a", kUnchanged, 1, 0},  // second marker beyond 32767
        {32764, "a", kUnchanged, 1, 0},  // first at 32765: the search start does not fit
        {32766, "a", kUnchanged, 1, 0},  // first at 32767
        {32767, "a", kUnchanged, 2, 0},  // first beyond 32767, found again from 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.n << " x " << c.unit);
        w.journal.clear();
        w.components.reports.clear();
        w.system.files.clear();
        k = w.kommZustand();
        k.LogfileLevel = 1;
        // A recognisable old value tells a line that was never assigned from one set to the raw
        // text.
        k.KommZeile = "previous";
        const std::string text = Repeat(c.n, c.unit) + "$$$@K$$$!";

        SetzeKommZeile(text, 0, 0, 0, k, "Ravonel.Timer_Timer", &w.lang);

        const std::string line = c.outcome == kComposed    ? Repeat(c.n, c.unit) + "1033|@K!"
                                 : c.outcome == kUnchanged ? text
                                                           : "previous";
        EXPECT_EQ(k.KommZeile, line);
        // The entry is written even after an overflow and carries whatever the line then holds, so
        // in the kPrevious cases the old line is logged.
        EXPECT_EQ(log(), Entry("K", line));
        EXPECT_EQ(lookups(), c.lookups);
        // The key is recorded as soon as the lookup is made, even where composing the line then
        // fails.
        EXPECT_EQ(k.KommIndexAlt, c.lookups ? "@K" : "");
        ASSERT_EQ(reports().size(), c.overflows);
        for (const test::Report& r : reports()) {
            EXPECT_EQ(r.number, 6);
            EXPECT_EQ(r.text, "###U:### ###B:false### ###F:0###Ravonel.Timer_Timer.SetzeKommZeile");
        }
    }
}

}  // namespace
}  // namespace ravonel
