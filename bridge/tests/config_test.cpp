/*
 * Writes small INI files into a temporary folder, has ReadBridgeConfig or CheckConfiguration read
 * them from the real file system, and compares the resulting fields or the message text. The
 * fixture makes the folder before a test and deletes it afterwards, so files have to be written
 * before the configuration is read. ReadBridgeConfig reports a fault by throwing ConfigError,
 * while CheckConfiguration returns the faults as a list of strings, empty when there are none.
 * Expected messages are built from the same folder path as the files, because that path differs
 * from run to run. The HOST:PORT cases call ParseListen directly and need no files.
 */
#include "Config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Check.h"
#include "outside/PosixSystem.h"

namespace {

namespace fs = std::filesystem;
using namespace ravonel::bridge;

constexpr const char* kGoodMachine =
    "[DataServer]\nKind=mqtt\nHost=127.0.0.1\nClientId=b1\nTopicPrefix=plant\n[Plc]\nKind=modbus\n";

// googletest builds a new fixture object for each TEST_F, so no files pass from one test to
// another. Within one test they stay until they are overwritten or removed, which the table loops
// have to allow for.
class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/ravonel-bridge-config-XXXXXX";
        // A fatal failure in SetUp keeps the test body from running, so no test writes its files
        // relative to an empty dir_.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // remove_all deletes a symbolic link itself and not what it leads to, so the linked folder of
    // one test is no obstacle here.
    void TearDown() override { fs::remove_all(dir_); }

    // Creates the folders on the way, so writing "m1/Ravonel.ini" also makes m1. An existing file
    // is replaced. The temporary stream is closed at the end of its statement, so the text is in
    // the file before a following read().
    void write(const std::string& name, const std::string& text) {
        fs::create_directories((dir_ / name).parent_path());
        std::ofstream(dir_ / name) << text;
    }
    // Reads whatever bridge.ini holds at this moment. It can be called again after the files
    // change, and a ConfigError passes through to the caller.
    BridgeConfig read() { return ReadBridgeConfig(system_, file()); }
    // The path given to the reader is also the exact text that messages about the bridge file
    // begin with, so the expectations use this same string.
    std::string file() const { return (dir_ / "bridge.ini").string(); }

    // An absolute path once SetUp has run. Relative Folder values are expected to resolve against
    // it, as it is the folder holding bridge.ini.
    fs::path dir_;
    ravonel::PosixSystem system_;
};

TEST_F(ConfigTest, ReadsMachinesWithTheirFoldersAndTheDefaults) {
    // Covers several spellings at once: blanks around "=" and after the comma, a machine name with
    // a dot, a negative number, a relative folder with a trailing slash and an absolute folder.
    write("bridge.ini",
          "[Bridge]\nMachines = M1, line2.M7\n"
          "[Machine M1]\nNumber=2\nDesignation=M1\nFolder=m1/\n"
          "[Machine line2.M7]\nNumber=-3\nCurrent=0\nDesignation=M7\nFolder=" +
              (dir_ / "abs").string() + "\n");
    write("m1/Ravonel.ini", kGoodMachine);
    write("abs/Ravonel.ini", "[DataServer]\nKind=sim\n[Plc]\nKind=sim\n");
    const BridgeConfig c = read();
    // The file above sets none of the values compared from here to plcGraceSeconds, so these are
    // the defaults.
    EXPECT_EQ(c.metrics.host, "127.0.0.1");
    EXPECT_EQ(c.metrics.port, kDefaultMetricsPort);
    EXPECT_EQ(c.language, 1033);
    EXPECT_EQ(c.texts, "");
    EXPECT_EQ(c.plcGraceSeconds, 5);
    ASSERT_EQ(c.machines.size(), 2u);
    EXPECT_EQ(c.machines[0].name, "M1");
    EXPECT_EQ(c.machines[0].number, 2);
    // M1 has no Current key and gets 1. M7 sets 0, which has to come through as 0 and not be taken
    // for a missing value.
    EXPECT_EQ(c.machines[0].current, 1);
    // Folder=m1/ comes back joined to the bridge file's folder and without its trailing slash.
    EXPECT_EQ(c.machines[0].folder, (dir_ / "m1").string());
    EXPECT_EQ(c.machines[0].iniFile, (dir_ / "m1/Ravonel.ini").string());
    EXPECT_EQ(c.machines[1].name, "line2.M7");
    EXPECT_EQ(c.machines[1].number, -3);
    EXPECT_EQ(c.machines[1].current, 0);
    EXPECT_EQ(c.machines[1].folder, (dir_ / "abs").string());
}

TEST_F(ConfigTest, HealthGraceIsReadInItsRange) {
    // Both ends of the range and one value inside it. The values just outside, -1 and 3601, are
    // refused in BadConfigurationNamesFileSectionAndKey.
    for (const char* grace : {"0", "12", "3600"}) {
        write("bridge.ini", std::string("[Bridge]\nMachines=M1\n[Health]\nPlcGraceSeconds=") +
                                grace + "\n[Machine M1]\nNumber=1\nDesignation=M1\nFolder=m1\n");
        write("m1/Ravonel.ini", kGoodMachine);
        EXPECT_EQ(read().plcGraceSeconds, std::stoi(grace)) << grace;
    }
}

// The control loops: the cores (1 to 16) when missing, else 1 to 16; any other value is
// refused naming the file, the section, the key and the value.
TEST_F(ConfigTest, ThreadsIsReadInItsRangeWithTheCoresWhenMissing) {
    // An empty value is a missing one, as for every key of the file.
    const int cores = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 16);
    EXPECT_EQ(DefaultThreads(), cores);
    struct Row {
        const char* line;  // the Threads line of [Bridge], "" for none
        // 0 can serve as the mark for a refusal because 0 is itself outside the accepted range, so
        // no good row needs it.
        int threads;       // 0: refused
    };
    for (const Row& r :
         {Row{"", cores}, Row{"Threads=1\n", 1}, Row{"Threads=16\n", 16}, Row{"Threads = 3\n", 3},
          Row{"Threads=0\n", 0}, Row{"Threads=17\n", 0}, Row{"Threads=x\n", 0},
          Row{"Threads=\n", cores}, Row{"Threads=-1\n", 0}, Row{"Threads=2.5\n", 0}}) {
        SCOPED_TRACE(r.line);
        // The tested line goes in before the [Machine M1] header; after it, the key would belong
        // to the machine's section.
        write("bridge.ini", std::string("[Bridge]\nMachines=M1\n") + r.line +
                                "[Machine M1]\nNumber=1\nDesignation=M1\nFolder=m1\n");
        write("m1/Ravonel.ini", kGoodMachine);
        if (r.threads > 0) {
            EXPECT_EQ(read().threads, r.threads);
            continue;
        }
        // Recovers the value the message should quote: "Threads=17\n" gives "17\n" here, and the
        // next line drops the newline to leave "17".
        const std::string given = std::string(r.line).substr(std::string(r.line).find('=') + 1);
        const std::string value = given.substr(0, given.size() - 1);
        try {
            read();
            // ADD_FAILURE records the failure without leaving the test, so the remaining rows
            // still run.
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()), file() + ", section [Bridge], key Threads: \"" +
                                                 value + "\" is not a whole number from 1 to 16");
        }
    }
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
        // -1 is no valid port, so a call that left the output untouched would fail the comparison,
        // even in the row that expects port 0.
        int port = -1;
        ParseListen(r.text, "w", host, port);
        EXPECT_EQ(host, r.host) << r.text;
        EXPECT_EQ(port, r.port) << r.text;
    }
    // In order: no colon, no host, no port, a port one above the highest, letters after the
    // digits, a bracket left open, and empty brackets.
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
    // Has the same Number as M1 but another Designation, which is allowed: it is the pair of both
    // that two machines may not share.
    const std::string m2 = "[Machine M2]\nNumber=1\nDesignation=M2\nFolder=m2\n";
    struct Row {
        std::string bridge;
        std::string m1Ini;  // m1/Ravonel.ini
        std::string where;  // the file, relative to the folder, then the message's middle
    };
    // Each row has one fault for the reader to name. A listed machine without a section is
    // reported as its Number missing, "M1" and "m1" count as one name, and an empty Kind= counts
    // as missing. Where the expected text stops at the key, the wording after it is left open.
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
        {"[Bridge]\nMachines=M1\n[Health]\nPlcGraceSeconds=-1\n" + m1, kGoodMachine,
         "bridge.ini, section [Health], key PlcGraceSeconds: \"-1\" is not a whole number "
         "from 0 to 3600"},
        {"[Bridge]\nMachines=M1\n[Health]\nPlcGraceSeconds=2.5\n" + m1, kGoodMachine,
         "bridge.ini, section [Health], key PlcGraceSeconds"},
        {"[Bridge]\nMachines=M1\n[Health]\nPlcGraceSeconds=3601\n" + m1, kGoodMachine,
         "bridge.ini, section [Health], key PlcGraceSeconds"},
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
        // Starts each row from nothing, so a file from the row before cannot hide a fault. write()
        // creates the folder again.
        fs::remove_all(dir_);
        write("bridge.ini", r.bridge);
        write("m1/Ravonel.ini", r.m1Ini);
        // Written for every row, so that a row naming M2 fails for its intended fault and not for
        // a missing machine file.
        write("m2/Ravonel.ini", kGoodMachine);
        try {
            read();
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            // Joining the folder and the expected text with "/" gives the full path followed by
            // the rest of the message. A substring search lets a row give just the start of a
            // message.
            EXPECT_NE(std::string(e.what()).find((dir_ / r.where).string()), std::string::npos)
                << e.what();
        }
    }
}

TEST_F(ConfigTest, MissingFilesAreNamed) {
    try {
        // Nothing has been written yet, so the bridge file itself is the missing one.
        read();
        ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()), file() + ": the file is missing");
    }
    // Now the bridge file is good but m1 does not exist. The message has to name the missing file
    // and also the setting that led to it.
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

// Our own sections are read strictly: an unknown key, a key given twice, a section given
// twice and a section that is not the bridge's are refused, naming the file, the line, the
// section and the key.
TEST_F(ConfigTest, UnknownAndRepeatedKeysAndSectionsNameTheLine) {
    const std::string m1 = "[Machine M1]\nNumber=1\nDesignation=M1\nFolder=m1\n";
    struct Row {
        std::string bridge;
        std::string where;  // after the folder
    };
    // Keys are compared without regard to letter case, so "machines" repeats "Machines", and the
    // message quotes the later spelling. A [Machine M2] section is refused when Machines does not
    // list M2. A key appended straight after the machine's text counts as part of [Machine M1].
    const std::vector<Row> rows = {
        {"[Bridge]\nMachines=M1\nLisen=127.0.0.1:0\n" + m1,
         "bridge.ini line 3, section [Bridge], key Lisen: not a key of this section"},
        {"[Bridge]\nMachines=M1\nLnguage=1031\n" + m1,
         "bridge.ini line 3, section [Bridge], key Lnguage: not a key"},
        {"[Bridge]\nMachines=M1\nmachines=M2\n" + m1,
         "bridge.ini line 3, section [Bridge], key machines: given twice (first on line 2)"},
        {"[Bridge]\nMachines=M1\n" + m1 + "[Bridge]\nListen=127.0.0.1:0\n",
         "bridge.ini line 7, section [Bridge]: the section is given twice (first on line 1)"},
        {"[Bridge]\nMachines=M1\n" + m1 + "Folder=m2\n",
         "bridge.ini line 7, section [Machine M1], key Folder: given twice (first on line 6)"},
        {"[Bridge]\nMachines=M1\n" + m1 + "Designaton=M2\n",
         "bridge.ini line 7, section [Machine M1], key Designaton: not a key"},
        {"[Bridge]\nMachines=M1\n" + m1 + m1,
         "bridge.ini line 7, section [Machine M1]: the section is given twice"},
        {"[Bridge]\nMachines=M1\n" + m1 + "[Machine M2]\nNumber=2\n",
         "bridge.ini line 7, section [Machine M2]: not a section of the bridge"},
        {"[Bridge]\nMachines=M1\n" + m1 + "[Metrics]\nCertFile=c\nCertfile=d\n",
         "bridge.ini line 9, section [Metrics], key Certfile: given twice (first on line 8)"},
        {"[Bridge]\nMachines=M1\n" + m1 + "[Metrics]\nLisen=x\n",
         "bridge.ini line 8, section [Metrics], key Lisen: not a key"},
        {"[Bridge]\nMachines=M1\n" + m1 + "[Health]\nPlcGrace=5\n",
         "bridge.ini line 8, section [Health], key PlcGrace: not a key"},
        {"[Bridge]\nMachines=M1\n" + m1 + "[Health]\n[Health]\n",
         "bridge.ini line 8, section [Health]: the section is given twice"},
        {"Machines=M1\n[Bridge]\nMachines=M1\n" + m1,
         "bridge.ini line 1: \"Machines\" stands before the first section"},
        {"[Bridge]\nMachines=M1\nListen\n" + m1,
         "bridge.ini line 3, section [Bridge]: \"Listen\" is not a KEY=VALUE line"},
        {"[Bridge]\nMachines=M1\n" + m1 + "[Bridg]\n",
         "bridge.ini line 7, section [Bridg]: not a section of the bridge"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.bridge);
        fs::remove_all(dir_);
        write("bridge.ini", r.bridge);
        write("m1/Ravonel.ini", kGoodMachine);
        try {
            read();
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find((dir_ / r.where).string()), std::string::npos)
                << e.what();
        }
    }
    // The keys of every section, each once, in sections in any letter case (CertFile and
    // KeyFile, whose files are read and checked at once, in metrics_config_test).
    write("u", "prometheus:$2b$05$kO9vVVj8Xfk70fAGm3em4OwZ/6n2CUEv3JxsZbdkIc2t2vdR6ohEa\n");
    // Relies on the m1/Ravonel.ini left by the last row of the loop above, since the folder is not
    // cleared again. The leading ";" line has to be skipped as a comment.
    write("bridge.ini",
          "; the bridge\n[bridge]\nmachines=M1\nListen=127.0.0.1:0\nTexts=t\n"
          "Language=1033\n" +
              m1 +
              "[Metrics]\nUsersFile=u\n"
              "[Health]\nPlcGraceSeconds=5\n");
    EXPECT_NO_THROW(read());
}

// A machine's folder may be reached through a symbolic link, as its files may; two names of
// one folder are one folder, which two machines may not share.
TEST_F(ConfigTest, AFolderThroughALinkIsTheFolderItLeadsTo) {
    write("m1/Ravonel.ini", kGoodMachine);
    fs::create_directory_symlink(dir_ / "m1", dir_ / "linked");
    write("bridge.ini",
          "[Bridge]\nMachines=M1\n[Machine M1]\nNumber=1\nDesignation=M1\nFolder=linked\n");
    const BridgeConfig one = read();
    ASSERT_EQ(one.machines.size(), 1u);
    // The path keeps the name given in the setting, "linked", and is not replaced by the folder
    // the link leads to.
    EXPECT_EQ(one.machines[0].iniFile, (dir_ / "linked/Ravonel.ini").string());
    // The designations differ, so the shared folder is the one fault left to find. Comparing the
    // two Folder texts would miss it, as "m1" and "linked/" are the same folder under different
    // names.
    write("bridge.ini",
          "[Bridge]\nMachines=M1,M2\n[Machine M1]\nNumber=1\nDesignation=M1\nFolder=m1\n"
          "[Machine M2]\nNumber=1\nDesignation=M2\nFolder=linked/\n");
    try {
        read();
        ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find(file() + ", section [Machine M2], key Folder: \"" +
                                             (dir_ / "linked").string() +
                                             "\" is the folder of another machine too"),
                  std::string::npos)
            << e.what();
    }
    // A file where the folder should be is no folder.
    write("plain/Ravonel.ini", kGoodMachine);
    // The path exists but is a regular file, so a check for existence alone would accept it.
    write("bridge.ini",
          "[Bridge]\nMachines=M1\n[Machine M1]\nNumber=1\nDesignation=M1\nFolder=m1/Ravonel.ini\n");
    EXPECT_THROW(read(), ConfigError);
}

// The bridge's file itself as a FIFO, a folder or a device: refused at once by its kind.
TEST_F(ConfigTest, ABridgeFileThatIsNoRegularFileIsNamedByItsKind) {
    // Opening a FIFO for reading normally blocks until a writer comes, so a reader that opened it
    // before looking at its kind would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    try {
        read();
        ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()), file() + ": the file is a FIFO, not a regular file");
    }
    // The FIFO has to go first, because a directory cannot be created under a name already in use.
    fs::remove(file());
    fs::create_directory(file());
    try {
        read();
        ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()), file() + ": the file is a directory");
    }
}

// One CaFile named relative to each machine's folder is one file: the machines share one
// broker connection. Two files of one name are two settings, and the message says so.
TEST_F(ConfigTest, OneCaFileNamedFromSeveralFoldersIsOneSetting) {
    // Builds machine files that are alike except for CaFile, so that any difference between the
    // broker settings comes from that key.
    const auto machine = [](const std::string& ca) {
        return "[DataServer]\nKind=mqtt\nHost=127.0.0.1\nClientId=b1\nTopicPrefix=plant\nCaFile=" +
               ca + "\n[Plc]\nKind=sim\n";
    };
    write("bridge.ini",
          "[Bridge]\nMachines=M1,M2\n[Machine M1]\nNumber=1\nDesignation=M1\nFolder=m1\n"
          "[Machine M2]\nNumber=1\nDesignation=M2\nFolder=m2\n");
    write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
    // From m1 and from m2 both spellings lead to the one ca.pem beside bridge.ini. The settings
    // count as equal only if the resolved paths are compared, not the texts.
    write("m1/Ravonel.ini", machine("../ca.pem"));
    write("m2/Ravonel.ini", machine("./../ca.pem"));
    EXPECT_EQ(CheckConfiguration(file()), std::vector<std::string>{});

    // Same name and same content in two folders. These still count as different settings, so it is
    // the path that decides and not what the file holds.
    write("m1/ca.pem", "-----BEGIN CERTIFICATE-----\n");
    write("m2/ca.pem", "-----BEGIN CERTIFICATE-----\n");
    write("m1/Ravonel.ini", machine("ca.pem"));
    write("m2/Ravonel.ini", machine("ca.pem"));
    const std::vector<std::string> messages = CheckConfiguration(file());
    // The conflict is reported once, under the second machine, and not again for the first.
    // Stopping here on another count also protects the index below.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(
        messages[0].find((dir_ / "m2/Ravonel.ini").string() +
                         ", section [DataServer], key ClientId: \"b1\" is already used by "
                         "another control with other broker settings (they differ in CaFile \"" +
                         (dir_ / "m1/ca.pem").string() + "\" and \"" +
                         (dir_ / "m2/ca.pem").string() + "\")"),
        std::string::npos)
        << messages[0];
}

// The check reports each machine's fault on its own, after a good bridge file.
TEST_F(ConfigTest, TheCheckNamesEveryMachinesFault) {
    write("bridge.ini",
          "[Bridge]\nMachines=M1,M2\n[Machine M1]\nNumber=1\nDesignation=M1\nFolder=m1\n"
          "[Machine M2]\nNumber=1\nDesignation=M2\nFolder=m2\n");
    write("m1/Ravonel.ini", std::string(kGoodMachine) + "Kind=x\n");
    write("m2/Ravonel.ini", "[DataServer]\nKind=sim\nHots=h\n[Plc]\nKind=sim\n");
    const std::vector<std::string> messages = CheckConfiguration(file());
    // A fault in M1 must not end the check before M2 is read. The messages are expected in the
    // order in which Machines lists the two.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[0].find("m1/Ravonel.ini line 8, section [Plc], key Kind: given twice"),
              std::string::npos)
        << messages[0];
    EXPECT_NE(messages[1].find("m2/Ravonel.ini line 3, section [DataServer], key Hots"),
              std::string::npos)
        << messages[1];
}

}  // namespace
