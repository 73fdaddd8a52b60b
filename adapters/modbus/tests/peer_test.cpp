// The Modbus PLC access against an independent Modbus TCP server (the npm package
// modbus-serial, run by node): values whose registers the other side set, values we
// write read back as plain registers, and every request within the protocol's limits.
// RAVONEL_NODE names node and RAVONEL_PEER_SERVER the server script; NODE_PATH finds
// the package.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "Child.h"
#include "ModbusPlc.h"
#include "TagFile.h"
#include "outside/Error.h"

using namespace ravonel;
using namespace ravonel::modbus;
using ravonel::testing::Child;

namespace {

constexpr const char* kTags =
    "Ch1.long_hf   100  i4\n"
    "Ch1.float_hf  200  r4\n"
    "Ch1.wide      300  i2 300\n"
    "Ch1.record    1000 i2 300\n"
    "Ch1.longs     2000 i4 100\n"
    "Ch1.longs_raw 2000 i2 200\n";

struct Request {
    std::string kind;
    int address = 0;
    int count = 0;
};

class PeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* node = std::getenv("RAVONEL_NODE");
        const char* script = std::getenv("RAVONEL_PEER_SERVER");
        ASSERT_TRUE(node && *node && script && *script)
            << "RAVONEL_NODE and RAVONEL_PEER_SERVER must name node and peer_server.js";
        // The port is taken by the server itself; a port that became busy meanwhile is
        // tried again with another.
        for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
            const int port = ravonel::testing::FreePort();
            server_ = std::make_unique<Child>(
                std::vector<std::string>{node, script, std::to_string(port)});
            const auto line = server_->line(20000);
            if (line && *line == "listening " + std::to_string(port)) port_ = port;
        }
        ASSERT_NE(port_, 0) << "the peer server did not start:\n" << server_->output();
    }

    std::unique_ptr<ModbusPlc> Plc(WordOrder order) {
        // Two tag tables over the same registers can be told apart only by name, so the
        // raw view of the 32-bit array is a tag of its own.
        ChannelSettings c;
        c.name = "Ch1";
        c.host = "127.0.0.1";
        c.port = port_;
        c.wordOrder = order;
        c.tagFile = "peer.tags";
        std::string text = kTags;
        // Overlapping tags are refused by the tag file, so the raw view comes separately.
        c.tags = ParseTagFile(text.substr(0, text.find("Ch1.longs_raw")), c.tagFile);
        c.tags.merge(ParseTagFile(text.substr(text.find("Ch1.longs_raw")), c.tagFile));
        std::vector<ChannelSettings> channels;
        channels.push_back(std::move(c));
        return std::make_unique<ModbusPlc>(std::move(channels));
    }

    // The requests the server saw since the last call; fails on one over the limits.
    std::vector<Request> Requests(std::size_t expected) {
        std::vector<Request> seen;
        while (seen.size() < expected) {
            const auto line = server_->line(5000);
            if (!line) break;
            std::istringstream in(*line);
            Request r;
            in >> r.kind;
            if (r.kind == "over-limit") ADD_FAILURE() << *line;
            in >> r.address >> r.count;
            seen.push_back(r);
        }
        EXPECT_EQ(seen.size(), expected) << server_->output();
        return seen;
    }

    std::unique_ptr<Child> server_;
    int port_ = 0;
};

}  // namespace

TEST_F(PeerTest, ReadsValuesTheOtherSideSet) {
    auto plc = Plc(WordOrder::HighFirst);
    EXPECT_TRUE(plc->ReadVariable("Ch1.long_hf") == Variant::I4(0x12345678));
    EXPECT_TRUE(plc->ReadVariable("Ch1.float_hf") == Variant::R4(1.5f));
    const Variant wide = plc->ReadVariable("Ch1.wide");
    ASSERT_EQ(wide.ubound(), 299);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(wide.at(i).toI2(), i * 3 - 100) << i;
    const auto requests = Requests(4);
    for (const Request& r : requests) EXPECT_LE(r.count, 125);
    auto low = Plc(WordOrder::LowFirst);
    EXPECT_TRUE(low->ReadVariable("Ch1.long_hf") == Variant::I4(0x56781234));
}

TEST_F(PeerTest, WritesRegistersTheOtherSideKeeps) {
    for (WordOrder order : {WordOrder::HighFirst, WordOrder::LowFirst}) {
        SCOPED_TRACE(order == WordOrder::HighFirst ? "high-first" : "low-first");
        auto plc = Plc(order);
        Variant record = Variant::Array(VarType::I2, 0, 299);
        for (int i = 0; i < 300; ++i)
            record.set(i, Variant::I2(static_cast<std::int16_t>(1000 - i)));
        plc->WriteVariable("Ch1.record", record);
        const auto writes = Requests(3);
        ASSERT_EQ(writes.size(), 3u);
        for (const Request& w : writes) {
            EXPECT_EQ(w.kind, "write");
            EXPECT_LE(w.count, 123);
        }
        EXPECT_EQ(writes.back().address, 1000);  // the counter's part last
        EXPECT_TRUE(plc->ReadVariable("Ch1.record") == record);
        Requests(3);

        Variant longs = Variant::Array(VarType::I4, 0, 99);
        for (int i = 0; i < 100; ++i) longs.set(i, Variant::I4(i * 65536 + 7));
        plc->WriteVariable("Ch1.longs", longs);
        Requests(2);
        const Variant raw = plc->ReadVariable("Ch1.longs_raw");
        Requests(2);
        for (int i = 0; i < 100; ++i) {
            const int first = raw.at(2 * i).toI2(), second = raw.at(2 * i + 1).toI2();
            if (order == WordOrder::HighFirst) {
                ASSERT_EQ(first, i);
                ASSERT_EQ(second, 7);
            } else {
                ASSERT_EQ(first, 7);
                ASSERT_EQ(second, i);
            }
        }
        EXPECT_TRUE(plc->ReadVariable("Ch1.longs") == longs);
        Requests(2);
    }
}

TEST_F(PeerTest, ServerGoneIsAConnectionFailure) {
    auto plc = Plc(WordOrder::HighFirst);
    plc->ReadVariable("Ch1.long_hf");
    server_->stop();
    try {
        plc->ReadVariable("Ch1.long_hf");
        ADD_FAILURE() << "read succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.number(), error::kConnection);
        EXPECT_EQ(e.description().rfind("Ch1.long_hf: read: ", 0), 0u) << e.description();
    }
}
