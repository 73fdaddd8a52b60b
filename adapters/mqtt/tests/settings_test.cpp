/*
 * Checks how ParseMqttSettings turns INI text into broker settings and how it refuses text it
 * cannot accept. The text goes in as a string, so ini_ lends only its path: file names resolve
 * against its folder, and refusals begin with it. The fixture gives each test its own folder,
 * where file() puts certificates, keys and passwords with the mode the parser is to judge. The
 * tests append keys to kBase or kHosts, or spell out a whole section, then compare fields or look
 * for the blamed key and reason in the caught MqttSettingsError.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "MqttSettings.h"

namespace ravonel::mqtt {
namespace {

// A folder with an INI file name in it and files beside it.
class SettingsFolder : public ::testing::Test {
  protected:
    // mkdtemp overwrites the six X in place, so the pattern has to be a writable array. If it
    // fails, the fatal assertion leaves SetUp and gtest skips the test body. The INI file is named
    // here but never written.
    void SetUp() override {
        char pattern[] = "/tmp/ravonel-settings-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ini_ = folder_ + "/Ravonel.ini";
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // The temporary stream closes at the end of its statement, so the text is written before the
    // mode changes. chmod ignores the umask, which applies to newly created files, so modes such
    // as 0602 arrive exactly as given.
    std::string file(const std::string& name, const std::string& text, mode_t mode) {
        const std::string path = folder_ + "/" + name;
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }

    std::string folder_;
    std::string ini_;
};

// Valid by itself and ends inside [DataServer] with a line end, so a test can append keys to that
// section. It also holds what the parser has to cope with: a Host in another section that must not
// win, blanks around a key and its value, CRLF line ends and Kind in capitals.
const std::string kBase =
    "[General]\r\nHost=wrong\r\n[DataServer]\r\nKind=MQTT\r\nHost = broker.local \r\n"
    "ClientId=M1-bridge\r\nTopicPrefix=plant/line1\r\n";

// Incomplete until a test appends Hosts or Host; kBase cannot serve for Hosts, since the two keys
// together are refused.
const std::string kHosts =
    "[DataServer]\r\nKind=mqtt\r\nClientId=M1-bridge\r\nTopicPrefix=plant/line1\r\n";

TEST_F(SettingsFolder, ReadsTheBrokerListInTheOrderGiven) {
    struct Case {
        std::string keys;
        std::vector<BrokerAddress> brokers;
    };
    // Port fills in for entries without their own: with Port=7, "one,two:2" gives one:7 and two:2.
    // Without Port the fallback is 1883. Blanks around an entry are dropped, and so are the
    // brackets that keep an IPv6 address's colons apart from the port.
    const Case cases[] = {
        {"Hosts=one\n", {{"one", 1883}}},
        {"Hosts=one:1884, two ,[::1]:1999,[fe80::1]\n",
         {{"one", 1884}, {"two", 1883}, {"::1", 1999}, {"fe80::1", 1883}}},
        {"Hosts=one,two:2\nPort=7\n", {{"one", 7}, {"two", 2}}},
        {"Host=only\nPort=9\n", {{"only", 9}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        const MqttSettings s = ParseMqttSettings(kHosts + c.keys, ini_, std::nullopt);
        EXPECT_EQ(s.brokers(), c.brokers);
        // host and port repeat the first entry, also when a single Host makes a list of one.
        EXPECT_EQ(s.host, c.brokers.front().host);
        EXPECT_EQ(s.port, c.brokers.front().port);
    }
}

TEST_F(SettingsFolder, TakesAClientCertificateWithAPrivateKey) {
    file("ca.pem", "authority", 0644);
    file("client.pem", "certificate", 0644);
    file("client.key", "key", 0640);
    const std::string tls = kBase + "CaFile=ca.pem\nCertFile=client.pem\nKeyFile=client.key\n";
    const MqttSettings s = ParseMqttSettings(tls, ini_, std::nullopt);
    EXPECT_EQ(s.certFile, folder_ + "/client.pem");
    EXPECT_EQ(s.keyFile, folder_ + "/client.key");

    struct Case {
        mode_t mode;
        std::string fault;
    };
    // A key may be readable by its group, as 0640 above shows, but not open to others: 0644 lets
    // them read it, 0602 write it. Password files are held to a stricter rule that refuses 0640
    // too.
    const Case cases[] = {{0644, "may be used by others"}, {0602, "may be used by others"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        file("client.key", "key", c.mode);
        try {
            ParseMqttSettings(tls, ini_, std::nullopt);
            ADD_FAILURE() << "accepted";
        } catch (const MqttSettingsError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind(ini_ + ", section [DataServer], key KeyFile: ", 0), 0u) << what;
            EXPECT_NE(what.find(c.fault), std::string::npos) << what;
        }
    }
    ::unlink((folder_ + "/client.key").c_str());
    EXPECT_THROW(ParseMqttSettings(tls, ini_, std::nullopt), MqttSettingsError);
}

TEST_F(SettingsFolder, ReadsTheSectionWithItsDefaults) {
    const MqttSettings s = ParseMqttSettings(kBase, ini_, std::nullopt);
    EXPECT_EQ(s.host, "broker.local");
    EXPECT_EQ(s.port, 1883);
    EXPECT_EQ(s.clientId, "M1-bridge");
    EXPECT_EQ(s.topicPrefix, "plant/line1");
    EXPECT_EQ(s.userName, "");
    EXPECT_EQ(s.password, "");
    EXPECT_EQ(s.caFile, "");
    EXPECT_EQ(s.connectTimeoutSeconds, 5);

    file("ca.pem", "certificates", 0644);
    const MqttSettings tls =
        ParseMqttSettings(kBase + "CaFile=ca.pem\r\nConnectTimeout=30\r\n", ini_, std::nullopt);
    EXPECT_EQ(tls.caFile, folder_ + "/ca.pem");
    // Naming a CaFile moves the default port from 1883 to 8883; kBase sets no Port.
    EXPECT_EQ(tls.port, 8883);
    EXPECT_EQ(tls.connectTimeoutSeconds, 30);
}

TEST_F(SettingsFolder, RefusesMissingAndMalformedSettingsNamingFileSectionAndKey) {
    struct Case {
        std::string text;
        std::string key;
        std::string fault;
    };
    // The blamed key is not always the one given: PasswordFile without UserName blames UserName,
    // and CertFile without KeyFile blames KeyFile. The files named in those rows do not exist, so
    // a missing partner has to be noticed before a file that cannot be read. An empty value such
    // as Host= counts as missing, and a blank entry in Hosts is refused, not skipped.
    const Case cases[] = {
        {"", "Kind", "missing"},
        {"[General]\nKind=mqtt\n", "Kind", "missing"},
        {"[DataServer]\nKind=sim\n", "Kind", "\"sim\" is not mqtt"},
        {"[DataServer]\nKind=mqtt\nHost=\n", "Host", "missing"},
        {"[DataServer]\nKind=mqtt\nHost=h\nTopicPrefix=p\n", "ClientId", "missing"},
        {"[DataServer]\nKind=mqtt\nHost=h\nClientId=a/b\nTopicPrefix=p\n", "ClientId", "\"/\""},
        {"[DataServer]\nKind=mqtt\nHost=h\nClientId=a#\nTopicPrefix=p\n", "ClientId", "wildcard"},
        {"[DataServer]\nKind=mqtt\nHost=h\nClientId=c\n", "TopicPrefix", "missing"},
        {"[DataServer]\nKind=mqtt\nHost=h\nClientId=c\nTopicPrefix=plant/+\n", "TopicPrefix",
         "wildcard"},
        {"[DataServer]\nKind=mqtt\nHost=h\nClientId=c\nTopicPrefix=plant/\n", "TopicPrefix",
         "empty level"},
        {kBase + "Port=abc\n", "Port", "\"abc\" is not a whole number from 1 to 65535"},
        {kBase + "Port=0\n", "Port", "from 1 to 65535"},
        {kBase + "Port=65536\n", "Port", "from 1 to 65535"},
        {kBase + "Port=18 83\n", "Port", "from 1 to 65535"},
        {kBase + "ConnectTimeout=0\n", "ConnectTimeout", "from 1 to 600"},
        {kBase + "CaFile=missing.pem\n", "CaFile", "cannot be read"},
        {kBase + "PasswordFile=pw\n", "UserName", "missing, but a PasswordFile is given"},
        {kBase + "Hosts=a:1883\n", "Hosts", "together with Host"},
        {kHosts + "Hosts=a:1883,,b\n", "Hosts", "empty entry"},
        {kHosts + "Hosts=a:1883, \n", "Hosts", "empty entry"},
        {kHosts + "Hosts=a:0\n", "Hosts", "\"a:0\" in \"a:0\" has a port that is not"},
        {kHosts + "Hosts=a:70000\n", "Hosts", "from 1 to 65535"},
        {kHosts + "Hosts=a:x\n", "Hosts", "from 1 to 65535"},
        {kHosts + "Hosts=a:\n", "Hosts", "no port"},
        {kHosts + "Hosts=:1883\n", "Hosts", "no host"},
        {kHosts + "Hosts=::1\n", "Hosts", "IPv6 address in brackets"},
        {kHosts + "Hosts=[::1\n", "Hosts", "brackets"},
        {kHosts + "Hosts=[::1]x\n", "Hosts", "after the address"},
        {kHosts + "Hosts=a b:1\n", "Hosts", "blank"},
        {kHosts + "Hosts=a\nPort=x\n", "Port", "not a whole number"},
        {kBase + "CertFile=c.pem\n", "KeyFile", "missing, but a CertFile is given"},
        {kBase + "KeyFile=k.pem\n", "CertFile", "missing, but a KeyFile is given"},
        {kBase + "CertFile=c.pem\nKeyFile=k.pem\n", "CaFile", "missing, but a CertFile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Another type of exception is not caught here and fails the test. ADD_FAILURE does not
        // end the body, so the remaining cases still run.
        try {
            ParseMqttSettings(c.text, ini_, std::nullopt);
            ADD_FAILURE() << "accepted";
        } catch (const MqttSettingsError& e) {
            const std::string expected = ini_ + ", section [DataServer], key " + c.key + ": ";
            EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
        }
    }
}

TEST_F(SettingsFolder, MaxPayloadBytesBoundsTheMessagesTakenIn) {
    EXPECT_EQ(ParseMqttSettings(kBase, ini_, std::nullopt).maxPayloadBytes, 65536);
    EXPECT_EQ(
        ParseMqttSettings(kBase + "MaxPayloadBytes=1048576\n", ini_, std::nullopt).maxPayloadBytes,
        1048576);
    // 1023 and 268435456 lie one outside the range at either end; a unit suffix and a sign get the
    // same refusal.
    for (const char* bad : {"0", "1023", "268435456", "64k", "-1"}) {
        SCOPED_TRACE(bad);
        try {
            ParseMqttSettings(kBase + "MaxPayloadBytes=" + bad + "\n", ini_, std::nullopt);
            ADD_FAILURE() << "accepted";
        } catch (const MqttSettingsError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind(ini_ + ", section [DataServer], key MaxPayloadBytes: ", 0), 0u)
                << what;
            EXPECT_NE(what.find("from 1024 to 268435455"), std::string::npos) << what;
        }
    }
}

TEST_F(SettingsFolder, TakesThePasswordFromAPrivateFileOrTheEnvironment) {
    const std::string withUser = kBase + "UserName=bridge\r\n";
    file("secret", "s3cr\xc3\xa9t\r\nsecond line\n", 0600);
    // The password is the first line without its CRLF, with its UTF-8 bytes unchanged, and the
    // file wins over the environment's value in the last argument.
    const MqttSettings fromFile =
        ParseMqttSettings(withUser + "PasswordFile=secret\r\n", ini_, std::string("ignored"));
    EXPECT_EQ(fromFile.userName, "bridge");
    EXPECT_EQ(fromFile.password, "s3cr\xc3\xa9t");

    EXPECT_EQ(ParseMqttSettings(withUser, ini_, std::string("from-env")).password, "from-env");
    EXPECT_EQ(ParseMqttSettings(withUser, ini_, std::nullopt).password, "");
    // Without a user name there is no login, whatever the environment holds.
    EXPECT_EQ(ParseMqttSettings(kBase, ini_, std::string("from-env")).password, "");
}

TEST_F(SettingsFolder, RefusesPasswordFilesOthersMayReadWithoutShowingThePassword) {
    struct Case {
        mode_t mode;
        std::string text;
        std::string fault;
    };
    // The owner can read the file in the first three rows, so the refusal comes from the bits for
    // group or others, even a write bit alone as in 0620. Mode 0400 passes that rule and gets as
    // far as the content, where a bare line end holds no password.
    const Case cases[] = {
        {0640, "hunter2\n", "group or others"}, {0604, "hunter2\n", "group or others"},
        {0620, "hunter2\n", "group or others"}, {0400, "\n", "holds no password"},
        {0600, "", "holds no password"},        {0600, std::string(70000, 'p'), "too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        file("secret", c.text, c.mode);
        try {
            ParseMqttSettings(kBase + "UserName=u\nPasswordFile=" + folder_ + "/secret\n", ini_,
                              std::nullopt);
            ADD_FAILURE() << "accepted";
        } catch (const MqttSettingsError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind(ini_ + ", section [DataServer], key PasswordFile: ", 0), 0u);
            EXPECT_NE(what.find(c.fault), std::string::npos) << what;
            EXPECT_EQ(what.find("hunter2"), std::string::npos);
        }
    }
    // "." resolves to the INI's folder, which exists but is no file to read a password from.
    for (const std::string& name : {std::string("absent"), std::string(".")}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(ParseMqttSettings(kBase + "UserName=u\nPasswordFile=" + name + "\n", ini_,
                                       std::nullopt),
                     MqttSettingsError);
    }
}

}  // namespace
}  // namespace ravonel::mqtt
