// The component choice: which kinds the INI file asks for, the one message for a setting
// that cannot be used, and where each object comes from.
#include "Choice.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/Fakes.h"

using namespace ravonel;
using namespace ravonel::choice;

namespace {

// The folder matters too: the relative TagFile=plant.tags is looked for beside this file, as
// /panel/plant.tags.
constexpr const char* kIni = "/panel/Ravonel.ini";

// Names only the server side, so by itself it is a half-real choice and refused; tests add a [Plc]
// section to make it acceptable.
constexpr const char* kBroker =
    "[DataServer]\nKind=mqtt\nHost=127.0.0.1\nPort=1883\nClientId=panel1\nTopicPrefix=plant\n";
// Gives no Channels key, in which case the one channel Ch1 is expected. Its six lines follow the
// six of kBroker when both are joined, which the line numbers in later messages depend on.
constexpr const char* kPlc =
    "[Plc]\nKind=modbus\n[Channel Ch1]\nHost=127.0.0.1\nPort=1502\nTagFile=plant.tags\n";
// The variable name starts with its channel, Ch1; a tag file for that channel that lists Ch2.a is
// refused.
constexpr const char* kTags = "Ch1.M1_T_ravonel<.mM1_rv_zustand> 10 i2\n";

// Drops the posted work, so no notification ever runs in these tests; they look at how components
// are chosen and made.
struct NoEvents : mqtt::EventQueue {
    void post(std::function<void()>) override {}
};

// Each test gets a fresh fixture, so files and call counts in `world` do not carry over from one
// test to the next.
class ChoiceTest : public ::testing::Test {
  protected:
    void files(const std::string& ini, const std::string& tags = kTags) {
        world.system.files[kIni] = ini;
        world.system.files["/panel/plant.tags"] = tags;
    }
    // Returns the refusal's text, or "accepted", so that a test compares one string either way.
    // Only ChoiceError is caught: a settings error of an adapter that escaped untranslated would
    // fail the test.
    std::string failure(const std::string& ini, const std::string& tags = kTags) {
        files(ini, tags);
        try {
            // Makes the whole object instead of calling ReadChoice, because faults in the channels
            // and the tag file show only when the constructor reads the Modbus settings.
            ChosenComponents c(world.system, kIni, world.components, events);
        } catch (const ChoiceError& e) {
            return e.what();
        }
        return "accepted";
    }
    test::World world;
    NoEvents events;
};

}  // namespace

TEST_F(ChoiceTest, ReadsTheKindsWithTheSimulatedMachineAsDefault) {
    // The rows cover no file, a file without either section, an empty Kind that counts as missing,
    // and names and values in mixed case with spaces around the equals sign.
    struct Case {
        const char* ini;  // nullptr: no INI file
        ServerKind server;
        PlcKind plc;
    } cases[] = {
        {nullptr, ServerKind::Sim, PlcKind::Sim},
        {"[General]\nLogfileLevel=1\n", ServerKind::Sim, PlcKind::Sim},
        {"[DataServer]\nKind=\n[Plc]\nKind=SIM\n", ServerKind::Sim, PlcKind::Sim},
        {"[dataserver]\nkind = MQTT\n[Plc]\nKind=sim\n", ServerKind::Mqtt, PlcKind::Sim},
        {"[Plc]\nKind=modbus\n[DataServer]\nKind=Sim\n", ServerKind::Sim, PlcKind::Modbus},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini ? c.ini : "no file");
        // Without the erase, a row with a null ini would read the file left by an earlier row
        // instead of finding none.
        world.system.files.erase(kIni);
        if (c.ini) world.system.files[kIni] = c.ini;
        const Choice choice = ReadChoice(world.system, kIni);
        EXPECT_EQ(choice.server, c.server);
        EXPECT_EQ(choice.plc, c.plc);
    }
}

TEST_F(ChoiceTest, BadSettingsGiveOneMessageNamingFileSectionAndKey) {
    // A complete real setup, used at the end to show that the helper does accept good settings.
    const std::string both = std::string(kBroker) + kPlc;
    // The channel with only its required keys, for one more key at its end.
    const std::string plc =
        "[DataServer]\nKind=sim\n[Plc]\nKind=modbus\n[Channel Ch1]\nHost=127.0.0.1\n"
        "TagFile=plant.tags\n";
    // A real PLC beside the simulated server, named as such.
    const std::string sim = "[DataServer]\nKind=sim\n";
    struct Case {
        std::string ini;
        std::string tags;
        // A fragment the message must contain. Some rows give the start with file, section and
        // key, others just the part that matters; the last row leaves the key open because its
        // broker section lacks more than one key that kBroker has.
        std::string message;
    } cases[] = {
        {"[DataServer]\nKind=opc\n", kTags,
         "/panel/Ravonel.ini, section [DataServer], key Kind: \"opc\" is neither sim nor mqtt"},
        {sim + "[Plc]\nKind=s7\n", kTags,
         "/panel/Ravonel.ini, section [Plc], key Kind: \"s7\" is neither sim nor modbus"},
        {sim + "[Plc]\nKind=modbus\n", kTags,
         "/panel/Ravonel.ini, section [Channel Ch1], key Host: missing"},
        {sim + "[Plc]\nKind=modbus\nChannels=Ch1,,Ch2\n", kTags,
         "/panel/Ravonel.ini, section [Plc], key Channels: \"Ch1,,Ch2\" is not a list"},
        {sim + "[Plc]\nKind=modbus\nChannels=Ch1, ch1\n", kTags,
         "/panel/Ravonel.ini, section [Plc], key Channels: the channel ch1 is listed twice"},
        {plc + "Port=0\n", kTags,
         "section [Channel Ch1], key Port: \"0\" is not a whole number from 1 to 65535"},
        {sim + "[Plc]\nKind=modbus\n[Channel Ch1]\nHost=h\nTagFile=t\nPort=502x\n", kTags,
         "section [Channel Ch1], key Port: \"502x\" is not a whole number"},
        {plc + "UnitId=256\n", kTags, "key UnitId: \"256\""},
        {plc + "ResponseTimeout=0\n", kTags, "key ResponseTimeout: \"0\""},
        {plc + "WordOrder=middle\n", kTags,
         "key WordOrder: \"middle\" is neither high-first nor low-first"},
        {sim + "[Plc]\nKind=modbus\n[Channel Ch1]\nHost=h\n", kTags,
         "section [Channel Ch1], key TagFile: missing"},
        {sim + "[Plc]\nKind=modbus\n[Channel Ch1]\nHost=h\nTagFile=other.tags\n", kTags,
         "key TagFile: \"/panel/other.tags\": the file is missing"},
        {sim + kPlc, "Ch1.a 10 i9\n",
         "section [Channel Ch1], key TagFile: /panel/plant.tags line 1: the type \"i9\""},
        {sim + kPlc, "# nothing\n", "key TagFile: \"/panel/plant.tags\" lists no variable"},
        {sim + kPlc, "Ch2.a 1 i2\n", "does not belong to the channel Ch1"},
        {"[DataServer]\nKind=mqtt\nHost=127.0.0.1\n[Plc]\nKind=sim\n", kTags,
         "section [DataServer], key "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        const std::string message = failure(c.ini, c.tags);
        // Also catches a wrongly accepted file, since "accepted" contains none of the expected
        // fragments.
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        // The host shows the message as one line, so a line break from a value or a nested error
        // must not get in.
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    // With both sides real and complete nothing is refused, so the refusals above come from the
    // changed settings and not from the fixture.
    EXPECT_EQ(failure(both), "accepted");
}

TEST_F(ChoiceTest, SimulatedKindsTakeEveryObjectFromTheHost) {
    // No [Plc] section is needed here: a missing Kind is refused only beside a real one.
    files("[DataServer]\nKind=sim\n");
    ChosenComponents chosen(world.system, kIni, world.components, events);
    EXPECT_TRUE(chosen.choice().simulatedOnly());
    // The returned objects are dropped at once; what counts is that the fake host was asked for
    // each of them, which the loop below checks.
    chosen.CreateServerObject();
    chosen.CreateStatusObject();
    chosen.CreateDataAccess();
    chosen.CreatePlcAccess();
    chosen.CreateErrorMessage();
    chosen.CreatePathComponent();
    // Exactly one call per operation shows both that the host made the object and that no creation
    // call was forwarded twice.
    for (const char* op : {"create.first", "create.status", "create.access", "create.plc",
                           "create.error", "create.path"})
        EXPECT_EQ(world.faults.calls(op), 1) << op;
}

TEST_F(ChoiceTest, AdaptersServeTheServerAndThePlcAndTheHostTheRest) {
    // Both sides are real here, so only the error message and the path component are left for the
    // host.
    files(std::string(kBroker) + kPlc);
    ChosenComponents chosen(world.system, kIni, world.components, events);
    EXPECT_EQ(chosen.choice().server, ServerKind::Mqtt);
    EXPECT_EQ(chosen.choice().plc, PlcKind::Modbus);
    // Made without reaching the broker or the PLC: nothing listens on these ports.
    EXPECT_NE(chosen.CreateServerObject(), nullptr);
    EXPECT_NE(chosen.CreateStatusObject(), nullptr);
    EXPECT_NE(chosen.CreateDataAccess(), nullptr);
    const auto plc = chosen.CreatePlcAccess();
    // A non-null pointer alone could be the host's PLC access; the cast shows that the adapter
    // made it.
    EXPECT_NE(dynamic_cast<modbus::ModbusPlc*>(plc.get()), nullptr);
    EXPECT_NE(chosen.CreateErrorMessage(), nullptr);
    EXPECT_NE(chosen.CreatePathComponent(), nullptr);
    // Zero calls prove that the host's server and PLC parts were not created beside the real ones.
    for (const char* op : {"create.first", "create.status", "create.access", "create.plc"})
        EXPECT_EQ(world.faults.calls(op), 0) << op;
    EXPECT_EQ(world.faults.calls("create.error"), 1);
    EXPECT_EQ(world.faults.calls("create.path"), 1);
    // A failing host creation reaches the caller as the host raised it.
    world.faults.fail("create.error");
    // The components forward the call without a handler, so the type raised by the host arrives
    // unchanged and is not turned into a ChoiceError.
    EXPECT_THROW(chosen.CreateErrorMessage(), Error);
}

// A host of many controls: controls whose broker settings are equal share one connection
// of the pool, other settings get one of their own, a client id in use with other settings
// is refused naming the file, the section and the key, and without a pool nothing is shared.
TEST_F(ChoiceTest, ControlsOfOnePoolShareTheConnectionOfEqualBrokerSettings) {
    // Differs from kBroker in ClientId and TopicPrefix. With a client id of its own it is no
    // clash, just a second connection in the pool.
    const std::string line2 =
        "[DataServer]\nKind=mqtt\nHost=127.0.0.1\nPort=1883\nClientId=panel2\nTopicPrefix=line2\n";
    // Differs from kBroker only in the port, 1884 instead of 1883, while keeping the client id
    // panel1. That one difference is enough for a refusal.
    const std::string clash =
        "[DataServer]\nKind=mqtt\nHost=127.0.0.1\nPort=1884\nClientId=panel1\nTopicPrefix=plant\n";
    const std::string simPlc = "[Plc]\nKind=sim\n";
    world.system.files["/m1/Ravonel.ini"] = kBroker + simPlc;
    world.system.files["/m2/Ravonel.ini"] = kBroker + simPlc;
    world.system.files["/m3/Ravonel.ini"] = line2 + simPlc;
    world.system.files["/m4/Ravonel.ini"] = clash + simPlc;
    world.system.files["/m5/Ravonel.ini"] = "[DataServer]\nKind=sim\n";

    // Declared before the components so that it is destroyed after them, as it must outlive them.
    mqtt::ConnectionPool pool;
    // Comes first so that panel1 is in use with port 1883 before m4 asks for the same id with port
    // 1884.
    ChosenComponents m1(world.system, "/m1/Ravonel.ini", world.components, events, &pool);
    ChosenComponents m2(world.system, "/m2/Ravonel.ini", world.components, events, &pool);
    ChosenComponents m3(world.system, "/m3/Ravonel.ini", world.components, events, &pool);
    ChosenComponents m5(world.system, "/m5/Ravonel.ini", world.components, events, &pool);
    EXPECT_TRUE(m1.sharesBrokerConnectionWith(m2));
    EXPECT_FALSE(m1.sharesBrokerConnectionWith(m3));
    // m5 has a simulated server and therefore no factory; the comparison gives false instead of
    // following a null pointer.
    EXPECT_FALSE(m1.sharesBrokerConnectionWith(m5));
    try {
        // The refusal comes from the constructor, so m4 never exists and the controls made before
        // it stay usable.
        ChosenComponents m4(world.system, "/m4/Ravonel.ini", world.components, events, &pool);
        ADD_FAILURE() << "a client id in use with other settings was accepted";
    } catch (const ChoiceError& e) {
        // rfind with position 0 matches only at the very start, so a result of 0 means the message
        // begins with this text.
        EXPECT_EQ(std::string(e.what()).rfind(
                      "/m4/Ravonel.ini, section [DataServer], key ClientId: \"panel1\" is already "
                      "used by another control with other broker settings",
                      0),
                  0u)
            << e.what();
        // The settings already in the pool are named first and the refused ones second, hence 1883
        // before 1884.
        EXPECT_NE(std::string(e.what()).find(
                      "(they differ in Host/Hosts/Port \"127.0.0.1:1883\" and \"127.0.0.1:1884\")"),
                  std::string::npos)
            << e.what();
    }
    // The objects of both controls come from the one connection, made without the broker.
    EXPECT_NE(m1.CreateDataAccess(), nullptr);
    EXPECT_NE(m2.CreateDataAccess(), nullptr);

    // Reads the same file as m1, so the settings are equal in every key; only the absent pool
    // keeps the connections apart.
    ChosenComponents alone(world.system, "/m1/Ravonel.ini", world.components, events);
    EXPECT_FALSE(alone.sharesBrokerConnectionWith(m1));
}

// A side set to a real component needs the other side's Kind too: the simulated machine
// never meets a real server or PLC unasked. Kind=sim names the simulated side.
TEST_F(ChoiceTest, AHalfRealChoiceIsRefusedAndKindSimNamesTheSimulatedSide) {
    // In a refused row the two kinds are not compared, as ReadChoice throws before it returns any.
    // The row with an empty Kind shows that it counts as missing, not as sim.
    struct Case {
        std::string ini;
        std::string message;  // "" for accepted
        ServerKind server;
        PlcKind plc;
    } cases[] = {
        {kBroker,
         "/panel/Ravonel.ini, section [Plc], key Kind: missing, but [DataServer] Kind is mqtt",
         ServerKind::Mqtt, PlcKind::Sim},
        {std::string(kBroker) + "[Plc]\nKind=\n", "section [Plc], key Kind: missing",
         ServerKind::Mqtt, PlcKind::Sim},
        {kPlc,
         "/panel/Ravonel.ini, section [DataServer], key Kind: missing, but [Plc] Kind is modbus",
         ServerKind::Sim, PlcKind::Modbus},
        {std::string(kBroker) + "[Plc]\nKind=sim\n", "", ServerKind::Mqtt, PlcKind::Sim},
        {std::string("[DataServer]\nKind=SIM\n") + kPlc, "", ServerKind::Sim, PlcKind::Modbus},
        {"[DataServer]\nKind=sim\n", "", ServerKind::Sim, PlcKind::Sim},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        files(c.ini);
        try {
            // ReadChoice alone is enough here: the rule about both sides is checked there, before
            // any adapter settings are read.
            const Choice choice = ReadChoice(world.system, kIni);
            // Reached only when nothing was thrown, so a row that expects a refusal fails here;
            // the handler below fails a row that expects acceptance.
            EXPECT_EQ(c.message, "") << "accepted";
            EXPECT_EQ(choice.server, c.server);
            EXPECT_EQ(choice.plc, c.plc);
        } catch (const ChoiceError& e) {
            EXPECT_NE(c.message, "") << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Our own sections are read strictly: each fault names the file, the line, the section and
// the key.
TEST_F(ChoiceTest, UnknownAndRepeatedKeysAndSectionsAreRefusedNamingTheLine) {
    const std::string both = std::string(kBroker) + kPlc;  // 12 lines
    constexpr std::string_view panelKeys[] = {"AckWarningSeconds"};
    // The host names its section and the keys allowed in it; ReadChoice then holds [Panel] to the
    // same strict rules as the two sections of its own.
    const HostSection own[] = {{"Panel", panelKeys}};
    struct Case {
        std::string ini;
        std::string message;
    } cases[] = {
        {"[DataServer]\nKind=mqtt\nHots=x\n[Plc]\nKind=sim\n",
         "/panel/Ravonel.ini line 3, section [DataServer], key Hots: not a key of this section"},
        {"[DataServer]\nKind=sim\nKind=mqtt\n[Plc]\nKind=sim\n",
         "/panel/Ravonel.ini line 3, section [DataServer], key Kind: given twice (first on line "
         "2)"},
        {"[DataServer]\nKind=sim\n[Plc]\nKind=sim\n[dataserver]\nHost=h\n",
         "/panel/Ravonel.ini line 5, section [DataServer]: the section is given twice (first on "
         "line 1)"},
        {"[DataServer]\nKind=sim\nLisen\n[Plc]\nKind=sim\n",
         "line 3, section [DataServer]: \"Lisen\" is not a KEY=VALUE line"},
        {"[DataServer]\nKind=sim\n[Plc]\nKind=sim\nChanels=Ch1\n",
         "line 5, section [Plc], key Chanels: not a key of this section (Kind, Channels)"},
        {both + "Prot=1502\n", "line 13, section [Channel Ch1], key Prot: not a key"},
        {both + "Port=1503\n",
         "line 13, section [Channel Ch1], key Port: given twice (first on line 11)"},
        {both + "[Channel Ch2]\nHost=h\n",
         "line 13, section [Channel Ch2]: the channel Ch2 is not in [Plc] Channels"},
        {both + "[Panel]\nAckWarningSecond=5\n",
         "line 14, section [Panel], key AckWarningSecond: not a key of this section "
         "(AckWarningSeconds)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        files(c.ini);
        try {
            // Two readers are needed to reach all rows. This call is given the [Panel] keys, which
            // the constructor below does not pass on, while faults in a channel section are found
            // only by the constructor, when it reads the Modbus settings. Whichever throws first
            // supplies the message.
            ReadChoice(world.system, kIni, own);
            ChosenComponents chosen(world.system, kIni, world.components, events);
            ADD_FAILURE() << "accepted";
        } catch (const ChoiceError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // The control's own section keeps its reading: anything there is the control's.
    files("[General]\nLogfileLevel=1\nLogfileLevel=2\nWhatever=1\n[General]\n" + both +
          "[Panel]\nAckWarningSeconds=5\n");
    // [General] appears twice and repeats a key, yet nothing is thrown: strict reading applies
    // only to sections that are named to it. The correctly spelled [Panel] key passes as well.
    EXPECT_NO_THROW(ReadChoice(world.system, kIni, own));
}

namespace {

// A loopback port nothing listens on: taken from the system, then let go.
int ClosedPort() {
    // The socket is bound but never put into the listening state, and it is closed before the port
    // number is used.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the system pick a free one; getsockname then writes
    // the picked port back into `a`.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    // The port is stored in network byte order and has to be converted before it can go into the
    // INI text as a decimal number.
    return ntohs(a.sin_port);
}

struct Recorded : adapters::ComponentReports {
    void report(std::int32_t number, const std::string& description, const std::string& source,
                const std::string&) override {
        // Joins number, source and description with spaces, the order in which the test below
        // expects "466 ModbusPlc PLC not answering".
        lines.push_back(std::to_string(number) + " " + source + " " + description);
    }
    std::vector<std::string> lines;
};

}  // namespace

// Every Modbus PLC access the components make records on the components' PLC link and
// reports to the host's report path: a PLC that is not there shows in plcLink() and is
// reported once, however many accesses and calls fail.
TEST_F(ChoiceTest, ModbusPlcAccessesFeedTheComponentsPlcLinkAndReports) {
    const int port = ClosedPort();
    files("[DataServer]\nKind=sim\n[Plc]\nKind=modbus\n[Channel Ch1]\nHost=127.0.0.1\nPort=" +
          std::to_string(port) + "\nTagFile=plant.tags\n");
    ChosenComponents chosen(world.system, kIni, world.components, events);
    Recorded reports;
    // Set before the first CreatePlcAccess, since each access receives the report path as it is
    // made.
    chosen.setReports(&reports);
    // Before any access exists the link already counts as real, because the kind decides that, and
    // it shows no failure yet.
    EXPECT_FALSE(chosen.plcLink().simulated);
    EXPECT_EQ(chosen.plcLink().lastFailure, 0);
    // Two separate accesses, both given the components' one link monitor. That shared monitor is
    // what the test is about.
    const auto first = chosen.CreatePlcAccess();
    const auto second = chosen.CreatePlcAccess();
    // Three failing reads over two accesses, with the first used again, so that both a second
    // access and a repeated call get the chance to report twice.
    for (const auto& plc : {first, second, first}) {
        try {
            plc->ReadVariable("Ch1.M1_T_ravonel<.mM1_rv_zustand>");
            ADD_FAILURE() << "read from a port nothing listens on";
        } catch (const Error& e) {
            // The caller still gets the error on every read; only the report to the host is
            // limited to one.
            EXPECT_EQ(e.number(), modbus::error::kConnection);
        }
    }
    // Taken after all three reads, and asked of the components, not of an access: the failures
    // must have reached the shared link.
    const adapters::LinkStatus link = chosen.plcLink();
    EXPECT_FALSE(link.up);
    EXPECT_NE(link.failingSince, 0);
    EXPECT_EQ(link.lastErrorNumber, modbus::error::kConnection);
    EXPECT_NE(link.lastError.find("127.0.0.1:" + std::to_string(port) + " was refused"),
              std::string::npos)
        << link.lastError;
    // An assertion that ends the test, because the next check reads element 0 and an empty list
    // has none.
    ASSERT_EQ(reports.lines.size(), 1u);
    // The report carries its own number, 466, and quotes the number of the underlying failure,
    // 462, inside the description. Only the start is compared, as the rest is the error's own
    // text.
    EXPECT_EQ(reports.lines[0].rfind("466 ModbusPlc PLC not answering: channel Ch1, 127.0.0.1:" +
                                         std::to_string(port) + ": error 462: ",
                                     0),
              0u)
        << reports.lines[0];
}
