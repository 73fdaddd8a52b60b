// The reads of a control's tick over one PLC channel in one request: counted at our Modbus
// server, against the same reads made one by one.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Link.h"
#include "ModbusPlc.h"
#include "ModbusServer.h"
#include "ServerThread.h"
#include "TagFile.h"
#include "outside/Error.h"
#include "support/ErrorOf.h"

using namespace ravonel;
using namespace ravonel::modbus;

namespace {

// The layout of an order record's variables, and variables far apart.
constexpr const char* kTags =
    "Ch1.record    0    i2 40\n"
    "Ch1.ack       40   i2\n"
    "Ch1.fromPlc   100  i2 40\n"
    "Ch1.counter   140  i2\n"
    "Ch1.state     150  i2\n"
    "Ch1.long      152  i4\n"
    "Ch1.first     1000 i2\n"
    "Ch1.last124   1124 i2\n"
    "Ch1.last125   1125 i2\n"
    "Ch1.far       1300 i2\n";

using Server = ravonel::modbus::testing::ServerThread;

struct Said {
    std::int32_t number;
    std::string text;
};

class Recorder : public adapters::ComponentReports {
  public:
    void report(std::int32_t number, const std::string& description, const std::string&,
                const std::string&) override {
        said.push_back({number, description});
    }
    std::vector<Said> said;
};

// One PLC access to the server, with its link and its reports.
struct Access {
    explicit Access(int port, int timeoutMs = 1000) {
        ChannelSettings c;
        c.name = "Ch1";
        c.host = "127.0.0.1";
        c.port = port;
        c.responseTimeoutMs = timeoutMs;
        c.tagFile = "tick.tags";
        c.tags = ParseTagFile(kTags, c.tagFile, "Ch1");
        std::vector<ChannelSettings> channels;
        channels.push_back(std::move(c));
        plc = std::make_unique<ModbusPlc>(std::move(channels), link, &reports);
    }
    std::shared_ptr<adapters::LinkMonitor> link = std::make_shared<adapters::LinkMonitor>();
    Recorder reports;
    std::unique_ptr<ModbusPlc> plc;
};

long Requests(Server& server) {
    return server.with([](ModbusServer& s) { return s.requests; });
}

void Set(Server& server, int address, std::uint16_t value) {
    server.with([&](ModbusServer& s) { return s.reg(address) = value; });
}

std::int16_t Read(ModbusPlc& plc, const std::string& name) {
    return plc.ReadVariable(name).toI2();
}

// The PLC takes a record written at 0 by copying its counter to `ack`.
void AcknowledgeRecords(Server& server, int ack) {
    server.with([ack](ModbusServer& s) {
        s.onWrite = [&s, ack](int address, int) {
            if (address == 0) s.reg(ack) = s.reg(0);
        };
        return 0;
    });
}

// The error a call raises, or nothing.
using test::FailureOf;

}  // namespace

// The reads of a tick: one request each in the first tick, from the second tick on one
// request for all of them when they lie within one request's 125 registers, else one each.
TEST(ModbusTick, ReadsOfATickWithinOneRequestGoInOne) {
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        long requestsFromTheSecondTick;
    };
    const std::vector<Case> cases = {
        {"a counter and the state", {"Ch1.counter", "Ch1.state"}, 1},
        {"the state first", {"Ch1.state", "Ch1.counter"}, 1},
        {"a record, its counter and the state", {"Ch1.counter", "Ch1.fromPlc", "Ch1.state"}, 1},
        {"one read", {"Ch1.state"}, 1},
        {"125 registers", {"Ch1.first", "Ch1.last124"}, 1},
        {"126 registers", {"Ch1.first", "Ch1.last125"}, 2},
        {"far apart", {"Ch1.ack", "Ch1.state", "Ch1.far"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Server server;
        Access a(server.port());
        const TagTable tags = ParseTagFile(kTags, "tick.tags", "Ch1");
        for (int tick = 1; tick <= 4; ++tick) {
            SCOPED_TRACE("tick " + std::to_string(tick));
            // Values of this tick, set before it: each read answers the PLC's value.
            std::vector<std::uint16_t> values;
            for (std::size_t i = 0; i < c.reads.size(); ++i) {
                values.push_back(static_cast<std::uint16_t>(tick * 100 + i));
                Set(server, tags.at(c.reads[i]).address, values.back());
            }
            const long before = Requests(server);
            a.plc->beginTick();
            for (std::size_t i = 0; i < c.reads.size(); ++i) {
                const Variant v = a.plc->ReadVariable(c.reads[i]);
                EXPECT_EQ(v.isArray() ? v.at(0).toI2() : v.toI2(), values[i]) << c.reads[i];
            }
            a.plc->endTick();
            EXPECT_EQ(Requests(server) - before,
                      tick == 1 ? static_cast<long>(c.reads.size()) : c.requestsFromTheSecondTick);
        }
    }
}

// A write on the channel drops what the tick read: the read after it goes to the PLC and
// sees the PLC's answer to the write; outside a tick every read goes to the PLC.
TEST(ModbusTick, AReadAfterAWriteAndOutsideATickGoesToThePlc) {
    Server server;
    AcknowledgeRecords(server, 40);
    Access a(server.port());
    const auto tick = [&] {
        a.plc->beginTick();
        const std::int16_t before = Read(*a.plc, "Ch1.ack");
        Read(*a.plc, "Ch1.state");
        Variant record = Variant::Array(VarType::I2, 0, 39);
        for (int i = 0; i < 40; ++i)
            record.set(i, Variant::I2(static_cast<std::int16_t>(before + 1)));
        a.plc->WriteVariable("Ch1.record", record);
        const std::int16_t after = Read(*a.plc, "Ch1.ack");
        Read(*a.plc, "Ch1.state");
        a.plc->endTick();
        return std::pair(before, after);
    };
    tick();  // learns the span
    const long before = Requests(server);
    const auto [was, now] = tick();
    EXPECT_EQ(now, was + 1);
    // The span, the write, and both reads after it alone.
    EXPECT_EQ(Requests(server) - before, 4);

    // Outside a tick: each read asks the PLC.
    Set(server, 40, 7);
    const long outside = Requests(server);
    EXPECT_EQ(Read(*a.plc, "Ch1.ack"), 7);
    Set(server, 150, 8);
    EXPECT_EQ(Read(*a.plc, "Ch1.state"), 8);
    EXPECT_EQ(Requests(server) - outside, 2);

    // A tick ended early (a notification in its middle): the reads after go to the PLC.
    a.plc->beginTick();
    EXPECT_EQ(Read(*a.plc, "Ch1.ack"), 7);
    a.plc->endTick();
    Set(server, 150, 9);
    const long ended = Requests(server);
    EXPECT_EQ(Read(*a.plc, "Ch1.state"), 9);
    a.plc->endTick();  // the host's own end: no effect
    EXPECT_EQ(Requests(server) - ended, 1);
}

// The one request of a tick fails as the first read alone would, and so does one sent
// ahead of the tick: the same error, the same record on the link and the same report; the
// tick's later reads go to the PLC as before.
TEST(ModbusTick, AFailingSpanFailsAsTheReadAloneWould) {
    struct Case {
        const char* what;
        bool gone;  // the server stopped; else it stopped answering
    };
    enum Marks { Alone, Marked, SentAhead };
    for (const Case& c : {Case{"server gone", true}, Case{"no answer", false}}) {
        SCOPED_TRACE(c.what);
        auto server = std::make_unique<Server>();
        const int port = server->port();
        std::vector<std::unique_ptr<Access>> accesses;
        for (int i = 0; i < 3; ++i) accesses.push_back(std::make_unique<Access>(port, 300));
        const auto tick = [&](Access& a, Marks marks) {
            std::vector<std::optional<Error>> errors;
            if (marks == SentAhead) a.plc->readAhead();
            if (marks != Alone) a.plc->beginTick();
            errors.push_back(FailureOf([&] { Read(*a.plc, "Ch1.counter"); }));
            errors.push_back(FailureOf([&] { Read(*a.plc, "Ch1.state"); }));
            if (marks != Alone) a.plc->endTick();
            return errors;
        };
        for (int i = 0; i < 3; ++i) tick(*accesses[i], Marks(i));
        const long before = Requests(*server);
        if (c.gone)
            server.reset();
        else
            server->pause(true);
        std::vector<std::vector<std::optional<Error>>> errors;
        for (int i = 0; i < 3; ++i) errors.push_back(tick(*accesses[i], Marks(i)));
        const Access& alone = *accesses[Alone];
        const auto& s = errors[Alone];
        for (const Marks marks : {Marked, SentAhead}) {
            SCOPED_TRACE(marks == Marked ? "marked" : "sent ahead");
            const Access& merged = *accesses[marks];
            const auto& m = errors[marks];
            for (std::size_t i = 0; i < 2; ++i) {
                SCOPED_TRACE(i);
                ASSERT_TRUE(m[i] && s[i]);
                EXPECT_EQ(m[i]->number(), s[i]->number());
                EXPECT_EQ(m[i]->description(), s[i]->description());
            }
            EXPECT_EQ(m[0]->number(), c.gone ? error::kConnection : error::kTimeout);
            // The tick's second read is held back in the channel's quiet second.
            if (!c.gone) {
                EXPECT_NE(m[1]->description().find(": not sent: "), std::string::npos);
            }
            const auto ml = merged.link->status(), sl = alone.link->status();
            EXPECT_FALSE(ml.up);
            EXPECT_EQ(ml.lastErrorNumber, sl.lastErrorNumber);
            EXPECT_EQ(ml.lastError, sl.lastError);
            ASSERT_EQ(merged.reports.said.size(), 1u);
            ASSERT_EQ(alone.reports.said.size(), 1u);
            EXPECT_EQ(merged.reports.said[0].number, error::kNotAnswering);
            EXPECT_EQ(merged.reports.said[0].text, alone.reports.said[0].text);
        }
        if (!c.gone) {
            EXPECT_EQ(Requests(*server), before);
            server->pause(false);
        }
    }
}

// A read sent ahead of a tick is the tick's first read: the tick makes no request of its
// own for it. When the channel is used otherwise first (a notification's write, a read
// outside the tick, a first read outside the span), that use drops the answer and goes to
// the PLC, and every later answer meets its own request.
TEST(ModbusTick, AReadSentAheadIsTakenByTheTickOrDroppedByTheNextUse) {
    struct Case {
        const char* what;
        // What the access does between the read sent ahead and the tick's reads.
        void (*between)(ModbusPlc&, Server&);
        std::int16_t counter;  // what the tick reads of the counter
        long requests;         // from the read sent ahead to the end of the tick
    };
    const auto record = [](ModbusPlc& plc, Server&) {
        Variant r = Variant::Array(VarType::I2, 0, 39);
        for (int i = 0; i < 40; ++i) r.set(i, Variant::I2(77));
        plc.WriteVariable("Ch1.record", r);
    };
    const std::vector<Case> cases = {
        {"taken by the tick", [](ModbusPlc&, Server&) {}, 3, 1},
        {"a write before the tick", +record, 77, 3},
        {"a read outside the tick", [](ModbusPlc& plc, Server&) { Read(plc, "Ch1.far"); }, 3, 3},
        // The answer to the first is dropped: the tick reads what the second asked for.
        {"sent again after a change",
         [](ModbusPlc& plc, Server& server) {
             Set(server, 140, 9);
             plc.readAhead();
         },
         9, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Server server;
        AcknowledgeRecords(server, 140);
        Access a(server.port());
        const auto tick = [&](std::int16_t counter, std::int16_t state) {
            a.plc->beginTick();
            EXPECT_EQ(Read(*a.plc, "Ch1.counter"), counter);
            EXPECT_EQ(Read(*a.plc, "Ch1.state"), state);
            a.plc->endTick();
        };
        Set(server, 140, 1);
        Set(server, 150, 2);
        tick(1, 2);  // learns the span
        Set(server, 140, 3);
        const long before = Requests(server);
        a.plc->readAhead();
        c.between(*a.plc, server);
        tick(c.counter, 2);
        EXPECT_EQ(Requests(server) - before, c.requests);

        // A tick that reads nothing of the read sent ahead, then reads outside a tick and
        // the ticks after: each answer is its own request's.
        a.plc->readAhead();
        a.plc->beginTick();
        a.plc->endTick();
        Set(server, 1000, 5);
        EXPECT_EQ(Read(*a.plc, "Ch1.first"), 5);
        Set(server, 150, 6);
        a.plc->readAhead();
        tick(c.counter, 6);
        EXPECT_TRUE(a.link->status().up);
        EXPECT_TRUE(a.reports.said.empty());
    }
}

// A PLC that refuses the span (it has no registers between the variables) but answers
// each variable: the reads go alone, without a failure, from then on.
TEST(ModbusTick, ASpanThePlcRefusesIsNotAskedAgain) {
    Server server;
    server.with([](ModbusServer& s) {
        s.refuseRead = [](int address, int count) {
            return address <= 141 && address + count > 142;
        };
        s.reg(140) = 3;
        s.reg(150) = 4;
        return 0;
    });
    Access a(server.port());
    for (int tick = 1; tick <= 3; ++tick) {
        SCOPED_TRACE(tick);
        const long before = Requests(server);
        a.plc->beginTick();
        EXPECT_EQ(Read(*a.plc, "Ch1.counter"), 3);
        EXPECT_EQ(Read(*a.plc, "Ch1.state"), 4);
        a.plc->endTick();
        // The second tick asks for the span once.
        EXPECT_EQ(Requests(server) - before, tick == 2 ? 3 : 2);
    }
    EXPECT_TRUE(a.link->status().up);
    EXPECT_TRUE(a.reports.said.empty());
}
