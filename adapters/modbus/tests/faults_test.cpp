// The Modbus PLC access against PLCs that answer wrongly: an answer dribbled one byte
// every 200 ms, an answer with another unit id or another transaction id. Each request
// ends within its response time-out, each fault is raised with its number and reported
// once as the PLC not answering, and once the PLC answers properly again that is reported
// once too. Also how an answer is framed as it arrives (whole, in segments, cut short,
// with a length field that lies, garbage, an exception) and the check of an answer frame
// against its request, case by case.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "FaultyServer.h"
#include "Frames.h"
#include "Link.h"
#include "ModbusPlc.h"
#include "ServerThread.h"
#include "TagFile.h"
#include "outside/Error.h"

using namespace ravonel;
using namespace ravonel::modbus;
using ravonel::modbus::testing::Fault;
using ravonel::modbus::testing::FaultyServer;
using ravonel::modbus::testing::ServerThread;
using Ms = std::chrono::milliseconds;

namespace {

constexpr const char* kCounter = "Ch1.M1_T_ravonel<.mM1_rv_datazsauf>";

struct Recorded : adapters::ComponentReports {
    struct Line {
        std::int32_t number;
        std::string description, source, procedure;
    };
    void report(std::int32_t number, const std::string& description, const std::string& source,
                const std::string& procedure) override {
        lines.push_back({number, description, source, procedure});
    }
    int count(std::int32_t number) const {
        int n = 0;
        for (const Line& l : lines) n += l.number == number ? 1 : 0;
        return n;
    }
    std::vector<Line> lines;
};

ChannelSettings Channel(const std::string& name, int port, int timeoutMs) {
    ChannelSettings c;
    c.name = name;
    c.host = "127.0.0.1";
    c.port = port;
    c.responseTimeoutMs = timeoutMs;
    c.tagFile = "test.tags";
    c.tags = ParseTagFile(name + ".M1_T_ravonel<.mM1_rv_datazsauf> 0x200 i2\n" + name +
                              ".M1_T_ravonel<.mM1_rv_datazs> 0x100 i2 40\n",
                          c.tagFile, name);
    return c;
}

struct Outcome {
    Ms took{};
    std::optional<Error> error;
    Variant value;
};

Outcome Read(ModbusPlc& plc, const std::string& name = kCounter) {
    Outcome o;
    const auto start = std::chrono::steady_clock::now();
    try {
        o.value = plc.ReadVariable(name);
    } catch (const Error& e) {
        o.error = e;
    }
    o.took = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
    return o;
}

bool HeldBack(const Outcome& o) {
    return o.error && o.error->description().find(": not sent: ") != std::string::npos;
}

// The first read that is not held back by the quiet second after a time-out.
Outcome ReadAsked(ModbusPlc& plc, const std::string& name = kCounter) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Outcome o = Read(plc, name);
    while (HeldBack(o) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(Ms(20));
        o = Read(plc, name);
    }
    return o;
}

}  // namespace

// Each fault fails every request with its number within the response time-out, the first
// failure reports the PLC not answering with the channel, the peer and the error, later
// ones report nothing; an answer that does not fit costs its connection. Once the server
// answers properly, the next request gets the value and the PLC is reported answering.
TEST(ModbusPlcFaults, EachFaultIsReportedOnceAndEachRequestEndsInTime) {
    constexpr int kTimeoutMs = 500;
    const struct {
        const char* name;
        Fault fault;
        std::int32_t number;
        const char* says;
        bool reconnects;
    } cases[] = {
        {"one byte every 200 ms", Fault::Dribble, error::kTimeout, ": read: no answer from ",
         false},
        {"another unit id", Fault::WrongUnit, error::kProtocol,
         ": read: the answer of PEER does not fit the request: the answer's unit id "
         "8 is not the request's 7",
         true},
        {"another transaction id", Fault::WrongTransaction, error::kProtocol,
         "does not fit the request: the answer's transaction id ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyServer server;
        server.inner().with([](ModbusServer& s) { return s.reg(0x200) = 5; });
        auto link = std::make_shared<adapters::LinkMonitor>();
        Recorded reports;
        std::vector<ChannelSettings> channels{Channel("Ch1", server.port(), kTimeoutMs)};
        channels[0].unitId = 7;
        ModbusPlc plc(std::move(channels), link, &reports);
        const std::string peer = "127.0.0.1:" + std::to_string(server.port());
        std::string says = c.says;
        if (const auto at = says.find("PEER"); at != std::string::npos) says.replace(at, 4, peer);

        const Outcome good = Read(plc);
        ASSERT_FALSE(good.error) << good.error->description();
        EXPECT_TRUE(good.value == Variant::I2(5));
        EXPECT_TRUE(link->status().up);
        EXPECT_TRUE(reports.lines.empty());

        server.fault = c.fault;
        for (int call = 0; call < 3; ++call) {
            SCOPED_TRACE(call);
            const int connections = server.connections;
            const Outcome o = ReadAsked(plc);
            ASSERT_TRUE(o.error);
            EXPECT_EQ(o.error->number(), c.number);
            EXPECT_EQ(o.error->source(), kSource);
            EXPECT_EQ(o.error->description().rfind(std::string(kCounter) + ": read: ", 0), 0u);
            EXPECT_NE(o.error->description().find(says), std::string::npos)
                << o.error->description();
            // Bounded by the response time-out: the precise figure is in the README.
            EXPECT_LT(o.took, Ms(2 * kTimeoutMs));
            // The answer that did not fit closed the connection: each call opens one.
            if (c.reconnects && call > 0) {
                EXPECT_EQ(server.connections, connections + 1);
            }
            const adapters::LinkStatus s = link->status();
            EXPECT_FALSE(s.up);
            EXPECT_EQ(s.lastErrorNumber, c.number);
            EXPECT_EQ(s.lastError, o.error->description());
            ASSERT_EQ(reports.lines.size(), 1u);
            EXPECT_EQ(reports.lines[0].number, error::kNotAnswering);
            EXPECT_EQ(reports.lines[0].source, kSource);
            EXPECT_EQ(reports.lines[0].procedure, "ReadVariable");
            EXPECT_EQ(
                reports.lines[0].description.rfind("PLC not answering: channel Ch1, " + peer +
                                                       ": error " + std::to_string(c.number) + ": ",
                                                   0),
                0u)
                << reports.lines[0].description;
        }

        server.fault = Fault::None;
        server.inner().with([](ModbusServer& s) { return s.reg(0x200) = 6; });
        const Outcome back = ReadAsked(plc);
        ASSERT_FALSE(back.error) << back.error->description();
        EXPECT_TRUE(back.value == Variant::I2(6));
        EXPECT_TRUE(link->status().up);
        ASSERT_EQ(reports.lines.size(), 2u);
        EXPECT_EQ(reports.lines[1].number, error::kAnswering);
        EXPECT_EQ(reports.lines[1].description, "PLC answering again: channel Ch1, " + peer);
        for (int call = 0; call < 3; ++call) EXPECT_FALSE(Read(plc).error);
        EXPECT_EQ(reports.lines.size(), 2u);
    }
}

// Each form in which an answer can arrive: the answer is taken however it is split,
// within the response time-out; an answer cut short, one whose length field counts more
// than the request's answer has or fewer bytes than follow, and bytes that are no answer
// fail the request with their number and cost the connection; an exception answer fails it
// with 464 and keeps the connection. After each, a proper answer is taken again.
TEST(ModbusPlcFaults, AnswersAreFramedHoweverTheyArrive) {
    constexpr int kTimeoutMs = 1000;
    constexpr const char* kRecord = "Ch1.M1_T_ravonel<.mM1_rv_datazs>";
    const struct {
        const char* name;
        Fault fault;
        const char* variable;
        std::int32_t number;  // 0: the value is read
        const char* says;
        bool keepsConnection;
    } cases[] = {
        {"in one segment", Fault::None, kRecord, 0, "", true},
        {"in two segments", Fault::TwoSegments, kRecord, 0, "", true},
        {"one byte a millisecond", Fault::ByteByByte, kRecord, 0, "", true},
        {"half, then the connection closed", Fault::HalfThenClose, kCounter, error::kConnection,
         ": read: the connection to PEER failed: ", false},
        {"half, then silence", Fault::HalfThenSilence, kRecord, error::kTimeout,
         ": read: no answer from PEER within 1000 ms", false},
        {"another transaction id", Fault::WrongTransaction, kRecord, error::kProtocol,
         ": read: the answer of PEER does not fit the request: the answer's transaction id ",
         false},
        {"a length field larger than the answer", Fault::LengthTooLarge, kRecord, error::kProtocol,
         "does not fit the request: the answer's length field counts 65535 bytes, an answer to "
         "the request has at most 83",
         false},
        {"a length field smaller than the answer", Fault::LengthTooSmall, kCounter,
         error::kProtocol,
         "does not fit the request: the answer's length field counts 4 bytes, the answer has 5",
         false},
        {"no Modbus answer", Fault::Garbage, kCounter, error::kProtocol,
         "does not fit the request: the answer's transaction id 18516 is not the request's ",
         false},
        {"an exception answer", Fault::Exception, kCounter, error::kException,
         ": read: the server PEER refused the request: ", true},
    };
    const Variant record = [] {
        Variant a = Variant::Array(VarType::I2, 0, 39);
        for (int i = 0; i < 40; ++i) a.set(i, Variant::I2(static_cast<std::int16_t>(3 * i + 1)));
        return a;
    }();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyServer server;
        server.inner().with([](ModbusServer& s) {
            for (int i = 0; i < 40; ++i) s.reg(0x100 + i) = static_cast<std::uint16_t>(3 * i + 1);
            return s.reg(0x200) = 5;
        });
        auto link = std::make_shared<adapters::LinkMonitor>();
        ModbusPlc plc({Channel("Ch1", server.port(), kTimeoutMs)}, link);
        const std::string peer = "127.0.0.1:" + std::to_string(server.port());
        std::string says = c.says;
        if (const auto at = says.find("PEER"); at != std::string::npos) says.replace(at, 4, peer);
        const Variant expected = c.variable == kRecord ? record : Variant::I2(5);
        ASSERT_FALSE(Read(plc, c.variable).error);
        const int connections = server.connections;

        server.fault = c.fault;
        const Outcome o = Read(plc, c.variable);
        if (c.number == 0) {
            ASSERT_FALSE(o.error) << o.error->description();
            EXPECT_TRUE(o.value == expected);
        } else {
            ASSERT_TRUE(o.error);
            EXPECT_EQ(o.error->number(), c.number);
            EXPECT_EQ(o.error->description().rfind(std::string(c.variable) + ": read: ", 0), 0u);
            EXPECT_NE(o.error->description().find(says), std::string::npos)
                << o.error->description();
        }
        // Bounded by the response time-out: a request taken again over a new connection
        // after the close shares the same time.
        EXPECT_LT(o.took, Ms(2 * kTimeoutMs));
        EXPECT_EQ(link->status().up, c.number == 0 || c.number == error::kException);

        server.fault = Fault::None;
        const Outcome back = ReadAsked(plc, c.variable);
        ASSERT_FALSE(back.error) << back.error->description();
        EXPECT_TRUE(back.value == expected);
        if (c.keepsConnection) {
            EXPECT_EQ(server.connections, connections);
        } else {
            EXPECT_GT(server.connections, connections);
        }
    }
}

// A write whose answer dribbles ends within the response time-out too.
TEST(ModbusPlcFaults, DribbledAnswerEndsAWriteWithinTheTimeOut) {
    FaultyServer server;
    server.fault = Fault::Dribble;
    ModbusPlc plc({Channel("Ch1", server.port(), 300)});
    Variant record = Variant::Array(VarType::I2, 0, 39);
    const auto start = std::chrono::steady_clock::now();
    try {
        plc.WriteVariable("Ch1.M1_T_ravonel<.mM1_rv_datazs>", record);
        ADD_FAILURE() << "written";
    } catch (const Error& e) {
        EXPECT_EQ(e.number(), error::kTimeout) << e.description();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, Ms(600));
}

// A Modbus exception is the PLC's own answer: the call fails with it, but the PLC counts
// as answering, and it is not reported as an outage, nor does it end one.
TEST(ModbusPlcFaults, ExceptionAnswerCountsAsAnswered) {
    ServerThread server;
    server.with([](ModbusServer& s) {
        s.refuseWrite = [](int, int) { return true; };
        return 0;
    });
    auto link = std::make_shared<adapters::LinkMonitor>();
    Recorded reports;
    ModbusPlc plc({Channel("Ch1", server.port(), 500)}, link, &reports);
    for (int call = 0; call < 3; ++call) {
        try {
            plc.WriteVariable(kCounter, Variant::I2(1));
            ADD_FAILURE() << "written";
        } catch (const Error& e) {
            EXPECT_EQ(e.number(), error::kException);
        }
        EXPECT_TRUE(link->status().up);
    }
    EXPECT_TRUE(reports.lines.empty());
}

// With two channels, one PLC gone and one answering: the outage is reported once, and
// the answering channel does not report the PLC back while the other still fails.
TEST(ModbusPlcFaults, PlcAnswersAgainWhenEveryChannelAnswers) {
    ServerThread alive;
    int gonePort = 0;
    auto gone = std::make_unique<ServerThread>();
    gonePort = gone->port();
    gone.reset();
    auto link = std::make_shared<adapters::LinkMonitor>();
    Recorded reports;
    ModbusPlc plc({Channel("Ch1", alive.port(), 500), Channel("Ch2", gonePort, 500)}, link,
                  &reports);
    const std::string counter2 = "Ch2.M1_T_ravonel<.mM1_rv_datazsauf>";
    for (int tick = 0; tick < 3; ++tick) {
        EXPECT_FALSE(Read(plc).error);
        const Outcome o = Read(plc, counter2);
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->number(), error::kConnection);
    }
    EXPECT_FALSE(link->status().up);
    ASSERT_EQ(reports.lines.size(), 1u);
    EXPECT_EQ(reports.count(error::kNotAnswering), 1);
    EXPECT_NE(reports.lines[0].description.find(
                  "channel Ch2, 127.0.0.1:" + std::to_string(gonePort) + ": error 462: "),
              std::string::npos)
        << reports.lines[0].description;

    ServerThread again(gonePort);
    EXPECT_FALSE(Read(plc, counter2).error);
    EXPECT_FALSE(Read(plc).error);
    EXPECT_TRUE(link->status().up);
    EXPECT_EQ(reports.count(error::kAnswering), 1);
    EXPECT_EQ(reports.lines.size(), 2u);
}

// The check of an answer against its request, by the fields a PLC can get wrong.
TEST(Frames, AnswersAreCheckedAgainstTheirRequest) {
    const std::vector<std::uint8_t> read = ReadRequest(0x1234, 7, 0x100, 2);
    EXPECT_EQ(read, (std::vector<std::uint8_t>{0x12, 0x34, 0, 0, 0, 6, 7, 3, 1, 0, 0, 2}));
    const std::uint16_t values[] = {0xABCD, 1};
    const std::vector<std::uint8_t> write = WriteRequest(9, 7, 0x100, 2, values);
    EXPECT_EQ(write, (std::vector<std::uint8_t>{0, 9, 0, 0, 0, 11, 7, 0x10, 1, 0, 0, 2, 4, 0xAB,
                                                0xCD, 0, 1}));
    using Bytes = std::vector<std::uint8_t>;
    const Bytes readAnswer{0x12, 0x34, 0, 0, 0, 7, 7, 3, 4, 0xAB, 0xCD, 0, 1};
    const Bytes writeAnswer{0, 9, 0, 0, 0, 6, 7, 0x10, 1, 0, 0, 2};
    auto with = [](Bytes b, std::size_t at, std::uint8_t value) {
        b[at] = value;
        return b;
    };
    const struct {
        const char* name;
        const Bytes& request;
        Bytes answer;
        Answer::Kind kind;
        const char* says;
    } cases[] = {
        {"a read that fits", read, readAnswer, Answer::Fits, ""},
        {"a write that fits", write, writeAnswer, Answer::Fits, ""},
        {"another transaction id", read, with(readAnswer, 1, 0x35), Answer::Misfit,
         "the answer's transaction id 4661 is not the request's 4660"},
        {"another protocol id", read, with(readAnswer, 3, 1), Answer::Misfit,
         "the answer's protocol id is 1, not 0"},
        {"a length field that does not count the bytes", read, with(readAnswer, 5, 9),
         Answer::Misfit, "the answer's length field counts 9 bytes, the answer has 7"},
        {"another unit id", read, with(readAnswer, 6, 1), Answer::Misfit,
         "the answer's unit id 1 is not the request's 7"},
        {"an exception", read, Bytes{0x12, 0x34, 0, 0, 0, 3, 7, 0x83, 2}, Answer::Exception, ""},
        {"an exception for another function", read, Bytes{0x12, 0x34, 0, 0, 0, 3, 7, 0x90, 2},
         Answer::Misfit, "the answer's function code 0x90 is not the request's 0x03"},
        {"another function", write, with(writeAnswer, 7, 6), Answer::Misfit,
         "the answer's function code 0x06 is not the request's 0x10"},
        {"fewer registers", read, Bytes{0x12, 0x34, 0, 0, 0, 5, 7, 3, 2, 0xAB, 0xCD},
         Answer::Misfit, "the answer holds 1 registers, the request asked for 2"},
        {"another address confirmed", write, with(writeAnswer, 9, 1), Answer::Misfit,
         "the answer does not confirm the registers written"},
        {"another quantity confirmed", write, with(writeAnswer, 11, 3), Answer::Misfit,
         "the answer does not confirm the registers written"},
        {"too short", read, Bytes{0x12, 0x34, 0, 0, 0, 2, 7, 3}, Answer::Misfit,
         "the answer has 8 bytes, too few for one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t registers[2] = {0, 0};
        const Answer a =
            CheckAnswer(c.request, c.answer.data(), static_cast<int>(c.answer.size()), registers);
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.misfit, c.says);
        if (c.kind == Answer::Exception) {
            EXPECT_EQ(a.exception, 2);
        }
        if (std::string(c.name) == "a read that fits") {
            EXPECT_EQ(registers[0], 0xABCD);
            EXPECT_EQ(registers[1], 1);
        }
    }
}
