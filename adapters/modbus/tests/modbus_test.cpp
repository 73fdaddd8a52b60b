// The Modbus PLC access against our Modbus server on a loopback port: tag files, values
// of every type and both word orders, requests split at the protocol's limits, and the
// failures a caller sees (unknown variable, wrong shape, server gone, refused, no answer).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "ModbusPlc.h"
#include "ModbusServer.h"
#include "ServerThread.h"
#include "TagFile.h"
#include "outside/Error.h"
#include "support/ErrorOf.h"

using namespace ravonel;
using namespace ravonel::modbus;

namespace {

// Nine variables, with notes, a CRLF line end, leading blanks, decimal and hexadecimal addresses,
// and counts both given and left out. The parser refuses overlaps, so a new entry must keep clear
// of its neighbours: an i4 or r4 takes two registers per element, so Ch1.long holds 12 and 13 and
// Ch1.float starts at 14. Tests below rely on these addresses and counts.
constexpr const char* kTags =
    "# variables of the test channel\n"
    "Ch1.M1_T_ravonel<.mM1_rv_zustand>    10    i2\n"
    "Ch1.byte                             11    u1\r\n"
    "Ch1.long                             12    i4\n"
    "Ch1.float                            14    r4\n"
    "  ; an order record and its counter\n"
    "Ch1.M1_T_ravonel<.mM1_rv_datazs>     0x100 i2 40\n"
    "Ch1.M1_T_ravonel<.mM1_rv_datazsauf>  0x200 i2\n"
    "Ch1.wide                             1000  i2 300\n"
    "Ch1.longs                            2000  i4 100\n"
    "Ch1.floats                           3000  r4 3\n";

using Server = ravonel::modbus::testing::ServerThread;

// The tags come from the text above; "test.tags" is only a label here, which comes back in the
// message for an unknown variable. The name, the channel argument of the parser and the prefix of
// the variables must all be "Ch1", because the parser refuses a variable of another channel.
ChannelSettings Channel(int port, WordOrder order = WordOrder::HighFirst, int timeoutMs = 1000) {
    ChannelSettings c;
    c.name = "Ch1";
    c.host = "127.0.0.1";
    c.port = port;
    c.responseTimeoutMs = timeoutMs;
    c.wordOrder = order;
    c.tagFile = "test.tags";
    c.tags = ParseTagFile(kTags, c.tagFile, "Ch1");
    return c;
}

// Word order and time-out belong to the channel, so a test that needs another setting builds
// another ModbusPlc on the same port.
std::unique_ptr<ModbusPlc> Plc(int port, WordOrder order = WordOrder::HighFirst,
                               int timeoutMs = 1000) {
    std::vector<ChannelSettings> channels;
    channels.push_back(Channel(port, order, timeoutMs));
    return std::make_unique<ModbusPlc>(std::move(channels));
}

// Bounds are 0 to n-1. The parameter is a plain function pointer, so only lambdas without captures
// fit. The cast to 16 bits does not check the range: a result of f outside -32768..32767 would not
// arrive as given.
Variant I2Array(int n, int (*f)(int)) {
    Variant a = Variant::Array(VarType::I2, 0, n - 1);
    for (int i = 0; i < n; ++i) a.set(i, Variant::I2(static_cast<std::int16_t>(f(i))));
    return a;
}

// The error a call raises, or nothing.
using test::FailureOf;

}  // namespace

TEST(TagFile, ReadsEveryFormOfLine) {
    const TagTable tags = ParseTagFile(kTags, "test.tags", "Ch1");
    // Nine entries from eleven lines that hold a variable or a note: the "#" line and the indented
    // ";" line yield nothing.
    ASSERT_EQ(tags.size(), 9u);
    const Tag& record = tags.at("Ch1.M1_T_ravonel<.mM1_rv_datazs>");
    EXPECT_EQ(record.address, 0x100);
    EXPECT_EQ(record.type, VarType::I2);
    EXPECT_EQ(record.count, 40);
    // This line ends in CRLF; a carriage return left on the last field would make the type "u1\r"
    // and the line would be refused.
    EXPECT_EQ(tags.at("Ch1.byte").type, VarType::U1);
    EXPECT_FALSE(tags.at("Ch1.byte").isArray());
    // 100 elements of i4 at two registers each give 200; count is in elements, registers() in
    // 16-bit registers.
    EXPECT_EQ(tags.at("Ch1.longs").registers(), 200);
    // The channel ends at the first dot, although the name has a second one behind the "<". With
    // nothing before the dot, or no dot at all, the result is the empty string.
    EXPECT_EQ(ChannelOf("Ch1.M1_T_ravonel<.mM1_rv_datazs>"), "Ch1");
    EXPECT_EQ(ChannelOf(".x"), "");
    EXPECT_EQ(ChannelOf("plain"), "");
}

TEST(TagFile, RefusesFaultyLinesNamingTheLine) {
    struct Case {
        std::string text;
        const char* says;
    } cases[] = {
        {"Ch1.a 1\n", "line 1: expected NAME ADDRESS TYPE [COUNT], found 2 fields"},
        {"Ch1.a 1 i2 4 5\n", "found 5 fields"},
        {"\n\nCh1.a 65536 i2\n", "line 3: the address \"65536\""},
        {"Ch1.a -1 i2\n", "is not a register number"},
        {"Ch1.a 0x1g i2\n", "is not a register number"},
        {"Ch1.a 1 i8\n", "the type \"i8\" of \"Ch1.a\" is not one of i2, u1, i4, r4"},
        {"Ch1.a 1 i2 0\n", "the element count \"0\""},
        {"Ch1.a 1 i2 10001\n", "the element count \"10001\""},
        {"Ch1.a 65535 i4\n", "\"Ch1.a\" runs past the last register 65535"},
        {"Ch1.a 0 i2 10\nCh1.a 20 i2\n", "line 2: the variable \"Ch1.a\" is listed twice"},
        {"Ch1.a 0 i2 10\nCh1.b 9 i2\n",
         "line 2: the registers of \"Ch1.b\" overlap those of \"Ch1.a\""},
        {"Ch1.b 9 i2\nCh1.a 8 i4\n", "the registers of \"Ch1.a\" overlap those of \"Ch1.b\""},
        {"Ch2.a 1 i2\n", "\"Ch2.a\" does not belong to the channel Ch1"},
        {std::string("Ch1.a 1 i2\0\n", 12), "line 1: the line holds a zero byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            ParseTagFile(c.text, "plant.tags", "Ch1");
            // Recorded without leaving the loop, so one accepted line does not hide the result of
            // the cases after it.
            ADD_FAILURE() << "accepted";
        } catch (const TagFileError& e) {
            // The file name passed to the parser and the word "line" must stand in the message
            // whatever the fault is; the text of the case is looked for separately.
            EXPECT_NE(std::string(e.what()).find("plant.tags line "), std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    // Neighbours that touch but do not overlap are fine.
    EXPECT_EQ(ParseTagFile("Ch1.a 0 i4 2\nCh1.b 4 i2\n", "t", "Ch1").size(), 2u);
}

TEST(TagFile, MissingFileIsNamed) {
    try {
        LoadTagFile("/nonexistent/plant.tags");
        ADD_FAILURE() << "accepted";
    } catch (const TagFileError& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/plant.tags"), std::string::npos);
    }
}

// The standard layout is the one the stand-in machine's example tag file ships with.
TEST(TagFile, StandardLayoutIsTheExampleTagFile) {
    const TagTable standard = ParseTagFile(StandardTagFile(names::NamesOf("M1", 1)), "standard");
    const TagTable example = LoadTagFile(RAVONEL_EXAMPLE_TAGS);
    // With equal sizes, finding each name of the example in the standard layout proves that both
    // hold the same names. Without this check, extra variables in the standard layout would go
    // unnoticed.
    ASSERT_EQ(standard.size(), example.size());
    for (const auto& [name, tag] : example) {
        SCOPED_TRACE(name);
        // Must stop the test on a missing name, because at() below would throw.
        ASSERT_EQ(standard.count(name), 1u);
        const Tag& s = standard.at(name);
        EXPECT_EQ(s.address, tag.address);
        EXPECT_EQ(s.type, tag.type);
        EXPECT_EQ(s.count, tag.count);
    }
}

// Each value goes out in the registers the wire expects and reads back unchanged.
TEST(ModbusPlc, WritesAndReadsEveryTypeInBothWordOrders) {
    Server server;
    // An empty readBack stands for "same as value", so the case that writes an empty Variant has
    // to give its result, I2(0), explicitly. The text "70000" is 0x11170, so its words are 0x0001
    // and 0x1170; the value 2.5 arrives in the i2 as 2.
    struct Case {
        const char* name;
        WordOrder order;
        Variant value;
        int address;
        std::vector<std::uint16_t> registers;  // the first registers expected
        Variant readBack;                      // when it differs from `value`
    } cases[] = {
        {"Ch1.M1_T_ravonel<.mM1_rv_zustand>",
         WordOrder::HighFirst,
         Variant::I2(-2),
         10,
         {0xFFFE},
         {}},
        {"Ch1.byte", WordOrder::HighFirst, Variant::U1(200), 11, {200}, {}},
        {"Ch1.long", WordOrder::HighFirst, Variant::I4(0x12345678), 12, {0x1234, 0x5678}, {}},
        {"Ch1.long", WordOrder::LowFirst, Variant::I4(0x12345678), 12, {0x5678, 0x1234}, {}},
        {"Ch1.long", WordOrder::HighFirst, Variant::I4(-2), 12, {0xFFFF, 0xFFFE}, {}},
        {"Ch1.float", WordOrder::HighFirst, Variant::R4(1.5f), 14, {0x3FC0, 0x0000}, {}},
        {"Ch1.float", WordOrder::LowFirst, Variant::R4(-2.0f), 14, {0x0000, 0xC000}, {}},
        // Converted to the variable's type on the way.
        {"Ch1.long",
         WordOrder::HighFirst,
         Variant::Str("70000"),
         12,
         {0x0001, 0x1170},
         Variant::I4(70000)},
        {"Ch1.M1_T_ravonel<.mM1_rv_zustand>",
         WordOrder::HighFirst,
         Variant::R8(2.5),
         10,
         {2},
         Variant::I2(2)},
        {"Ch1.M1_T_ravonel<.mM1_rv_zustand>",
         WordOrder::HighFirst,
         Variant(),
         10,
         {0},
         Variant::I2(0)},
        {"Ch1.M1_T_ravonel<.mM1_rv_datazs>",
         WordOrder::HighFirst,
         I2Array(40, [](int i) { return i == 0 ? 7 : -i; }),
         0x100,
         {7, 0xFFFF, 0xFFFE},
         {}},
        {"Ch1.longs",
         WordOrder::LowFirst,
         [] {
             // Element i has the high word i and the low word i + 3, so swapped words or shifted
             // elements change the result. Element 1 is 65540, that is 1 * 65536 + 4, and with the
             // low word first it goes out as 4, 1.
             Variant a = Variant::Array(VarType::I4, 0, 99);
             for (int i = 0; i < 100; ++i) a.set(i, Variant::I4(i * 65537 + 3));
             return a;
         }(),
         2000,
         {3, 0, 65540 & 0xFFFF, 1},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new access for each case, because the word order is fixed when the channel is built.
        // The server stays the same, so its registers still hold what earlier cases wrote.
        auto plc = Plc(server.port(), c.order);
        EXPECT_EQ(plc->WriteVariable(c.name, c.value), 0);
        server.with([&](ModbusServer& s) {
            // Looks at the wire form directly: a word order wrong in both directions would cancel
            // out in the read below. Only the leading registers are listed for arrays; the read
            // back covers the rest.
            for (std::size_t i = 0; i < c.registers.size(); ++i)
                EXPECT_EQ(s.reg(c.address + static_cast<int>(i)), c.registers[i])
                    << "register " << i;
            return 0;
        });
        const Variant back = plc->ReadVariable(c.name);
        EXPECT_TRUE(back == (c.readBack.empty() ? c.value : c.readBack)) << TypeName(back.type());
    }
}

// Values set in the registers come out with the tag's type and bounds 0..count-1.
TEST(ModbusPlc, ReadsRegistersAsTheTagsType) {
    Server server;
    server.with([](ModbusServer& s) {
        // The values run from -100 to 797. The negative ones are stored as their 16-bit pattern,
        // -100 as 65436, and must come back with their sign.
        for (int i = 0; i < 300; ++i) s.reg(1000 + i) = static_cast<std::uint16_t>(i * 3 - 100);
        s.reg(3000) = 0x4049;  // 3.140625 high word first
        s.reg(3001) = 0x0000;
        s.reg(0x200) = 9;
        return 0;
    });
    auto plc = Plc(server.port());
    const Variant wide = plc->ReadVariable("Ch1.wide");
    ASSERT_TRUE(wide.isArray());
    EXPECT_EQ(wide.elementType(), VarType::I2);
    EXPECT_EQ(wide.lbound(), 0);
    EXPECT_EQ(wide.ubound(), 299);
    // A Modbus read carries at most 125 registers, so 300 need more than one request. The indexes
    // around 125 and at 250 lie where full requests meet, where a part put one place off would
    // show.
    for (int i : {0, 33, 124, 125, 126, 250, 299}) EXPECT_EQ(wide.at(i).toI2(), i * 3 - 100) << i;
    const Variant floats = plc->ReadVariable("Ch1.floats");
    EXPECT_EQ(floats.elementType(), VarType::R4);
    EXPECT_FLOAT_EQ(floats.at(0).toR4(), 3.140625f);
    const Variant counter = plc->ReadVariable("Ch1.M1_T_ravonel<.mM1_rv_datazsauf>");
    EXPECT_TRUE(counter == Variant::I2(9));
}

// Long arrays go out within the protocol's limits, the leading part (the order counter) last.
TEST(ModbusPlc, SplitsLongArraysWritingTheLeadingPartLast) {
    Server server;
    auto plc = Plc(server.port());
    // Each pair in writes is a start address and a number of registers, in the order the server
    // took them. A Modbus write carries at most 123 registers: 300 split into parts at offsets 0,
    // 123 and 246, sent from the back. For i4 the part shrinks to 122, since 123 would cut a value
    // in two, which leaves 78 of the 200.
    struct Case {
        const char* name;
        Variant value;
        std::vector<std::pair<int, int>> writes;
    } cases[] = {
        {"Ch1.wide",
         I2Array(300, [](int i) { return i + 1; }),
         {{1246, 54}, {1123, 123}, {1000, 123}}},
        {"Ch1.longs",
         [] {
             Variant a = Variant::Array(VarType::I4, 0, 99);
             for (int i = 0; i < 100; ++i) a.set(i, Variant::I4(i));
             return a;
         }(),
         {{2122, 78}, {2000, 122}}},  // whole 32-bit values per request
        {"Ch1.M1_T_ravonel<.mM1_rv_datazs>", I2Array(40, [](int i) { return i; }), {{0x100, 40}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.with([](ModbusServer&) { return 0; });
        // The access and the server are shared by the cases, so the record has to start empty for
        // the exact comparison below.
        server.writes.clear();
        plc->WriteVariable(c.name, c.value);
        server.with([&](ModbusServer&) {
            EXPECT_EQ(server.writes, c.writes);
            return 0;
        });
        // Sending the parts from back to front must not change where the elements end up.
        EXPECT_TRUE(plc->ReadVariable(c.name) == c.value);
    }
}

// A value that does not fit raises the usual conversion error or type mismatch for its
// shape, names the variable, and writes nothing.
TEST(ModbusPlc, RefusesValuesOfTheWrongShapeOrRange) {
    Server server;
    // A start value of 5 makes a partial write visible, since the arrays offered below would leave
    // other numbers in the record.
    server.with([](ModbusServer& s) {
        for (int i = 0; i < 40; ++i) s.reg(0x100 + i) = 5;
        s.reg(10) = 5;
        return 0;
    });
    auto plc = Plc(server.port());
    const std::string record = "Ch1.M1_T_ravonel<.mM1_rv_datazs>";
    // The elements other than 17 stay empty. The error must name 17, so empty elements pass the
    // conversion, while an empty value for the whole array is refused as the wrong shape.
    Variant withText = Variant::Array(VarType::Var, 0, 39);
    withText.set(17, Variant::Str("x"));
    // 40000 fits an i4 but is above 32767, the largest i2. The type of the array itself is no
    // reason to refuse it; the element that does not fit is.
    Variant i4Array = Variant::Array(VarType::I4, 0, 39);
    i4Array.set(3, Variant::I4(40000));
    struct Case {
        std::string name;
        Variant value;
        std::int32_t number;
        std::string says;
    } cases[] = {
        {"Ch1.M1_T_ravonel<.mM1_rv_zustand>", Variant::I4(40000), err::kOverflow, ": Overflow"},
        {"Ch1.M1_T_ravonel<.mM1_rv_zustand>", Variant::Str("abc"), err::kTypeMismatch,
         "Type mismatch"},
        {"Ch1.byte", Variant::I2(-1), err::kOverflow, "Overflow"},
        {"Ch1.M1_T_ravonel<.mM1_rv_zustand>", I2Array(2, [](int i) { return i; }),
         err::kTypeMismatch, "wrong shape: the variable is a single i2, the value is an array"},
        {record, Variant::I2(3), err::kTypeMismatch,
         "wrong shape: the variable is an array of 40 i2, the value is a single value"},
        {record, Variant(), err::kTypeMismatch, "the value is empty"},
        {record, I2Array(39, [](int i) { return i; }), err::kTypeMismatch,
         "the value has 39 elements"},
        {record, withText, err::kTypeMismatch, record + ": element 17: Type mismatch"},
        {record, i4Array, err::kOverflow, ": element 3: Overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.says);
        const auto e = FailureOf([&] { plc->WriteVariable(c.name, c.value); });
        // Ends the test when the call went through, because the lines below dereference the error.
        ASSERT_TRUE(e);
        EXPECT_EQ(e->number(), c.number);
        EXPECT_EQ(e->source(), kSource);
        // rfind with position 0 looks only at the start of the text, so a result of 0 means the
        // description begins with the variable's name.
        EXPECT_EQ(e->description().rfind(c.name + ": ", 0), 0u) << e->description();
        EXPECT_NE(e->description().find(c.says), std::string::npos) << e->description();
    }
    server.with([](ModbusServer& s) {
        for (int i = 0; i < 40; ++i) EXPECT_EQ(s.reg(0x100 + i), 5) << i;
        EXPECT_EQ(s.reg(10), 5);
        return 0;
    });
    // A bad element in the middle of an array must stop the write before its first part is stored,
    // so conversion has to be complete before anything is sent.
    EXPECT_TRUE(server.writes.empty());
}

TEST(ModbusPlc, UnknownVariablesAreNamed) {
    Server server;
    auto plc = Plc(server.port());
    struct Case {
        const char* name;
        const char* says;
    } cases[] = {
        {"Ch1.M1_T_ravonel<.mM1_rv_nothing>",
         "unknown variable: it is not in the tag file test.tags of the channel Ch1"},
        {"Ch2.M1_T_ravonel<.mM1_rv_datazs>", "unknown variable: there is no PLC channel Ch2"},
        {"M1_T_ravonel", "unknown variable: the name has no channel"},
        {"ch1.long", "unknown variable"},  // names keep their letters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reading and writing must fail alike, as the name is looked up before the direction
        // matters.
        for (bool write : {false, true}) {
            const auto e = FailureOf([&] {
                if (write)
                    plc->WriteVariable(c.name, Variant::I2(1));
                else
                    plc->ReadVariable(c.name);
            });
            ASSERT_TRUE(e);
            EXPECT_EQ(e->number(), error::kUnknownVariable);
            EXPECT_EQ(e->description().rfind(std::string(c.name) + ": ", 0), 0u);
            EXPECT_NE(e->description().find(c.says), std::string::npos) << e->description();
        }
    }
    // The names are settled from the tag table alone: eight failed calls and not one request at
    // the server.
    EXPECT_EQ(server.with([](ModbusServer& s) { return s.requests; }), 0);
}

TEST(ModbusPlc, ByteRegisterAboveByteRangeIsOverflow) {
    Server server;
    // 300 is above 255, the largest u1. It must raise an error and not come back cut to its low
    // byte, 44.
    server.with([](ModbusServer& s) { return s.reg(11) = 300; });
    auto plc = Plc(server.port());
    const auto e = FailureOf([&] { plc->ReadVariable("Ch1.byte"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->number(), err::kOverflow);
    EXPECT_NE(e->description().find("Ch1.byte: the register holds 300"), std::string::npos);
}

// The server going away fails the calls with the cause; once it is back, the next call
// connects again by itself, outage after outage.
TEST(ModbusPlc, ServerGoneFailsAndTheConnectionOpensAgain) {
    auto server = std::make_unique<Server>();
    // The port is kept because the channel's settings do not change: each later server has to
    // listen on the same one to be found again.
    const int port = server->port();
    auto plc = Plc(port);
    const std::string name = "Ch1.M1_T_ravonel<.mM1_rv_datazsauf>";
    // Opens the connection, so the first outage hits a channel that was already in use.
    plc->WriteVariable(name, Variant::I2(4));
    for (int outage = 1; outage <= 3; ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage));
        server.reset();
        // The first call of an outage starts from the connection left by earlier calls, the next
        // two start after a failure. All three must report the lost connection with the same
        // number.
        for (bool write : {false, true, false}) {
            SCOPED_TRACE(write ? "write" : "read");
            const auto e = FailureOf([&] {
                if (write)
                    plc->WriteVariable(name, Variant::I2(5));
                else
                    plc->ReadVariable(name);
            });
            ASSERT_TRUE(e);
            EXPECT_EQ(e->number(), error::kConnection);
            EXPECT_EQ(e->description().rfind(name + ": " + (write ? "write" : "read") + ": ", 0),
                      0u)
                << e->description();
            EXPECT_NE(e->description().find("127.0.0.1:" + std::to_string(port)), std::string::npos)
                << e->description();
        }
        server = std::make_unique<Server>(port);
        // The value differs with each outage, 11, 12 and 13, so the read below cannot pass on a
        // number left from an earlier round.
        server->with([&](ModbusServer& s) { return s.reg(0x200) = std::uint16_t(10 + outage); });
        // The very first call after the return must succeed: a failed connection, unlike a missing
        // answer, brings no pause before the next attempt.
        EXPECT_TRUE(plc->ReadVariable(name) == Variant::I2(std::int16_t(10 + outage)));
        plc->WriteVariable(name, Variant::I2(20));
        EXPECT_EQ(server->with([](ModbusServer& s) { return s.reg(0x200); }), 20);
    }
}

// A server restarted between two calls has closed the connection the channel kept: the
// next call goes through over a new connection, without a failure.
TEST(ModbusPlc, ConnectionClosedByTheServerIsOpenedAgainWithinTheCall) {
    auto server = std::make_unique<Server>();
    const int port = server->port();
    auto plc = Plc(port);
    const std::string name = "Ch1.M1_T_ravonel<.mM1_rv_datazsauf>";
    // Reading and writing each get a restart of their own, since the first call after it repairs
    // the connection for those that follow.
    for (bool write : {false, true}) {
        SCOPED_TRACE(write ? "write" : "read");
        plc->ReadVariable(name);  // the connection stands
        server.reset();
        // The new server listens before the next call is made, so that call meets a dead
        // connection but not a missing server.
        server = std::make_unique<Server>(port);
        server->with([](ModbusServer& s) { return s.reg(0x200) = 8; });
        if (write) {
            // The register was set to 8 after the restart, so finding 9 shows that the write
            // reached the new server.
            EXPECT_EQ(plc->WriteVariable(name, Variant::I2(9)), 0);
            EXPECT_EQ(server->with([](ModbusServer& s) { return s.reg(0x200); }), 9);
        } else {
            EXPECT_TRUE(plc->ReadVariable(name) == Variant::I2(8));
        }
    }
}

// A write the server refuses with an exception fails with the server's answer and
// changes nothing; the connection stays in order for the next call.
TEST(ModbusPlc, RefusedWriteFailsWithTheServersAnswer) {
    Server server;
    int refusals = 1;
    server.with([&](ModbusServer& s) {
        // True for the first write only: the counter is compared before it is lowered, 1 > 0 and
        // then 0 > 0. Forty registers fit in one request, so a single refusal covers the whole
        // array. The counter is held by reference and must outlive the writes.
        s.refuseWrite = [&refusals](int, int) { return refusals-- > 0; };
        return 0;
    });
    auto plc = Plc(server.port());
    const std::string name = "Ch1.M1_T_ravonel<.mM1_rv_datazs>";
    const auto e =
        FailureOf([&] { plc->WriteVariable(name, I2Array(40, [](int i) { return i + 1; })); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->number(), error::kException);
    EXPECT_NE(e->description().find(name + ": write: the server 127.0.0.1:"), std::string::npos)
        << e->description();
    EXPECT_NE(e->description().find("refused the request"), std::string::npos);
    // The registers of this server were not set before, so 0 is their start value; the refused
    // array would have left 1 to 40.
    server.with([](ModbusServer& s) {
        for (int i = 0; i < 40; ++i) EXPECT_EQ(s.reg(0x100 + i), 0) << i;
        return 0;
    });
    EXPECT_TRUE(server.writes.empty());
    // The same call on the same access now goes through, so a refusal neither holds the channel
    // back nor leaves an answer behind that the next request could mistake for its own.
    plc->WriteVariable(name, I2Array(40, [](int i) { return i + 1; }));
    EXPECT_EQ(server.with([](ModbusServer& s) { return s.reg(0x100 + 39); }), 40);
}

namespace {

// A loopback socket that takes connections and never answers them.
class SilentServer {
  public:
    // Nothing here calls accept: once the socket listens, the system completes connections by
    // itself, so a client connects and then waits. The address has port 0, which lets the system
    // choose a free one. If bind or listen fails, port() stays 0 and the test has to check for
    // that.
    SilentServer() {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(socket_, 64) != 0)
            return;
        // The port chosen by the system is known only after bind; it is read back here in network
        // byte order.
        socklen_t n = sizeof a;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() { ::close(socket_); }
    int port() const { return port_; }

  private:
    int socket_ = -1;
    int port_ = 0;
};

using Ms = std::chrono::milliseconds;

// How long a call took, and its error.
struct Outcome {
    // Cut to whole milliseconds.
    Ms took{};
    std::optional<Error> error;
};

// Uses the steady clock, so a change of the system time cannot distort the result. A failure of f
// ends up in the outcome and does not leave this function; with no failure, error is empty.
template <class F>
Outcome Timed(F f) {
    const auto start = std::chrono::steady_clock::now();
    Outcome o;
    o.error = FailureOf(f);
    o.took = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
    return o;
}

// Goes by the text, because a call held back and a call that really waited carry the same number,
// kTimeout. False for a call that succeeded, so the loops below end on success as well as on a
// real time-out.
bool HeldBack(const Outcome& o) {
    return o.error && o.error->description().find(": not sent: ") != std::string::npos;
}

}  // namespace

// A server that takes the connection but never answers: the first call times out after
// the channel's response time-out; the calls after it fail at once until a second has
// passed, then one call tries again.
TEST(ModbusPlc, SilentServerCostsOneTimeOutASecond) {
    SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    const int timeoutMs = 500;
    auto plc = Plc(silent.port(), WordOrder::HighFirst, timeoutMs);
    const std::string peer = "127.0.0.1:" + std::to_string(silent.port());

    const Outcome first = Timed([&] { plc->ReadVariable("Ch1.long"); });
    // Taken right after the failure, as the start from which the pause of one second is measured.
    const auto timedOut = std::chrono::steady_clock::now();
    ASSERT_TRUE(first.error);
    EXPECT_EQ(first.error->number(), error::kTimeout);
    EXPECT_EQ(first.error->description(),
              "Ch1.long: read: no answer from " + peer + " within 500 ms");

    // Reads and writes of any variable of the channel, at once.
    for (int call = 0; call < 6; ++call) {
        SCOPED_TRACE(call);
        const bool write = call % 2 == 1;
        const Outcome o = Timed([&] {
            if (write)
                plc->WriteVariable("Ch1.M1_T_ravonel<.mM1_rv_datazs>",
                                   I2Array(40, [](int i) { return i; }));
            else
                plc->ReadVariable("Ch1.byte");
        });
        ASSERT_TRUE(o.error);
        // A call that asked the server would need the full 500 ms before it could fail.
        EXPECT_LT(o.took, Ms(timeoutMs));
        EXPECT_EQ(o.error->number(), error::kTimeout);
        EXPECT_EQ(o.error->source(), kSource);
        EXPECT_EQ(
            o.error->description(),
            std::string(write ? "Ch1.M1_T_ravonel<.mM1_rv_datazs>: write" : "Ch1.byte: read") +
                ": not sent: " + peer +
                " did not answer the last request within 500 ms; it is asked again at "
                "most once a second");
    }

    // A second after the time-out the next call asks the server again, and waits.
    Outcome again;
    // Ends the loop after about five seconds even if the channel never asks again; the checks
    // below then fail instead of the test hanging.
    const auto until = timedOut + std::chrono::seconds(5);
    do {
        again = Timed([&] { plc->ReadVariable("Ch1.long"); });
        if (HeldBack(again)) std::this_thread::sleep_for(Ms(20));
    } while (HeldBack(again) && std::chrono::steady_clock::now() < until);
    ASSERT_TRUE(again.error);
    EXPECT_FALSE(HeldBack(again)) << again.error->description();
    EXPECT_EQ(again.error->number(), error::kTimeout);
    // Now less the duration of the last call is the moment that call began. If it began 1010 ms
    // after the time-out and waited 500 ms, this gives 1010 ms, so its own waiting does not count
    // towards the pause.
    EXPECT_GE(std::chrono::steady_clock::now() - again.took - timedOut, std::chrono::seconds(1));
}

// A server that stops answering and answers again: after its time-out the channel holds
// back, even though the server would answer by now; the first attempt after the pause
// gets the answer, and from then on every call goes through.
TEST(ModbusPlc, ServerAnsweringAgainIsUsedAfterThePause) {
    Server server;
    // Ch1.long starts at register 12 with the high word first, so 13 is its low word; with 12 left
    // at 0 the value is 77.
    server.with([](ModbusServer& s) { return s.reg(12 + 1) = 77; });
    auto plc = Plc(server.port(), WordOrder::HighFirst, 300);
    EXPECT_TRUE(plc->ReadVariable("Ch1.long") == Variant::I4(77));

    server.pause(true);
    const Outcome first = Timed([&] { plc->ReadVariable("Ch1.long"); });
    ASSERT_TRUE(first.error);
    EXPECT_EQ(first.error->number(), error::kTimeout);
    // Makes sure the first failure came from waiting for an answer, as only that should start the
    // pause.
    EXPECT_FALSE(HeldBack(first));
    server.pause(false);

    // The server answers again by now, so a failure here can come only from the channel's own
    // pause.
    const Outcome held = Timed([&] { plc->ReadVariable("Ch1.long"); });
    EXPECT_TRUE(HeldBack(held));
    EXPECT_LT(held.took, Ms(300));

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    Outcome o;
    do {
        // While the channel holds back, ReadVariable raises before the comparison is made, so
        // those rounds record no test failure. Only a read that returns is compared with 77.
        o = Timed([&] { EXPECT_TRUE(plc->ReadVariable("Ch1.long") == Variant::I4(77)); });
        if (HeldBack(o)) std::this_thread::sleep_for(Ms(20));
    } while (HeldBack(o) && std::chrono::steady_clock::now() < until);
    EXPECT_FALSE(o.error) << o.error->description();
    // Ten calls in a row without a wait: one answer has to end the pause completely, for writes as
    // well as reads.
    for (int call = 0; call < 5; ++call) {
        EXPECT_EQ(plc->WriteVariable("Ch1.long", Variant::I4(call)), 0);
        EXPECT_TRUE(plc->ReadVariable("Ch1.long") == Variant::I4(call));
    }
}
