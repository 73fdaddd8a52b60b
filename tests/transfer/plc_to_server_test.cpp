// The PLC-to-server transfer: the order counter poll, the copy into the server's buffer,
// the write and the counter remembered only for a record that reached the server.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "TransferFixture.h"
#include "outside/Checked.h"

namespace ravonel::test {
namespace {

const std::string kSource = kCaller + ".DatenPLCtoQVR";
const std::string kWriteText = "DataPLCtoQVR write Data " + kItemFromPlc + " 39";
const std::string kCounterRead = "plc ReadVariable \"" + kAuftragFromPlc + "\"";
const std::string kRecordRead = "plc ReadVariable \"" + kDatenFromPlc + "\"";
const std::string kServerWrite = "server ValueWithTimeout \"" + kItemFromPlc + "\" 3";

using PlcToServer = TransferTest;

TEST_F(PlcToServer, UnchangedCounterReadsOnlyTheCounter) {
    const struct {
        const char* name;
        Variant counter;
        double last;
    } cases[] = {
        {"0 at start-up", Variant::I2(0), 0}, {"no counter yet", Variant(), 0},
        {"5 again", Variant::I2(5), 5},       {"5 as a 32-bit value", Variant::I4(5), 5},
        {"5 as text", Variant::Str("5"), 5},  {"beyond 16 bits", Variant::I4(100000), 100000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w.journal.clear();
        k.KommRohText.clear();
        plc()[kAuftragFromPlc] = c.counter;
        k.LetzterAuftragFromPlc[1] = c.last;
        Receive();
        EXPECT_EQ(Accesses(), std::vector<std::string>{kCounterRead});
        EXPECT_TRUE(k.KommRohText.empty());
        EXPECT_EQ(k.LetzterAuftragFromPlc[1], c.last);
    }
    EXPECT_TRUE(Reported().empty());
}

TEST_F(PlcToServer, EveryCounterChangeTransfersTheRecordOnce) {
    // The server's buffer keeps its own element type: the record is converted into it.
    e[1].WertItemFromPlc = Record(VarType::R8, 39);
    k.LetzterAuftragFromPlc[1] = 4;
    const struct {
        double counter;
        double first;
        bool transferred;
    } steps[] = {{5, 50, true}, {5, 51, false}, {4, 40, true}, {4, 41, false}, {-3, 30, true}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.counter);
        w.journal.clear();
        k.KommRohText.clear();
        plc()[kAuftragFromPlc] = Variant::I2(static_cast<std::int16_t>(s.counter));
        plc()[kDatenFromPlc] = Record(VarType::I2, 39, {s.first, 1, 2}, 7);
        Receive();
        EXPECT_EQ(k.LetzterAuftragFromPlc[1], s.counter);
        if (s.transferred) {
            EXPECT_EQ(Accesses(),
                      (std::vector<std::string>{kCounterRead, kRecordRead, kServerWrite}));
            EXPECT_EQ(k.KommRohText, "08:00:00 DataPLCtoQVR Data");
            EXPECT_EQ(items()[kItemFromPlc], Record(VarType::R8, 39, {s.first, 1, 2}, 7));
            EXPECT_EQ(e[1].WertFromPlc, plc()[kDatenFromPlc]);
        } else {
            EXPECT_EQ(Accesses(), std::vector<std::string>{kCounterRead});
            EXPECT_TRUE(k.KommRohText.empty());
        }
    }
    EXPECT_TRUE(Reported().empty());
    EXPECT_EQ(Logged("K"), std::vector<std::string>(3, "DataPLCtoQVR Data"));
}

TEST_F(PlcToServer, RecordOfAnotherLengthFillsTheBuffersRange) {
    const struct {
        const char* name;
        int upper;
        int missing;  // elements of the buffer the record lacks
    } cases[] = {{"longer", 45, 0}, {"shorter", 35, 4}, {"same", 39, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        t.e[1].WertItemFromPlc = Record(VarType::I2, 39, {}, 9);
        t.plc()[kAuftragFromPlc] = Variant::I2(1);
        t.plc()[kDatenFromPlc] = Record(VarType::I2, c.upper, {}, 3);
        t.Receive();
        Variant expected = Record(VarType::I2, 39, {}, 3);
        for (int i = 40 - c.missing; i <= 39; ++i) expected.set(i, Variant::I2(9));
        EXPECT_EQ(t.items()[kItemFromPlc], expected);
        EXPECT_EQ(t.Reported(),
                  std::vector<std::string>(c.missing, kSource + " DataPLCtoQVR Data"));
        EXPECT_EQ(t.k.LetzterAuftragFromPlc[1], 1);
    }
}

TEST_F(PlcToServer, FailedServerWriteIsATransferErrorAndIsRepeatedAfterTheTestWait) {
    plc()[kAuftragFromPlc] = Variant::I2(5);
    plc()[kDatenFromPlc] = Record(VarType::I2, 39, {5, 6});
    k.LetzterAuftragFromPlc[1] = 4;
    w.faults.fail("server.write:" + kItemFromPlc);
    Receive();
    ExpectTransferError(kWriteText);
    EXPECT_EQ(k.LetzterAuftragFromPlc[1], 4);
    EXPECT_TRUE(Reported().empty());
    EXPECT_EQ(items()[kItemFromPlc], Record(VarType::I2, 39));
    // The buffer holds the copied record all the same.
    EXPECT_EQ(e[1].WertItemFromPlc, plc()[kDatenFromPlc]);

    // Until the connection has been tested again nothing is read.
    w.journal.clear();
    Receive();
    EXPECT_TRUE(Accesses().empty());

    k.Anzeige = 1;
    Receive();
    EXPECT_EQ(items()[kItemFromPlc], plc()[kDatenFromPlc]);
    EXPECT_EQ(k.LetzterAuftragFromPlc[1], 5);
}

TEST_F(PlcToServer, FailedRecordReadWritesNothingAndIsTransferredNextTime) {
    e[1].WertFromPlc = Record(VarType::I2, 39, {4, 4});  // the record of the last transfer
    plc()[kAuftragFromPlc] = Variant::I2(5);
    plc()[kDatenFromPlc] = Record(VarType::I2, 39, {5, 5});
    k.LetzterAuftragFromPlc[1] = 4;
    w.faults.fail("plc.read:" + kDatenFromPlc);
    Receive();
    EXPECT_EQ(Reported(), std::vector<std::string>{kSource + " DataPLCtoQVR Data"});
    EXPECT_EQ(Writes(kItemFromPlc), 0);
    EXPECT_EQ(k.LetzterAuftragFromPlc[1], 4);
    EXPECT_EQ(k.Anzeige, 1);
    EXPECT_TRUE(k.FehlerRohText.empty());

    Receive();
    EXPECT_EQ(items()[kItemFromPlc], Record(VarType::I2, 39, {5, 5}));
    EXPECT_EQ(k.LetzterAuftragFromPlc[1], 5);
}

TEST(PlcToServerGeneralRule, ReportedFailures) {
    const struct {
        const char* name;
        std::function<void(Rig&)> arrange;
        std::vector<std::string> reported;
        bool written;
        double remembered;
    } cases[] = {
        // A counter that cannot be read or compared as a number announces nothing: no
        // record goes to the server and the counter remembered so far stays.
        {"counter read",
         [](Rig& t) { t.w.faults.fail("plc.read:" + kAuftragFromPlc); },
         {kSource + " "},
         false,
         3},
        {"counter an array",
         [](Rig& t) { t.plc()[kAuftragFromPlc] = Record(VarType::I2, 2); },
         {kSource + " "},
         false,
         3},
        {"counter a text that is no number",
         [](Rig& t) { t.plc()[kAuftragFromPlc] = Variant::Str("x"); },
         {kSource + " "},
         false,
         3},
        {"counter not a number",
         [](Rig& t) { t.plc()[kAuftragFromPlc] = Variant::R8(std::nan("")); },
         {kSource + " "},
         false,
         3},
        // The copy index is 16 bits wide.
        {"buffer beyond the copy index",
         [](Rig& t) { t.e[1].WertItemFromPlc = Record(VarType::I2, 32768); },
         {kSource + " DataPLCtoQVR Data"},
         false,
         3},
        {"no buffer",
         [](Rig& t) { t.e[1].WertItemFromPlc = Variant(); },
         {kSource + " DataPLCtoQVR Data"},
         false,
         3},
        {"PLC access cannot be created",
         [](Rig& t) {
             BindOutside(BoundOutside());  // drops the PLC access
             t.w.faults.failAlways("create.plc");
         },
         {kSource + " "},
         false,
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        t.k.LetzterAuftragFromPlc[1] = 3;
        t.plc()[kAuftragFromPlc] = Variant::I2(4);
        t.plc()[kDatenFromPlc] = Record(VarType::I2, 39, {1, 2});
        c.arrange(t);
        t.Receive();
        EXPECT_EQ(t.Reported(), c.reported);
        EXPECT_EQ(t.Writes(kItemFromPlc), c.written ? 1 : 0);
        EXPECT_EQ(t.k.LetzterAuftragFromPlc[1], c.remembered);
        EXPECT_EQ(t.k.Anzeige, 1);
    }
}

// The bad counter of one call leaves no trace: a record the server already has is not sent
// again, and a new one is sent once, when the counter can be read again.
TEST_F(PlcToServer, CounterThatCannotBeReadSendsNothingTwice) {
    const struct {
        const char* name;
        std::int16_t counter;
        int writesAfter;
    } cases[] = {{"record already on the server", 4, 0}, {"new record", 5, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        t.k.LetzterAuftragFromPlc[1] = 4;
        t.plc()[kAuftragFromPlc] = Variant::I2(c.counter);
        t.plc()[kDatenFromPlc] = Record(VarType::I2, 39, {5, 50});
        t.w.faults.fail("plc.read:" + kAuftragFromPlc);
        t.Receive();
        EXPECT_EQ(t.Accesses(), std::vector<std::string>{kCounterRead});
        EXPECT_TRUE(t.k.KommRohText.empty());
        EXPECT_EQ(t.k.LetzterAuftragFromPlc[1], 4);
        for (int n = 0; n < 2; ++n) t.Receive();
        EXPECT_EQ(t.Writes(kItemFromPlc), c.writesAfter);
        EXPECT_EQ(t.k.LetzterAuftragFromPlc[1], c.counter);
        EXPECT_EQ(t.Reported(), std::vector<std::string>{kSource + " "});
        EXPECT_EQ(t.k.Anzeige, 1);
    }
}

// A PLC record with an element that does not convert into the server's buffer is reported
// element by element and not written: the server and the buffer keep the whole previous
// record, the counter is not remembered, and the record is not read again while the PLC's
// counter stays; a newer record replaces it.
TEST(PlcToServerTorn, RecordWithAnElementThatDoesNotConvertIsNotWritten) {
    const struct {
        const char* name;
        VarType buffer;
        Variant record;
        Variant counter;
        std::vector<double> numbers;  // of the reports
    } cases[] = {
        {"an i4 element of 70000 for an i2 buffer",
         VarType::I2,
         Record(VarType::I4, 39, {6, 61, 70000}),
         Variant::I2(6),
         {err::kOverflow}},
        {"a counter element that does not fit",
         VarType::I2,
         Record(VarType::I4, 39, {70007, 71}),
         Variant::I4(70007),
         {err::kOverflow}},
        {"an r8 counter element of 1e300 for an i4 buffer",
         VarType::I4,
         Record(VarType::R8, 39, {1e300, 1}),
         Variant::R8(1e300),
         {err::kOverflow}},
        {"an element that is no number",
         VarType::R8,
         [] {
             Variant a = Record(VarType::Var, 39, {6, 61});
             a.set(2, Variant::Str("x"));
             return a;
         }(),
         Variant::I2(6),
         {err::kTypeMismatch}},
        {"a record that is a single number",
         VarType::I2,
         Variant::I2(6),
         Variant::I2(6),
         {err::kTypeMismatch}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        const Variant previous = Record(c.buffer, 39, {5, 51, 52}, 5);
        t.items()[kItemFromPlc] = previous;
        t.e[1].WertItemFromPlc = previous;
        t.k.LetzterAuftragFromPlc[1] = 5;
        t.plc()[kDatenFromPlc] = c.record;
        t.plc()[kAuftragFromPlc] = c.counter;
        t.Receive();
        EXPECT_EQ(t.Writes(kItemFromPlc), 0);
        EXPECT_EQ(t.items()[kItemFromPlc], previous);
        EXPECT_EQ(t.e[1].WertItemFromPlc, previous);
        EXPECT_EQ(t.k.LetzterAuftragFromPlc[1], 5);
        const std::size_t reports = c.record.isArray() ? c.numbers.size() : 40;
        ASSERT_EQ(t.w.components.reports.size(), reports);
        for (std::size_t n = 0; n < reports; ++n) {
            EXPECT_EQ(t.w.components.reports[n].number, c.numbers[n % c.numbers.size()]);
            EXPECT_EQ(t.Reported()[n], kSource + " DataPLCtoQVR Data");
        }
        EXPECT_EQ(t.k.Anzeige, 1);
        EXPECT_TRUE(t.k.FehlerRohText.empty());

        // While the counter stays, only the counter is read.
        t.w.journal.clear();
        t.Receive();
        t.Receive();
        EXPECT_EQ(t.Accesses(), std::vector<std::string>(2, kCounterRead));
        EXPECT_EQ(t.w.components.reports.size(), reports);

        // A newer record replaces it whole.
        t.plc()[kDatenFromPlc] = Record(VarType::I2, 39, {7, 71});
        t.plc()[kAuftragFromPlc] = Variant::I2(7);
        t.Receive();
        EXPECT_EQ(t.items()[kItemFromPlc], Record(c.buffer, 39, {7, 71}));
        EXPECT_EQ(t.k.LetzterAuftragFromPlc[1], 7);
    }
}

// A PLC that toggles its counter between two values: a refused record counts as the last
// one seen, so the PLC's counter going back to the counter of the record on the server
// announces a new record, and so does the refused counter after it.
TEST_F(PlcToServer, RefusalEndsWhenTheCounterMovesOn) {
    k.LetzterAuftragFromPlc[1] = 0;
    plc()[kAuftragFromPlc] = Variant::I2(1);
    plc()[kDatenFromPlc] = Record(VarType::I4, 39, {1, 70000});
    Receive();
    EXPECT_EQ(Writes(kItemFromPlc), 0);
    plc()[kAuftragFromPlc] = Variant::I2(0);
    plc()[kDatenFromPlc] = Record(VarType::I4, 39, {0, 2});
    Receive();
    EXPECT_EQ(Writes(kItemFromPlc), 1);
    EXPECT_EQ(items()[kItemFromPlc], Record(VarType::I2, 39, {0, 2}));
    EXPECT_EQ(k.LetzterAuftragFromPlc[1], 0);
    plc()[kAuftragFromPlc] = Variant::I2(1);
    plc()[kDatenFromPlc] = Record(VarType::I4, 39, {1, 11});
    Receive();
    EXPECT_EQ(Writes(kItemFromPlc), 2);
    EXPECT_EQ(items()[kItemFromPlc], Record(VarType::I2, 39, {1, 11}));
    EXPECT_EQ(k.LetzterAuftragFromPlc[1], 1);
}

// Counter 5 delivered, 6 refused, 5 again with a new body: the new record reaches the
// server, also when the first attempts after the refusal do not get through (the record
// cannot be read, the server write fails); the refused counter stays the last one seen
// until a record is written.
TEST_F(PlcToServer, RecordAfterARefusedOneIsTransferredUnderTheEarlierCounter) {
    const struct {
        const char* name;
        bool recordReadFails;
        bool serverWriteFails;
    } cases[] = {
        {"at once", false, false},
        {"after a failed record read", true, false},
        {"after a failed server write", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        t.plc()[kAuftragFromPlc] = Variant::I2(5);
        t.plc()[kDatenFromPlc] = Record(VarType::I2, 39, {5, 51});
        t.Receive();
        ASSERT_EQ(t.k.LetzterAuftragFromPlc[1], 5);
        t.plc()[kAuftragFromPlc] = Variant::I2(6);
        t.plc()[kDatenFromPlc] = Record(VarType::I4, 39, {6, 70000});
        t.Receive();
        t.Receive();
        EXPECT_EQ(t.Writes(kItemFromPlc), 1);
        EXPECT_EQ(t.items()[kItemFromPlc], Record(VarType::I2, 39, {5, 51}));

        t.plc()[kAuftragFromPlc] = Variant::I2(5);
        t.plc()[kDatenFromPlc] = Record(VarType::I2, 39, {5, 52});
        if (c.recordReadFails) {
            t.w.faults.fail("plc.read:" + kDatenFromPlc);
            t.Receive();
            EXPECT_EQ(t.Writes(kItemFromPlc), 1);
        }
        if (c.serverWriteFails) {
            t.w.faults.fail("server.write:" + kItemFromPlc);
            t.Receive();
            EXPECT_EQ(t.k.Anzeige, 5);
            EXPECT_EQ(t.k.LetzterAuftragFromPlc[1], 5);
            t.k.Anzeige = 1;  // the test wait is over
        }
        t.Receive();
        EXPECT_EQ(t.items()[kItemFromPlc], Record(VarType::I2, 39, {5, 52}));
        EXPECT_EQ(t.k.LetzterAuftragFromPlc[1], 5);
        EXPECT_TRUE(t.e[1].VerworfenerAuftragFromPlc.empty());
        // Delivered once: the counter stays, nothing more is sent.
        const int writes = t.Writes(kItemFromPlc);
        t.Receive();
        EXPECT_EQ(t.Writes(kItemFromPlc), writes);
    }
}

TEST_F(PlcToServer, NoDataAccessObjectIsATransferError) {
    plc()[kAuftragFromPlc] = Variant::I2(1);
    access.reset();
    Receive();
    ExpectTransferError(kWriteText);
    EXPECT_EQ(k.LetzterAuftragFromPlc[1], 0);
    EXPECT_TRUE(Reported().empty());
}

TEST_F(PlcToServer, DisplayStateOtherThanOneReadsNothing) {
    plc()[kAuftragFromPlc] = Variant::I2(1);
    for (std::int16_t anzeige : {0, 2, 3, 4, 5}) {
        SCOPED_TRACE(anzeige);
        k.Anzeige = anzeige;
        Receive();
        EXPECT_TRUE(Accesses().empty());
        EXPECT_EQ(k.LetzterAuftragFromPlc[1], 0);
    }
}

TEST_F(PlcToServer, TransferErrorSkipsTheLaterEntries) {
    k.AnzahlEintraege = 2;
    FillEntry(e[2], kM2);
    e[2].WertItemFromPlc = Record(VarType::I2, 39);
    plc()[kAuftragFromPlc] = Variant::I2(1);
    plc()[kM2.VarAuftragFromPlc] = Variant::I2(1);
    w.faults.fail("server.write:" + kItemFromPlc);
    Receive();
    ExpectTransferError(kWriteText);
    for (const auto& line : Accesses()) EXPECT_EQ(line.find("M2"), std::string::npos) << line;
}

}  // namespace
}  // namespace ravonel::test
