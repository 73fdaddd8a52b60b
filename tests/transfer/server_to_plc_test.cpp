// The server-to-PLC transfer: selection of entries, the initial pass with its checks, the
// acknowledgement comparison, the element-wise copy and the two error rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "TransferFixture.h"
#include "outside/Checked.h"

namespace ravonel::test {
namespace {

// Runs the transfer of records from the server to the PLC against fakes and checks it from
// outside: by the journal of accesses, the logs, the reports and the contents of the PLC. A call
// first makes an initial pass, which reads and checks the records and fetches the PLC's buffer,
// then compares the PLC's acknowledgement with the record's counter, copies element by element
// into the buffer and writes it. Failing reads and checks in these passes are transfer errors,
// which set display state 5 and stop the call; later failures are only reported and leave state 1.
// A failed write leaves the entry pending for SendPending.
const std::string kSource = kCaller + ".DatenQVRtoPLC";
const std::string kReadText = "DataQVRtoPLC read Data " + kItemFromPlc + " 39";
// The two blanks in a row belong to the expected text. It is compared as a whole, so closing the
// gap would fail the tests. A failed dimension check appends " wrong dimension" to it.
const std::string kToPlcText = "DataQVRtoPLC  Data " + kItemToPlc + " 39";

using ServerToPlc = TransferTest;

// Pins the complete order of one successful call. The PLC's buffer has to be read before the
// write, because the record is copied into that buffer and the buffer is what gets written.
TEST_F(ServerToPlc, InitialPassThenWriteWithTracesAndLines) {
    k.AllesSenden = kTrue;
    // The acknowledgement already matches the counter, so without AllesSenden the entry would be
    // skipped. The write expected below therefore proves that AllesSenden overrides the
    // comparison, although trace E still shows the result True.
    plc()[kAuftragToPlc] = Variant::I4(7);  // equals the record's counter 0 * 65536 + 7
    Send();

    EXPECT_EQ(Accesses(), (std::vector<std::string>{
                              "server ReadItem \"" + kItemFromPlc + "\" 3",
                              "plc ReadVariable \"" + kDatenFromPlc + "\"",
                              "plc ReadVariable \"" + kDatenToPlc + "\"",
                              "server ReadItem \"" + kItemToPlc + "\" 3",
                              "plc ReadVariable \"" + kAuftragToPlc + "\"",
                              "plc WriteVariable \"" + kDatenToPlc + "\"",
                          }));
    EXPECT_EQ(plc()[kDatenToPlc], Record(VarType::I2, 39, {0, 7, 11, 12}));
    EXPECT_EQ(e[1].WertItemToPlc, items()[kItemToPlc]);
    EXPECT_EQ(e[1].WertItemFromPlc, items()[kItemFromPlc]);
    EXPECT_EQ(Logged("T"), (std::vector<std::string>{
                               "DatenQVRtoPLC A:1",
                               "DatenQVRtoPLC B:1",
                               "DatenQVRtoPLC C:All#" + kItemToPlc,
                               "DatenQVRtoPLC D:1",
                               "DatenQVRtoPLC E:True#1:" + kAuftragToPlc + "#2:7",
                           }));
    // The log drops the leading time of day of a line; the stored line keeps it.
    EXPECT_EQ(Logged("K"),
              (std::vector<std::string>{"DataQVRtoPLC Init Data", "DataQVRtoPLC read All"}));
    // Each line replaces the one before it in KommRohText, so only the second of the two logged
    // lines is left at the end.
    EXPECT_EQ(k.KommRohText, "08:00:00 DataQVRtoPLC read All");
    EXPECT_EQ(k.Anzeige, 1);
    EXPECT_EQ(signalled, kFalse);
    EXPECT_TRUE(Reported().empty());
    EXPECT_EQ(k.FehlerNummer, 0);
}

TEST_F(ServerToPlc, NoEntriesOnlyTracesTheCount) {
    k.AnzahlEintraege = 0;
    k.AllesSenden = kTrue;
    Send();
    EXPECT_TRUE(Accesses().empty());
    EXPECT_EQ(Logged("T"), std::vector<std::string>{"DatenQVRtoPLC A:0"});
    EXPECT_TRUE(Logged("K").empty());
}

TEST_F(ServerToPlc, DisplayStateOtherThanOneOnlyTraces) {
    // Every state here differs from 1, the only one in which the transfer runs. The call must stop
    // after trace B, without an access and without changing the state it found.
    for (std::int16_t anzeige : {0, 2, 3, 4, 5}) {
        SCOPED_TRACE(anzeige);
        // The traces are compared as an exact list, so the lines of the previous state have to be
        // gone before the next call.
        w.system.files.clear();
        w.journal.clear();
        k.Anzeige = anzeige;
        k.AllesSenden = kTrue;
        Send();
        EXPECT_TRUE(Accesses().empty());
        EXPECT_EQ(Logged("T"),
                  (std::vector<std::string>{"DatenQVRtoPLC A:1",
                                            "DatenQVRtoPLC B:" + std::to_string(anzeige)}));
        EXPECT_TRUE(k.KommRohText.empty());
        EXPECT_TRUE(k.FehlerRohText.empty());
        EXPECT_EQ(k.Anzeige, anzeige);
        // A display state of 5 from before is no transfer error of this call.
        EXPECT_EQ(signalled, kFalse);
    }
}

// The name must match completely apart from upper and lower case. "All " with its trailing blank
// selects nothing, which shows that names are not trimmed, and the item of the opposite direction
// does not select the entry either.
TEST_F(ServerToPlc, ItemNameSelectsAllOrTheEntryIgnoringCase) {
    std::string upper = kItemToPlc, lower = kItemToPlc;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const struct {
        std::string name;
        bool selected;
    } cases[] = {
        {"All", true},      {"all", true},           {"ALL", true}, {"aLl", true},
        {kItemToPlc, true}, {upper, true},           {lower, true}, {kItemFromPlc, false},
        {"All ", false},    {"M1_Ravonel_2", false}, {"", false},
    };
    // The test never updates the acknowledgement, so 3 against 7 stays unequal in every round and
    // each selected name leads to exactly one write.
    plc()[kAuftragToPlc] = Variant::I4(3);  // differs from the record's counter 7
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w.journal.clear();
        Send(c.name);
        if (c.selected) {
            EXPECT_EQ(Writes(kDatenToPlc), 1);
            EXPECT_EQ(k.KommRohText, "08:00:00 DataQVRtoPLC read " + c.name);
        } else {
            EXPECT_TRUE(Accesses().empty());
        }
    }
}

// The type of the acknowledgement decides what it is compared with. An I2 is held against element
// 0 alone: 7 against {8, 7} differs, although element 1 is 7. Other numbers, numeric text and an
// empty value are held against element 0 * 65536 + element 1: 65543 equals {1, 7} because 65536 +
// 7 = 65543. An empty value counts as 0. The largest pair gives 32767 * 65536 + 32767 =
// 2147450879, so the sum needs more than 16 bits.
TEST_F(ServerToPlc, AcknowledgementAgainstTheRecordsCounter) {
    const struct {
        const char* name;
        Variant ack;
        double e0, e1;
        std::int16_t allesSenden;
        bool written;
    } cases[] = {
        {"i2 7 against 7, 0", Variant::I2(7), 7, 0, kFalse, false},
        {"i2 7 against 8, 7", Variant::I2(7), 8, 7, kFalse, true},
        {"i4 1*65536+7 against 1, 7", Variant::I4(65543), 1, 7, kFalse, false},
        {"i4 7 against 7, 0", Variant::I4(7), 7, 0, kFalse, true},
        {"i4 7 against 0, 7", Variant::I4(7), 0, 7, kFalse, false},
        {"r8 65543 against 1, 7", Variant::R8(65543), 1, 7, kFalse, false},
        {"text 65543 against 1, 7", Variant::Str("65543"), 1, 7, kFalse, false},
        {"empty against 0, 0", Variant(), 0, 0, kFalse, false},
        {"empty against 0, 5", Variant(), 0, 5, kFalse, true},
        {"high part beyond 16 bits", Variant::R8(32767.0 * 65536 + 32767), 32767, 32767, kFalse,
         false},
        {"equal but everything to send", Variant::I2(7), 7, 0, kTrue, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w.journal.clear();
        k.AllesSenden = c.allesSenden;
        items()[kItemToPlc] = Record(VarType::I2, 39, {c.e0, c.e1});
        plc()[kAuftragToPlc] = c.ack;
        // A marker that no transfer produces. If it is still there after the call, the entry was
        // skipped without setting a line.
        const std::string lineBefore = k.KommRohText = "before";
        Send();
        EXPECT_EQ(Writes(kDatenToPlc), c.written ? 1 : 0);
        // A skipped entry sets no communication line.
        EXPECT_EQ(k.KommRohText == lineBefore, !c.written);
        EXPECT_TRUE(Reported().empty());
    }
}

// When the comparison itself fails it answers "equal", so a record whose counter cannot be
// determined is not sent on the strength of the comparison. Which elements have to exist depends
// on the acknowledgement: an I2 needs element 0, an I4 needs elements 0 and 1.
TEST(AuftragszaehlerGleich, ComparisonFailuresAreReportedAndAnswerTrue) {
    const struct {
        const char* name;
        Variant ack;
        Variant record;
    } cases[] = {
        {"record empty", Variant::I4(1), Variant()},
        {"record a number", Variant::I4(1), Variant::I4(1)},
        {"record without element 1", Variant::I4(1), Record(VarType::I2, 0, {1})},
        {"record without element 0 (i2)", Variant::I2(1), Variant::Array(VarType::I2, 1, 5)},
        {"acknowledgement an array", Record(VarType::I2, 3), Record(VarType::I2, 3)},
        {"acknowledgement not a number", Variant::Str("x"), Record(VarType::I2, 3)},
        {"element not a number", Variant::I4(1),
         [] {
             // The array holds variants, so element 0 can be a text. With an I4 acknowledgement
             // both elements enter the sum, and "x" cannot be turned into a number.
             Variant a = Variant::Array(VarType::Var, 0, 1);
             a.set(0, Variant::Str("x"));
             return a;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new World for each case keeps the reports apart, so that exactly one can be demanded.
        World w;
        EXPECT_EQ(AuftragszählerGleich(c.ack, c.record, "Ravonel.X"), kTrue);
        ASSERT_EQ(w.components.reports.size(), 1u);
        const std::string& text = w.components.reports[0].text;
        // The source is the part after the last "###" of the report. The function appends its own
        // name to the source it was given, here "Ravonel.X".
        EXPECT_EQ(text.substr(text.rfind("###") + 3), "Ravonel.X.AuftragszählerGleich");
    }
}

// Only the upper bound counts. 5..39 passes with a dimension of 39 although it starts late, while
// 0..38 fails by one. A value that is not an array fails even if it is the number 39 itself.
TEST(CheckVar, ArraysReachingTheDimension) {
    const struct {
        const char* name;
        Variant value;
        bool ok;
    } cases[] = {
        {"0..39", Variant::Array(VarType::I2, 0, 39), true},
        {"0..38", Variant::Array(VarType::I2, 0, 38), false},
        {"5..39", Variant::Array(VarType::R8, 5, 39), true},
        {"0..1000", Variant::Array(VarType::Var, 0, 1000), true},
        {"empty", Variant(), false},
        {"number", Variant::I2(39), false},
        {"text", Variant::Str("0..39"), false},
        {"no elements", Variant::Array(VarType::I2, 0, -1), false},
    };
    World w;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int16_t dim = 39;
        EXPECT_EQ(CheckVar(c.value, dim, "Ravonel.X"), c.ok ? kTrue : kFalse);
    }
    // All cases share one World, so this covers them together: a value that does not pass is
    // answered with kFalse and never reported.
    EXPECT_TRUE(w.components.reports.empty());
}

// The record runs to 42 and the buffer to 39, so elements 40, 41 and 42 have no place and give
// three subscript reports. Unlike a conversion failure, this does not hold back the write:
// elements 0 to 39 still reach the PLC.
TEST_F(ServerToPlc, RecordLongerThanBufferReportsEachExtraElementAndWrites) {
    items()[kItemToPlc] = Record(VarType::I2, 42, {0, 7}, 4);
    Send();
    EXPECT_EQ(Writes(kDatenToPlc), 1);
    EXPECT_EQ(plc()[kDatenToPlc], Record(VarType::I2, 39, {0, 7}, 4));
    EXPECT_EQ(Reported(), std::vector<std::string>(3, kSource + " " + kToPlcText));
    for (const auto& r : w.components.reports) EXPECT_EQ(r.number, err::kSubscript);
}

// The copy ends with the record at 39. Elements 40 to 45 keep the value 9 that was read from the
// PLC, and they are written back unchanged as part of the whole buffer.
TEST_F(ServerToPlc, BufferLongerThanRecordKeepsItsTail) {
    k.AllesSenden = kTrue;
    plc()[kDatenToPlc] = Record(VarType::I2, 45, {}, 9);
    Send();
    EXPECT_EQ(
        plc()[kDatenToPlc],
        Record(VarType::I2, 45, {0, 7, 11, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, 0,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
               9));
    EXPECT_TRUE(Reported().empty());
}

TEST_F(ServerToPlc, ElementsConvertToTheBuffersType) {
    Variant record = Variant::Array(VarType::Var, 0, 39);
    for (int i = 0; i <= 39; ++i) record.set(i, Variant::I2(0));
    record.set(1, Variant::R8(2.5));    // rounds half to even: 2
    record.set(2, Variant::I4(30000));  // fits 16 bits
    record.set(3, Variant::Str("12"));  // a number as text
    items()[kItemToPlc] = record;
    // The buffer starts full of nines, so each 0 in the expected result shows that the element
    // really was copied.
    plc()[kDatenToPlc] = Record(VarType::I2, 39, {}, 9);
    k.AllesSenden = kTrue;
    Send();
    EXPECT_EQ(plc()[kDatenToPlc], Record(VarType::I2, 39, {0, 2, 30000, 12}));
    EXPECT_TRUE(Reported().empty());
}

// A record with an element that does not convert into the PLC's buffer is reported element
// by element and not written at all: the PLC and the buffer keep the whole previous
// record, and the record is not tried again until a newer one replaces it.
TEST(ServerToPlcTorn, RecordWithAnElementThatDoesNotConvertIsNotWritten) {
    // The PLC's buffer is I2, with a range of -32768 to 32767, so 70000, 70007, 40000, -40000 and
    // 1e300 overflow. The copy does not stop at the first failure: the last case expects one
    // report for each of its two elements.
    const struct {
        const char* name;
        Variant record;
        std::vector<double> numbers;  // of the reports
    } cases[] = {
        {"an i4 element of 70000", Record(VarType::I4, 39, {0, 6, 61, 70000}), {err::kOverflow}},
        {"a counter that does not fit", Record(VarType::I4, 39, {0, 70007, 71}), {err::kOverflow}},
        {"an r8 counter of 1e300", Record(VarType::R8, 39, {1e300, 7, 71}), {err::kOverflow}},
        {"an element that is no number",
         [] {
             Variant a = Record(VarType::Var, 39, {0, 6});
             a.set(5, Variant::Str("twelve"));
             return a;
         }(),
         {err::kTypeMismatch}},
        {"two elements that do not fit",
         Record(VarType::I4, 39, {0, 6, 40000, -40000}),
         {err::kOverflow, err::kOverflow}},
    };
    // The same result is required whether the entry is selected by its item name or by "All" with
    // AllesSenden set, so forcing a send does not get a torn record through.
    for (bool viaNotify : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (viaNotify ? ", notified" : ", all entries"));
            Rig t;
            // Chosen so that a partial copy would show. With the record {0, 6, 61, 70000},
            // elements 1 and 2 convert before element 3 fails, and a buffer changed in place would
            // then hold 6 and 61 instead of 5 and 51.
            const Variant previous = Record(VarType::I2, 39, {0, 5, 51, 52, 53}, 5);
            t.plc()[kDatenToPlc] = previous;
            // The entry's buffer and the PLC start with the same record, and both must still hold
            // it afterwards. A changed buffer would carry the torn elements into a later write.
            t.e[1].WertToPlc = previous;
            t.items()[kItemToPlc] = c.record;
            t.k.AllesSenden = Flag(!viaNotify);
            t.Send(viaNotify ? kItemToPlc : "All");
            EXPECT_EQ(t.Writes(kDatenToPlc), 0);
            EXPECT_EQ(t.plc()[kDatenToPlc], previous);
            EXPECT_EQ(t.e[1].WertToPlc, previous);
            ASSERT_EQ(t.w.components.reports.size(), c.numbers.size());
            for (std::size_t n = 0; n < c.numbers.size(); ++n) {
                EXPECT_EQ(t.w.components.reports[n].number, c.numbers[n]);
                EXPECT_EQ(t.Reported()[n], kSource + " " + kToPlcText);
            }
            EXPECT_EQ(t.k.Anzeige, 1);
            EXPECT_TRUE(t.k.FehlerRohText.empty());

            // Not tried again at the next data step ...
            t.w.journal.clear();
            t.k.AllesSenden = kFalse;
            t.SendPending();
            EXPECT_TRUE(t.Accesses().empty());
            // ... and a newer record replaces it whole.
            t.items()[kItemToPlc] = Record(VarType::I2, 39, {0, 8, 81});
            t.Send(kItemToPlc);
            // Equality covers the whole array: 81 replaces 51, and the zeros of the new record
            // replace the old 52, 53 and fives, so nothing of the earlier record remains.
            EXPECT_EQ(t.plc()[kDatenToPlc], t.items()[kItemToPlc]);
        }
    }
}

// The first record is pending after its failed write. The retry reads the newer record, whose
// 70000 does not fit, and this clears the pending mark. Otherwise every later run would report the
// same record again.
TEST_F(ServerToPlc, TornRecordEndsAPendingWrite) {
    w.faults.fail("plc.write:" + kDatenToPlc);
    Send();
    ASSERT_EQ(e[1].Ausstehend, kTrue);
    items()[kItemToPlc] = Record(VarType::I4, 39, {0, 8, 70000});
    SendPending();
    EXPECT_EQ(e[1].Ausstehend, kFalse);
    EXPECT_EQ(Writes(kDatenToPlc), 1);  // only the failed one
    EXPECT_EQ(plc()[kDatenToPlc], Record(VarType::I2, 39));
}

// Each case breaks one step, and they are listed in the order in which a call reaches those steps.
// lastAccess shows that the call goes no further than the broken step. transferPass marks failures
// that come after the initial pass, where traces C and D have already been written.
TEST_F(ServerToPlc, FailingReadsAndChecksAreTransferErrors) {
    const std::string datavsText = "DataQVRtoPLC " + kDatenFromPlc + " 39 wrong dimension";
    const std::string datazsText = "DataQVRtoPLC " + kDatenToPlc + " 39 wrong dimension";
    const struct {
        const char* name;
        std::function<void(Rig&)> arrange;
        std::string text;
        std::string lastAccess;
        bool transferPass = false;
    } cases[] = {
        {"read of the server's record from the PLC",
         [](Rig& t) { t.w.faults.fail("server.read:" + kItemFromPlc); }, kReadText,
         "server ReadItem \"" + kItemFromPlc + "\" 3"},
        {"no data access object", [](Rig& t) { t.access.reset(); }, kReadText, ""},
        {"server's record from the PLC too short",
         [](Rig& t) { t.items()[kItemFromPlc] = Record(VarType::I2, 38); },
         kReadText + " wrong dimension", "server ReadItem \"" + kItemFromPlc + "\" 3"},
        {"server's record from the PLC empty", [](Rig& t) { t.items().erase(kItemFromPlc); },
         kReadText + " wrong dimension", "server ReadItem \"" + kItemFromPlc + "\" 3"},
        {"server's record from the PLC a number",
         [](Rig& t) { t.items()[kItemFromPlc] = Variant::I4(39); }, kReadText + " wrong dimension",
         "server ReadItem \"" + kItemFromPlc + "\" 3"},
        {"PLC access cannot be created",
         [](Rig& t) {
             // An access that is already bound would be used as it is. It has to be dropped first,
             // so that the call tries to create one and meets the failure.
             BindOutside(BoundOutside());  // drops the PLC access
             t.w.faults.fail("create.plc");
         },
         kReadText, "plc create"},
        {"read of the PLC's record", [](Rig& t) { t.w.faults.fail("plc.read:" + kDatenFromPlc); },
         kReadText, "plc ReadVariable \"" + kDatenFromPlc + "\""},
        {"PLC's record too short", [](Rig& t) { t.plc()[kDatenFromPlc] = Record(VarType::I2, 38); },
         datavsText, "plc ReadVariable \"" + kDatenFromPlc + "\""},
        {"read of the PLC buffer", [](Rig& t) { t.w.faults.fail("plc.read:" + kDatenToPlc); },
         kReadText, "plc ReadVariable \"" + kDatenToPlc + "\""},
        {"PLC buffer too short", [](Rig& t) { t.plc()[kDatenToPlc] = Record(VarType::I2, 38); },
         datazsText, "plc ReadVariable \"" + kDatenToPlc + "\""},
        {"PLC buffer not an array", [](Rig& t) { t.plc()[kDatenToPlc] = Variant::Str("x"); },
         datazsText, "plc ReadVariable \"" + kDatenToPlc + "\""},
        {"read of the record for the PLC",
         [](Rig& t) { t.w.faults.fail("server.read:" + kItemToPlc); }, kToPlcText,
         "server ReadItem \"" + kItemToPlc + "\" 3", true},
        {"record for the PLC too short",
         [](Rig& t) {
             t.items()[kItemToPlc] = Record(VarType::I2, 38, {0, 1});
         },
         kToPlcText + " wrong dimension", "server ReadItem \"" + kItemToPlc + "\" 3", true},
        {"record for the PLC empty", [](Rig& t) { t.items().erase(kItemToPlc); },
         kToPlcText + " wrong dimension", "server ReadItem \"" + kItemToPlc + "\" 3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        // With everything to be sent, an equal counter cannot be the reason for a missing write.
        // Only the transfer error can.
        t.k.AllesSenden = kTrue;
        c.arrange(t);
        t.Send();
        t.ExpectTransferError(c.text);
        EXPECT_TRUE(t.Reported().empty());
        EXPECT_EQ(t.Writes(kDatenToPlc), 0);
        const auto accesses = t.Accesses();
        EXPECT_EQ(accesses.empty() ? "" : accesses.back(), c.lastAccess);
        // After the failure nothing is read or written; the traces of the transfer pass
        // show the display state 5 from then on.
        const std::vector<std::string> traces =
            c.transferPass
                ? std::vector<std::string>{"DatenQVRtoPLC A:1", "DatenQVRtoPLC B:1",
                                           "DatenQVRtoPLC C:All#" + kItemToPlc, "DatenQVRtoPLC D:1"}
                : std::vector<std::string>{"DatenQVRtoPLC A:1", "DatenQVRtoPLC B:5"};
        EXPECT_EQ(t.Logged("T"), traces);
    }
}

// These steps come after the checks, so their failures are reported instead of becoming transfer
// errors: the state stays 1 and no error line is set. An acknowledgement that cannot be read
// counts as 0, so counter 7 is written while counter 0 is taken as acknowledged and skipped.
TEST(ServerToPlcGeneralRule, FailuresAfterTheChecksAreReportedWithTheMessageText) {
    const struct {
        const char* name;
        std::function<void(Rig&)> arrange;
        double number;
        bool written;
    } cases[] = {
        // An acknowledgement that cannot be read counts as 0.
        {"acknowledgement read, counter 7",
         [](Rig& t) { t.w.faults.fail("plc.read:" + kAuftragToPlc); }, kFakeError, true},
        {"acknowledgement read, counter 0",
         [](Rig& t) {
             t.items()[kItemToPlc] = Record(VarType::I2, 39, {0, 0, 11});
             t.w.faults.fail("plc.read:" + kAuftragToPlc);
         },
         kFakeError, false},
        {"write of the record", [](Rig& t) { t.w.faults.fail("plc.write:" + kDatenToPlc); },
         kFakeError, true},
        // The copy index is 16 bits wide.
        {"record beyond the copy index",
         [](Rig& t) {
             t.items()[kItemToPlc] = Record(VarType::I2, 32768, {0, 1});
         },
         err::kOverflow, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        c.arrange(t);
        t.Send();
        EXPECT_EQ(t.Reported(), std::vector<std::string>{kSource + " " + kToPlcText});
        ASSERT_EQ(t.w.components.reports.size(), 1u);
        EXPECT_EQ(t.w.components.reports[0].number, c.number);
        // The journal also holds attempts that fail, so the case with the failing write expects
        // the write as its last access too.
        EXPECT_EQ(t.Accesses().back() == "plc WriteVariable \"" + kDatenToPlc + "\"", c.written);
        EXPECT_EQ(t.k.Anzeige, 1);
        EXPECT_EQ(t.k.Schritt, 30);
        EXPECT_TRUE(t.k.FehlerRohText.empty());
    }
}

// The counterpart to the overflow at 32768. An upper bound of 32767 is the highest value of a
// 16-bit index, and the copy must reach that element without running over when it finishes.
TEST_F(ServerToPlc, RecordUpToTheCopyIndexLimitIsCopied) {
    k.AllesSenden = kTrue;
    // The fill value 3 differs from the zeros in the PLC's buffer, so an element left out anywhere
    // up to the last one would show.
    items()[kItemToPlc] = Record(VarType::I2, 32767, {0, 1}, 3);
    plc()[kDatenToPlc] = Record(VarType::I2, 32767);
    Send();
    EXPECT_EQ(plc()[kDatenToPlc], items()[kItemToPlc]);
    EXPECT_TRUE(Reported().empty());
}

// The initial pass goes through the entries before any transfer trace is written. The error in
// entry 1 must keep entry 2 from being read, so its buffer stays empty, and both entries then
// trace state 5.
TEST_F(ServerToPlc, TransferErrorOfTheFirstEntryLeavesLaterEntriesUntouched) {
    k.AnzahlEintraege = 2;
    FillEntry(e[2], kM2);
    k.AllesSenden = kTrue;
    w.faults.fail("plc.read:" + kDatenFromPlc);
    Send();
    ExpectTransferError(kReadText);
    for (const auto& line : Accesses()) EXPECT_EQ(line.find("M2"), std::string::npos) << line;
    EXPECT_TRUE(e[2].WertToPlc.empty());
    EXPECT_EQ(Logged("T"), (std::vector<std::string>{"DatenQVRtoPLC A:2", "DatenQVRtoPLC B:5",
                                                     "DatenQVRtoPLC B:5"}));
}

// The record of a later entry is read and checked under the transfer-error rule as well,
// after the earlier entry has gone back to the general rule; an old record left in the
// entry from an earlier call must not reach the PLC.
TEST(ServerToPlcLaterEntry, FailingReadOrCheckIsATransferError) {
    const std::string item2 = kM2.ItemToPlc;
    const std::string daten2 = kM2.VarDatenToPlc;
    const std::string text2 = "DataQVRtoPLC  Data " + item2 + " 39";
    const struct {
        const char* name;
        std::function<void(Rig&)> arrange;
        std::string text;
    } cases[] = {
        {"read fails", [&](Rig& t) { t.w.faults.fail("server.read:" + item2); }, text2},
        {"too short", [&](Rig& t) { t.items()[item2] = Record(VarType::I2, 38); },
         text2 + " wrong dimension"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        t.k.AnzahlEintraege = 2;
        FillEntry(t.e[2], kM2);
        t.items()[kM2.ItemFromPlc] = Record(VarType::I2, 39);
        t.items()[item2] = Record(VarType::I2, 39, {0, 9});
        t.plc()[kM2.VarDatenFromPlc] = Record(VarType::I2, 39);
        t.plc()[daten2] = Record(VarType::I2, 39);
        t.plc()[kM2.VarAuftragToPlc] = Variant::I4(0);
        // The stale record would pass the dimension check, and with AllesSenden set it would be
        // written. The failure has to stop the entry before this value is used.
        t.e[2].WertItemToPlc = Record(VarType::I2, 39, {0, 5});  // an earlier call's record
        t.k.AllesSenden = kTrue;
        c.arrange(t);
        t.Send();
        // The error belongs to the second entry alone. The first was already written when it
        // occurred, and that write stands.
        EXPECT_EQ(t.Writes(kDatenToPlc), 1);
        EXPECT_EQ(t.Writes(daten2), 0);
        t.ExpectTransferError(c.text);
        EXPECT_TRUE(t.Reported().empty());
    }
}

// A record whose write to the PLC failed stays pending for its entry; each later run of
// the pending transfers tries it again, as a notification of its item would, until it is
// written, the PLC acknowledges its counter or a newer record has been written.
TEST(ServerToPlcPending, FailedWriteIsTriedAgainUntilItEnds) {
    const struct {
        const char* name;
        int failures;                       // writes that fail from the first one on
        std::function<void(Rig&)> between;  // what changes before the retries
        // Attempts are counted whether they succeed or not. With three failures the first Send
        // uses up one, retries 1 and 2 fail and retry 3 succeeds, which gives {1, 1, 1}. An
        // acknowledged counter gives {0}: the retry finds 7 equal to 0 * 65536 + 7, writes nothing
        // and ends the pending state.
        std::vector<int> writes;            // writes per retry until nothing is pending
        Variant plcHolds;                   // the PLC's record at the end
    } cases[] = {
        {"next write succeeds", 1, [](Rig&) {}, {1}, Record(VarType::I2, 39, {0, 7, 11, 12})},
        {"writes fail three times",
         3,
         [](Rig&) {},
         {1, 1, 1},
         Record(VarType::I2, 39, {0, 7, 11, 12})},
        {"the PLC acknowledges the counter",
         1,
         [](Rig& t) { t.plc()[kAuftragToPlc] = Variant::I4(7); },
         {0},
         Record(VarType::I2, 39)},
        {"a newer record replaces it",
         1,
         [](Rig& t) {
             t.items()[kItemToPlc] = Record(VarType::I2, 39, {0, 8, 21});
         },
         {1},
         Record(VarType::I2, 39, {0, 8, 21})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        t.w.faults.fail("plc.write:" + kDatenToPlc, 1, c.failures);
        t.Send(kItemToPlc);
        EXPECT_EQ(t.e[1].Ausstehend, kTrue);
        EXPECT_EQ(t.Reported(), std::vector<std::string>{kSource + " " + kToPlcText});
        c.between(t);
        for (std::size_t n = 0; n < c.writes.size(); ++n) {
            SCOPED_TRACE("retry " + std::to_string(n + 1));
            t.w.journal.clear();
            t.SendPending();
            // A retry reads the record and the acknowledgement as a notification does.
            EXPECT_EQ(t.Accesses().front(), "server ReadItem \"" + kItemToPlc + "\" 3");
            EXPECT_EQ(t.Writes(kDatenToPlc), c.writes[n]);
        }
        EXPECT_EQ(t.e[1].Ausstehend, kFalse);
        EXPECT_EQ(t.plc()[kDatenToPlc], c.plcHolds);
        // Once nothing is pending, a retry makes no access at all.
        t.w.journal.clear();
        t.SendPending();
        EXPECT_TRUE(t.Accesses().empty());
        // Each failed write is reported, and nothing else.
        EXPECT_EQ(t.Reported(), std::vector<std::string>(c.failures, kSource + " " + kToPlcText));
        EXPECT_EQ(t.k.Anzeige, 1);
        EXPECT_EQ(t.k.Schritt, 30);
    }
}

// A failed read says nothing about whether the record still has to be sent, so the pending mark
// survives the transfer error. Only a finished write clears it here.
TEST_F(ServerToPlc, TransferErrorOfAPendingRetryIsSignalled) {
    w.faults.fail("plc.write:" + kDatenToPlc);
    Send(kItemToPlc);
    ASSERT_EQ(e[1].Ausstehend, kTrue);
    w.faults.fail("server.read:" + kItemToPlc);
    SendPending();
    ExpectTransferError(kToPlcText);
    // Still pending: the copy of all entries after the test wait writes it.
    EXPECT_EQ(e[1].Ausstehend, kTrue);
    // State 5 would block the next call at trace B, so the test puts the state back to 1 before
    // sending all entries.
    k.Anzeige = 1;
    k.AllesSenden = kTrue;
    Send();
    EXPECT_EQ(plc()[kDatenToPlc], items()[kItemToPlc]);
    EXPECT_EQ(e[1].Ausstehend, kFalse);
}

TEST_F(ServerToPlc, PendingRetryRunsOnlyForThePendingEntry) {
    const std::string daten2 = kM2.VarDatenToPlc;
    k.AnzahlEintraege = 2;
    FillEntry(e[2], kM2);
    items()[kM2.ItemToPlc] = Record(VarType::I2, 39, {0, 9});
    plc()[daten2] = Record(VarType::I2, 39);
    plc()[kM2.VarAuftragToPlc] = Variant::I4(0);
    // The second entry gets its buffer directly. The records that the initial pass would check for
    // it are not set up in this test, and an empty one would be a transfer error.
    e[2].WertToPlc = plc()[daten2];
    w.faults.fail("plc.write:" + daten2);
    Send();
    EXPECT_EQ(e[1].Ausstehend, kFalse);
    EXPECT_EQ(e[2].Ausstehend, kTrue);

    w.journal.clear();
    SendPending();
    EXPECT_EQ(Writes(kDatenToPlc), 0);
    EXPECT_EQ(Writes(daten2), 1);
    EXPECT_EQ(plc()[daten2], items()[kM2.ItemToPlc]);
    EXPECT_EQ(e[2].Ausstehend, kFalse);
    // The line names the item of the pending entry and not "All", because a retry runs as if that
    // single item had been notified.
    EXPECT_EQ(k.KommRohText, "08:00:00 DataQVRtoPLC read M2_Ravonel_3\\Data_ToPlc");
}

// The upper bound 32768 overflows the 16-bit copy index. As with a torn record, trying again could
// not succeed, so the failure clears the pending mark instead of keeping it.
TEST_F(ServerToPlc, RecordThatCannotBeCopiedEndsThePending) {
    w.faults.fail("plc.write:" + kDatenToPlc);
    Send();
    ASSERT_EQ(e[1].Ausstehend, kTrue);
    items()[kItemToPlc] = Record(VarType::I2, 32768, {0, 8});
    SendPending();
    EXPECT_EQ(e[1].Ausstehend, kFalse);
    EXPECT_EQ(Writes(kDatenToPlc), 1);  // only the failed one
}

TEST_F(ServerToPlc, EverySelectedEntryIsTransferred) {
    k.AnzahlEintraege = 2;
    FillEntry(e[2], kM2);
    items()[kM2.ItemFromPlc] = Record(VarType::I2, 39);
    // The second entry differs in type and length to show that the dimension of 39 is a minimum
    // and that each entry is copied into a buffer of its own type.
    items()[kM2.ItemToPlc] = Record(VarType::I4, 50, {0, 9});
    plc()[kM2.VarDatenFromPlc] = Record(VarType::I2, 39);
    plc()[kM2.VarDatenToPlc] = Record(VarType::I4, 50);
    k.AllesSenden = kTrue;
    Send();
    EXPECT_EQ(plc()[kDatenToPlc], items()[kItemToPlc]);
    EXPECT_EQ(plc()[kM2.VarDatenToPlc], items()[kM2.ItemToPlc]);

    // A notification names one entry only.
    w.journal.clear();
    k.AllesSenden = kFalse;
    // The lower-case name selects the second entry only. Its acknowledgement was never set and
    // counts as 0, which differs from counter 9, so the record is written again without
    // AllesSenden.
    Send("m2_ravonel_3\\data_toplc");
    EXPECT_EQ(Writes(kDatenToPlc), 0);
    EXPECT_EQ(Writes(kM2.VarDatenToPlc), 1);
    EXPECT_TRUE(Reported().empty());
}

}  // namespace
}  // namespace ravonel::test
