// The profile-file layer on INI text: lookup, number reading and the line-preserving
// update.
#include "config/Profile.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace ravonel {
namespace {

using namespace std::string_literals;

// The tests' own statement of what trimming means: spaces and tabs at both ends go, other bytes
// stay. It gives the value a lookup must return after an update.
std::string Trimmed(const std::string& s) {
    const std::size_t first = s.find_first_not_of(" \t");
    // A text of blanks only has no first character to cut from, and substr would throw at npos.
    // Otherwise the length runs from first to last kept character: " \tabc " has them at 2 and 4,
    // giving 3.
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

TEST(ProfileLookup, FindsTheFirstEntryOfTheFirstSectionOfItsName) {
    struct Case {
        const char* what;
        std::string text;
        const char* section;
        const char* key;
        // No value means there is no such entry; an empty string means the entry exists with
        // nothing after its equals sign. Callers rely on the two being different.
        std::optional<std::string> expected;
    };
    // Only the first section of a name counts: B in a second [G] is not found. "[H" without its
    // bracket is no header, so A=1 below it still belongs to [G]. The case with zero bytes needs
    // the s suffix, as a plain literal would end at the first zero.
    const Case cases[] = {
        {"CR LF", "[General]\r\nLogfileSize=250\r\n", "General", "LogfileSize", "250"},
        {"letter case", "[gEnErAl]\nlogfilesize=250\n", "GENERAL", "LogFileSize", "250"},
        {"blanks", "  [ General ]\t\n \t Key \t=\t v a l \t\n", "General", "Key", "v a l"},
        {"blanks in the names asked for", "[G]\nA=1\n", " G ", "\tA ", "1"},
        {"comment skipped", "[G]\n;Key=1\n  ; Key=2\nKey=3\n", "G", "Key", "3"},
        {"comment only", "[G]\n;Key=1\n", "G", "Key", std::nullopt},
        {"first key wins", "[G]\nA=1\nA=2\n", "G", "A", "1"},
        {"first section wins", "[G]\nA=1\n[H]\nB=2\n[G]\nB=3\n", "G", "B", std::nullopt},
        {"other section", "[H]\nA=1\n[G]\nB=2\n", "G", "A", std::nullopt},
        {"entry before any section", "A=1\n[G]\n", "G", "A", std::nullopt},
        {"missing section", "[H]\nA=1\n", "G", "A", std::nullopt},
        {"empty text", "", "G", "A", std::nullopt},
        {"no line end at the end", "[G]\nA=1", "G", "A", "1"},
        {"empty value", "[G]\nA=\r\n", "G", "A", ""},
        {"equals sign in the value", "[G]\nA=b=c\n", "G", "A", "b=c"},
        {"line without equals sign", "[G]\nA\n", "G", "A", std::nullopt},
        {"text after the header", "[G] ; main\nA=1\n", "G", "A", "1"},
        {"header without bracket", "[G]\n[H\nA=1\n", "G", "A", "1"},
        {"byte-order mark", "\xEF\xBB\xBF[G]\nA=1\n", "G", "A", "1"},
        {"zero and high bytes", "\0\xff\n[G]\n\x01=\0\nA=\xfe\x80\n"s, "G", "A", "\xfe\x80"},
        {"empty key asked for", "[G]\n=1\n", "G", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ProfileLookup(c.text, c.section, c.key), c.expected);
    }
}

// The second argument is returned when there is no text to read. The tests pass -7, which no other
// case expects, so a fallback cannot be mistaken for a number that was read.
TEST(ProfileNumber, ReadsSignAndDigitsKeepingTheLow16Bits) {
    struct Case {
        const char* text;
        std::int16_t expected;
    };
    // Reading stops at the first character that is no digit, so "3.9" gives 3 and "0x10" gives 0.
    // The sign is applied to the wrapped number: 40000 - 65536 is -25536, hence "-40000" gives
    // 25536. Text without leading digits is 0, but blank text gives the fallback.
    const Case cases[] = {
        {"250", 250},
        {"-1", -1},
        {"0", 0},
        {"70000", 4464},
        {"40000", -25536},
        {"-40000", 25536},
        {"32767", 32767},
        {"32768", -32768},
        {"65536", 0},
        {"+12", 12},
        {"  42  ", 42},
        {"12abc", 12},
        {"3.9", 3},
        {"0x10", 0},
        {"abc", 0},
        {"-", 0},
        {"--1", 0},
        {"- 1", 0},
        {"123456789012345678901234567890", 2770},
        {"-123456789012345678901234567890", -2770},
        {"", -7},  // an empty value is read like a missing one
        {" \t ", -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ProfileNumber(c.text, -7), c.expected);
    }
    // Any length of digits: 10^100000 - 1 is -1 modulo 2^16.
    EXPECT_EQ(ProfileNumber(std::string(100000, '9'), -7), -1);
}

// Besides the exact bytes, each case checks that the lookup finds what was written. Update and
// lookup must therefore agree on sections, letter case and blanks; changing one alone breaks the
// pair.
TEST(ProfileUpdate, ChangesOneLineAndKeepsEveryOtherByteForByte) {
    struct Case {
        const char* what;
        std::string text;
        const char* section;
        const char* key;
        const char* value;
        std::string expected;
    };
    // An added line takes the line end of the text's first line, or CR LF when there is none. It
    // goes behind the last non-blank line of the section, comments included, so the blank lines
    // before the next header stay there. A later section of the same name is left alone, because a
    // lookup would not see it either.
    const Case cases[] = {
        {"new file", "", "General", "LogfileLevel", "3", "[General]\r\nLogfileLevel=3\r\n"},
        {"replaced in its own line", "[G]\r\nA=1\r\nB=2\r\n", "G", "A", "9",
         "[G]\r\nA=9\r\nB=2\r\n"},
        {"replaced whatever the letter case", "[general]\nlogfilelevel=1\n", "General",
         "LogfileLevel", "3", "[general]\nlogfilelevel=3\n"},
        {"key and spacing before the value kept", "[G]\n  a =  1  \n", "G", "A", "9",
         "[G]\n  a =9\n"},
        {"value trimmed", "[G]\nA=1\n", "G", "A", " \tabc ", "[G]\nA=abc\n"},
        {"appended after the section's last line", "[G]\nA=1\n\n\n[H]\nX=1\n", "G", "B", "2",
         "[G]\nA=1\nB=2\n\n\n[H]\nX=1\n"},
        {"appended after a trailing comment", "[G]\nA=1\n; end\n\n[H]\n", "G", "B", "2",
         "[G]\nA=1\n; end\nB=2\n\n[H]\n"},
        {"empty section", "[G]\n[H]\n", "G", "B", "2", "[G]\nB=2\n[H]\n"},
        {"last line without line end", "[G]\nA=1", "G", "B", "2", "[G]\nA=1\nB=2\n"},
        {"last line ending in CR", "[G]\r\nA=1\r", "G", "B", "2", "[G]\r\nA=1\r\nB=2\r\n"},
        {"no line end anywhere", "[G]", "G", "A", "1", "[G]\r\nA=1\r\n"},
        {"new lines in the first line's style", "[G]\r\nA=1\nB=2\n", "G", "C", "3",
         "[G]\r\nA=1\nB=2\nC=3\r\n"},
        {"new section at the end", "[H]\nX=1\n", "G", "A", "1", "[H]\nX=1\n[G]\nA=1\n"},
        {"new section after an unterminated line", "[H]\r\nX=1", "G", "A", "1",
         "[H]\r\nX=1\r\n[G]\r\nA=1\r\n"},
        {"only the first section of the name", "[G]\nA=1\n[H]\n[G]\nB=2\n", "G", "B", "3",
         "[G]\nA=1\nB=3\n[H]\n[G]\nB=2\n"},
        {"entry before any section is no entry", "A=1\n", "G", "A", "2", "A=1\n[G]\nA=2\n"},
        {"commented entry stays", "[G]\n;A=1\n", "G", "A", "2", "[G]\n;A=1\nA=2\n"},
        {"byte-order mark kept", "\xEF\xBB\xBF[G]\r\nA=1\r\n", "G", "A", "2",
         "\xEF\xBB\xBF[G]\r\nA=2\r\n"},
        {"empty value written", "[G]\nA=1\n", "G", "A", "", "[G]\nA=\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string updated = ProfileUpdate(c.text, c.section, c.key, c.value);
        EXPECT_EQ(updated, c.expected);
        // The value is stored trimmed, so the lookup is compared with the trimmed input. For an
        // empty value it must return an empty string and not report a missing entry.
        EXPECT_EQ(ProfileLookup(updated, c.section, c.key), Trimmed(c.value));
    }
}

TEST(ProfileEntryWritable, RefusesEntriesThatWouldNotReadBack) {
    struct Case {
        const char* what;
        // These are std::string and not const char* so that a zero byte survives: cut at the zero,
        // "a\0b" would be plain "a" and count as writable.
        std::string section;
        std::string key;
        std::string value;
        bool writable;
    };
    // A refused entry would be read as something else: a line break starts a new line, "A=B" with
    // value 1 reads as key A, ";Key" is a comment and "[Key]" a header. Blanks around a name do no
    // harm, since they are trimmed.
    const Case cases[] = {
        {"plain", "General", "LogfileLevel", "3", true},
        {"blanks around", " General ", " Key ", " v ", true},
        {"empty value", "General", "Key", "", true},
        {"line feed in the value", "General", "Key", "3\nEvil=1", false},
        {"carriage return in the value", "General", "Key", "3\r", false},
        {"zero byte in the value", "General", "Key", "a\0b"s, false},
        {"line break in the key", "General", "K\ney", "1", false},
        {"line break in the section", "Gen\neral", "Key", "1", false},
        {"equals sign in the key", "General", "A=B", "1", false},
        {"empty key", "General", "  ", "1", false},
        {"key like a comment", "General", ";Key", "1", false},
        {"key like a header", "General", "[Key]", "1", false},
        {"bracket in the section", "Gen]eral", "Key", "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ProfileEntryWritable(c.section, c.key, c.value), c.writable);
    }
}

// Texts made of the bytes that matter to the layout, and some that do not: whatever they
// hold, an update is found again by a lookup and changes the text in one place only.
TEST(ProfileUpdate, AnyTextReadsBackWhatWasWritten) {
    // Fifteen bytes, mostly those the layout reacts to, so that short random texts often form
    // headers, comments and entries. The s suffix keeps the zero byte and what follows it.
    const std::string alphabet = "[]=;\r\n \tGAgaX\0\xff"s;
    // A fixed seed, and the standard fixes this generator's sequence, so a failing round comes
    // back on every run.
    std::mt19937 random(20260105);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 60);
        for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
        SCOPED_TRACE(::testing::PrintToString(text));
        const std::string updated = ProfileUpdate(text, "G", "A", "v");
        // Asked for in lower case to cover letter case as well. A failure ends the test here
        // instead of repeating for thousands of rounds.
        ASSERT_EQ(ProfileLookup(updated, "g", "a"), "v");
        // Apart from one place, inside one line of the text, the bytes are the old ones.
        std::size_t prefix = 0;
        while (prefix < text.size() && prefix < updated.size() && text[prefix] == updated[prefix])
            ++prefix;
        std::size_t suffix = 0;
        // The suffix may not reach back into the prefix, or repeated bytes would be counted twice.
        // Setting A to v in "[G]\nA=1\nB=2\n" gives prefix 6 and suffix 5, which leaves "1" as the
        // replaced part of the 12 bytes.
        while (suffix < text.size() - prefix && suffix < updated.size() - prefix &&
               text[text.size() - 1 - suffix] == updated[updated.size() - 1 - suffix])
            ++suffix;
        // The part of the old text that was replaced holds no line feed, so the change stays
        // within one line. For a pure insertion this part is empty.
        EXPECT_EQ(text.substr(prefix, text.size() - prefix - suffix).find('\n'), std::string::npos);
    }
}

TEST(ProfileLookup, LargeTextsWithoutStructure) {
    struct Case {
        const char* what;
        std::string text;
    };
    // Ten megabytes each of a single line, of empty lines, of one line full of equals signs and of
    // zero bytes. The third has its section but no usable entry, since the key before the first
    // equals sign is empty.
    const Case cases[] = {
        {"no line end", std::string(10 << 20, 'x')},
        {"only line ends", std::string(10 << 20, '\n')},
        {"one long section", "[G]\n" + std::string(10 << 20, '=')},
        {"zero bytes", std::string(10 << 20, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ProfileLookup(c.text, "G", "A"), std::nullopt);
        const std::string updated = ProfileUpdate(c.text, "G", "A", "1");
        // With no entry to replace, the update may only append, so the old text must remain the
        // beginning of the new one.
        EXPECT_EQ(updated.compare(0, c.text.size(), c.text), 0);
        EXPECT_EQ(ProfileLookup(updated, "G", "A"), "1");
    }
}

}  // namespace
}  // namespace ravonel
