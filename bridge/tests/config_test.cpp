#include "Config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "outside/PosixSystem.h"

namespace {

namespace fs = std::filesystem;
using namespace ravonel::bridge;

constexpr const char* kGoodMachine =
    "[DataServer]\nKind=mqtt\nHost=127.0.0.1\nClientId=b1\nTopicPrefix=plant\n[Plc]\nKind=modbus\n";

class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/ravonel-bridge-config-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const std::string& name, const std::string& text) {
        fs::create_directories((dir_ / name).parent_path());
        std::ofstream(dir_ / name) << text;
    }
    BridgeConfig read() { return ReadBridgeConfig(system_, file()); }
    std::string file() const { return (dir_ / "bridge.ini").string(); }

    fs::path dir_;
    ravonel::PosixSystem system_;
};

TEST_F(ConfigTest, ReadsMachinesWithTheirFoldersAndTheDefaults) {
    write("bridge.ini",
          "[Bridge]\nMachines = M1, line2.M7\n"
          "[Machine M1]\nNumber=2\nDesignation=M1\nFolder=m1/\n"
          "[Machine line2.M7]\nNumber=-3\nCurrent=0\nDesignation=M7\nFolder=" +
              (dir_ / "abs").string() + "\n");
    write("m1/Ravonel.ini", kGoodMachine);
    write("abs/Ravonel.ini", "[DataServer]\nKind=sim\n[Plc]\nKind=sim\n");
    const BridgeConfig c = read();
    EXPECT_EQ(c.metrics.host, "127.0.0.1");
    EXPECT_EQ(c.metrics.port, kDefaultMetricsPort);
    EXPECT_EQ(c.language, 1033);
    EXPECT_EQ(c.texts, "");
    ASSERT_EQ(c.machines.size(), 2u);
    EXPECT_EQ(c.machines[0].name, "M1");
    EXPECT_EQ(c.machines[0].number, 2);
    EXPECT_EQ(c.machines[0].current, 1);
    EXPECT_EQ(c.machines[0].folder, (dir_ / "m1").string());
    EXPECT_EQ(c.machines[0].iniFile, (dir_ / "m1/Ravonel.ini").string());
    EXPECT_EQ(c.machines[1].name, "line2.M7");
    EXPECT_EQ(c.machines[1].number, -3);
    EXPECT_EQ(c.machines[1].current, 0);
    EXPECT_EQ(c.machines[1].folder, (dir_ / "abs").string());
}

TEST_F(ConfigTest, ListenTakesHostAndPortWithIpv6InBrackets) {
    struct Row {
        const char* text;
        const char* host;
        int port;
    };
    for (const Row& r :
         {Row{"127.0.0.1:0", "127.0.0.1", 0}, Row{"0.0.0.0:9100", "0.0.0.0", 9100},
          Row{"[::1]:9464", "::1", 9464}, Row{"localhost:65535", "localhost", 65535}}) {
        std::string host;
        int port = -1;
        ParseListen(r.text, "w", host, port);
        EXPECT_EQ(host, r.host) << r.text;
        EXPECT_EQ(port, r.port) << r.text;
    }
    for (const char* bad :
         {"9464", ":9464", "host:", "host:65536", "host:12a", "[::1:9464", "[]:1"}) {
        std::string host;
        int port = -1;
        EXPECT_THROW(ParseListen(bad, "w", host, port), ConfigError) << bad;
    }
}

// Each bad configuration gives one message naming the file, the section and the key.
TEST_F(ConfigTest, BadConfigurationNamesFileSectionAndKey) {
    const std::string m1 = "[Machine M1]\nNumber=1\nDesignation=M1\nFolder=m1\n";
    const std::string m2 = "[Machine M2]\nNumber=1\nDesignation=M2\nFolder=m2\n";
    struct Row {
        std::string bridge;
        std::string m1Ini;  // m1/Ravonel.ini
        std::string where;  // the file, relative to the folder, then the message's middle
    };
    const std::vector<Row> rows = {
        {"", kGoodMachine, "bridge.ini, section [Bridge], key Machines: missing"},
        {"[Bridge]\nMachines=M1,,M2\n" + m1 + m2, kGoodMachine,
         "bridge.ini, section [Bridge], key Machines: \"\" is not a machine name"},
        {"[Bridge]\nMachines=M1,m1\n" + m1, kGoodMachine,
         "bridge.ini, section [Bridge], key Machines: \"m1\" is named twice"},
        {"[Bridge]\nMachines=M 1\n", kGoodMachine,
         "bridge.ini, section [Bridge], key Machines: \"M 1\" is not a machine name"},
        {"[Bridge]\nMachines=M1\nListen=9464\n" + m1, kGoodMachine,
         "bridge.ini, section [Bridge], key Listen: \"9464\" is not HOST:PORT"},
        {"[Bridge]\nMachines=M1\nLanguage=en\n" + m1, kGoodMachine,
         "bridge.ini, section [Bridge], key Language"},
        {"[Bridge]\nMachines=M1,M2\n" + m1, kGoodMachine,
         "bridge.ini, section [Machine M2], key Number: missing"},
        {"[Bridge]\nMachines=M1\n[Machine M1]\nNumber=40000\nDesignation=M1\nFolder=m1\n",
         kGoodMachine, "bridge.ini, section [Machine M1], key Number"},
        {"[Bridge]\nMachines=M1\n[Machine M1]\nNumber=1\nFolder=m1\n", kGoodMachine,
         "bridge.ini, section [Machine M1], key Designation: missing"},
        {"[Bridge]\nMachines=M1\n[Machine M1]\nNumber=1\nDesignation=M1\n", kGoodMachine,
         "bridge.ini, section [Machine M1], key Folder: missing"},
        {"[Bridge]\nMachines=M1,M2\n" + m1 + "[Machine M2]\nNumber=2\nDesignation=M2\nFolder=m1\n",
         kGoodMachine, "bridge.ini, section [Machine M2], key Folder: "},
        {"[Bridge]\nMachines=M1,M2\n" + m1 + "[Machine M2]\nNumber=1\nDesignation=M1\nFolder=m2\n",
         kGoodMachine, "bridge.ini, section [Machine M2], key Designation: \"M1\" with number 1"},
        {"[Bridge]\nMachines=M1\n" + m1, "[Plc]\nKind=modbus\n",
         "m1/Ravonel.ini, section [DataServer], key Kind: missing"},
        {"[Bridge]\nMachines=M1\n" + m1, "[DataServer]\nKind=mqtt\n[Plc]\nKind=\n",
         "m1/Ravonel.ini, section [Plc], key Kind: missing"},
        {"[Bridge]\nMachines=M1\n" + m1, "", "m1/Ravonel.ini, section [DataServer], key Kind"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.bridge);
        fs::remove_all(dir_);
        write("bridge.ini", r.bridge);
        write("m1/Ravonel.ini", r.m1Ini);
        write("m2/Ravonel.ini", kGoodMachine);
        try {
            read();
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find((dir_ / r.where).string()), std::string::npos)
                << e.what();
        }
    }
}

TEST_F(ConfigTest, MissingFilesAreNamed) {
    try {
        read();
        ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()), file() + ": the file is missing");
    }
    write("bridge.ini",
          "[Bridge]\nMachines=M1\n[Machine M1]\nNumber=1\nDesignation=M1\nFolder=m1\n");
    try {
        read();
        ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find((dir_ / "m1/Ravonel.ini").string() +
                                             ": the file is missing (the program folder of " +
                                             file() + ", section [Machine M1], key Folder)"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
