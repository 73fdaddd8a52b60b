// ravonel-machine: a stand-in for a packaging machine over the real protocols. It serves
// a tag file as a Modbus TCP server acting as the PLC, and plays the data server's side
// over an MQTT broker, for one control (designation and number):
//
//  - PLC: each record the control writes into "_rv_datazs>" is acknowledged, after
//    --ack-after seconds, by copying its order counter into "_rv_datazsauf>"; now and then
//    the PLC offers a record of its own: a new record in "_rv_datavs>", then a new counter
//    in "_rv_datavsauf>".
//  - Server: the status word, retained under PREFIX/KEY/Status; empty records of 40
//    elements under PREFIX/KEY/Data_ToPlc and PREFIX/KEY/Data_FromPlc at the start; now
//    and then a new order record under PREFIX/KEY/Data_ToPlc (counter in element 0). All
//    retained, published again after the broker connection comes back.
//
// The broker connection is the MQTT data server's own (adapters/mqtt): it keeps itself,
// seeking a lost broker again in the background, and the machine announces itself again
// on every new connection.
//
// It prints one line per event on standard output, and ends on SIGINT or SIGTERM, or
// after --seconds.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "JsonValue.h"
#include "ModbusServer.h"
#include "MqttServer.h"
#include "Registers.h"
#include "TagFile.h"
#include "Topic.h"
#include "outside/Error.h"
#include "records/Names.h"

using namespace ravonel;

namespace {

// Text only: the defaults named here are set in Options and the ranges are checked in Parse, so a
// changed default has to be changed in both places.
constexpr const char* kUsage =
    "usage: ravonel-machine --tag-file FILE [options]\n"
    "A stand-in machine for one control: its PLC as a Modbus TCP server, its data server's\n"
    "side over an MQTT broker.\n\n"
    "  --tag-file FILE      the PLC's tag file (see adapters/modbus/README.md)\n"
    "  --listen ADDRESS     IPv4 address the Modbus server listens on (default 127.0.0.1)\n"
    "  --modbus-port N      Modbus TCP port, 0 for a free one (default 1502)\n"
    "  --word-order ORDER   high-first or low-first for 32-bit values (default high-first)\n"
    "  --broker-host HOST   MQTT broker (default 127.0.0.1)\n"
    "  --broker-port N      broker port, 0 for no broker (default 1883)\n"
    "  --brokers LIST       instead of host and port: the brokers in the order they are\n"
    "                       tried, host1:1883,host2:1883\n"
    "  --broker-user NAME   user name for the broker's login; the password is the\n"
    "                       environment variable RAVONEL_MQTT_PASSWORD\n"
    "  --prefix LEVELS      topic prefix of the items (default plant)\n"
    "  --client-id ID       the machine's MQTT client id (default ravonel-machine)\n"
    "  --designation TEXT   machine designation of the control (default M1)\n"
    "  --number N           machine number of the control (default 1)\n"
    "  --status N           the server's status word, 1 meaning good (default 1)\n"
    "  --publish-every S    seconds between new server records, 0 for none (default 15)\n"
    "  --offer-every S      seconds between new PLC records, 0 for none (default 20)\n"
    "  --ack-after S        seconds until the PLC acknowledges a record (default 1)\n"
    "  --seconds N          end after N seconds (default: run until stopped)\n"
    "  --help               show this text\n"
    "  --version            show the program's version\n";

// The values that hold when an option is not given. Machine keeps a reference to this object, so
// it has to outlive the machine; main owns it for the whole run.
struct Options {
    std::string tagFile;
    std::string listen = "127.0.0.1";
    int modbusPort = 1502;
    modbus::WordOrder order = modbus::WordOrder::HighFirst;
    std::string brokerHost = "127.0.0.1";
    int brokerPort = 1883;
    std::vector<mqtt::BrokerAddress> brokers;  // from --brokers; empty: host and port
    std::string brokerUser;                    // empty: no login
    std::string prefix = "plant";
    std::string clientId = "ravonel-machine";
    std::string designation = "M1";
    int number = 1;
    int status = 1;
    int publishEvery = 15;
    int offerEvery = 20;
    int ackAfter = 1;
    // 0 stands for no limit and can only be the default, since Parse takes 1 or more from the
    // command line.
    long seconds = 0;
};

using tools::BadOption;

// Returns nothing for --help and throws BadOption for an option it cannot take. Options are read
// from left to right, so one given twice keeps its last value, and --help ends the reading before
// the closing checks, which is why it needs no --tag-file.
std::optional<Options> Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&] { return tools::OptionValue(argc, argv, i); };
        if (arg == "--help" || arg == "-h") return std::nullopt;
        if (arg == "--version") tools::ShowVersion("ravonel-machine");
        if (arg == "--tag-file")
            o.tagFile = value();
        else if (arg == "--listen")
            o.listen = value();
        else if (arg == "--modbus-port")
            o.modbusPort = static_cast<int>(tools::OptionInteger(arg, value(), 0, 65535));
        else if (arg == "--word-order") {
            const std::string v = value();
            if (v == "high-first")
                o.order = modbus::WordOrder::HighFirst;
            else if (v == "low-first")
                o.order = modbus::WordOrder::LowFirst;
            else
                throw BadOption{"--word-order needs high-first or low-first, not \"" + v + "\""};
        } else if (arg == "--broker-host")
            o.brokerHost = value();
        else if (arg == "--broker-port")
            o.brokerPort = static_cast<int>(tools::OptionInteger(arg, value(), 0, 65535));
        else if (arg == "--brokers") {
            const std::string v = value();
            // The list's own settings error is turned into BadOption, so that a malformed list is
            // reported like every other bad option, with the option's name in front.
            try {
                o.brokers = mqtt::ParseBrokerList(v, 1883);
            } catch (const mqtt::MqttSettingsError& e) {
                throw BadOption{std::string("--brokers: ") + e.what()};
            }
        } else if (arg == "--broker-user")
            o.brokerUser = value();
        else if (arg == "--prefix")
            o.prefix = value();
        else if (arg == "--client-id")
            o.clientId = value();
        else if (arg == "--designation")
            o.designation = value();
        else if (arg == "--number")
            o.number = static_cast<int>(tools::OptionInteger(arg, value(), -32768, 32767));
        else if (arg == "--status")
            o.status = static_cast<int>(tools::OptionInteger(arg, value(), -32768, 32767));
        else if (arg == "--publish-every")
            o.publishEvery = static_cast<int>(tools::OptionInteger(arg, value(), 0, 86400));
        else if (arg == "--offer-every")
            o.offerEvery = static_cast<int>(tools::OptionInteger(arg, value(), 0, 86400));
        else if (arg == "--ack-after")
            o.ackAfter = static_cast<int>(tools::OptionInteger(arg, value(), 0, 86400));
        else if (arg == "--seconds")
            o.seconds = tools::OptionInteger(arg, value(), 1, 100000000);
        else
            throw BadOption{"unknown option \"" + arg + "\""};
    }
    // Checked after the loop because these rules concern the final values: a default or an option
    // further right may still decide them.
    if (o.tagFile.empty()) throw BadOption{"--tag-file is required"};
    if (o.designation.empty()) throw BadOption{"--designation needs a text"};
    if (o.clientId.empty()) throw BadOption{"--client-id needs a text"};
    if (auto fault = mqtt::TopicFault(o.prefix))
        throw BadOption{"--prefix \"" + o.prefix + "\" is not a topic: " + *fault};
    return o;
}

// Set by the signal handler and read by the loop in Run. The handler does nothing but store the
// flag, because printing or taking a lock is not allowed there; the loop ends once its current
// pass is done.
std::atomic<bool> gStop{false};
void OnSignal(int) {
    gStop = true;
}

// Flushed line by line: standard output into a pipe is otherwise held back in a buffer, and a
// program that waits for an event would see it late. The end-to-end test compares some of these
// lines word for word, so their wording is an interface.
void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The main loop's event queue: the broker connection's thread posts the notifications,
// the main loop runs them.
class Inbox : public mqtt::EventQueue {
  public:
    void post(std::function<void()> work) override {
        std::lock_guard<std::mutex> lock(mutex_);
        work_.push_back(std::move(work));
    }
    // The queue is swapped out under the lock and run without it, so a work item may post again
    // without a deadlock and the connection's thread is not held up meanwhile. What is posted
    // during the run waits for the next one.
    void run() {
        std::deque<std::function<void()>> work;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            work.swap(work_);
        }
        for (auto& w : work) w();
    }

  private:
    std::mutex mutex_;
    std::deque<std::function<void()>> work_;
};

// The PLC and the server's side of one control. Its state has no lock: Run calls second and
// announce from the main loop, and message gets there through the Inbox. The tag pointers and the
// write callback refer to this very object, so it must not be copied or moved; Run builds it in
// place.
class Machine {
  public:
    Machine(const Options& o, modbus::TagTable tags, modbus::ModbusServer& server)
        : o_(o), tags_(std::move(tags)), server_(server) {
        // The cast loses nothing, since Parse limits the number to -32768 to 32767.
        names_ = names::NamesOf(o.designation, static_cast<std::int16_t>(o.number));
        const names::ControlNames& n = names_;
        key_ = n.InstanzSchluessel;
        // The pointers lead into tags_, the member, not into the argument it was moved from. A
        // variable that is missing or has the wrong shape throws BadOption, which Run turns into
        // exit status 2.
        recordIn_ = &Need(n.VarDatenToPlc, true);
        ackIn_ = &Need(n.VarAuftragToPlc, false);
        recordOut_ = &Need(n.VarDatenFromPlc, true);
        counterOut_ = &Need(n.VarAuftragFromPlc, false);
        // This variable may be missing: without it, or when it is an array, state_ stays null and
        // no state lines are printed.
        const auto state = tags_.find(n.ZustandVariable);
        if (state != tags_.end() && !state->second.isArray()) state_ = &state->second;
        // Set last, because written uses the pointers found above.
        server_.onWrite = [this](int address, int count) { written(address, count); };
    }

    const std::string& key() const { return key_; }
    const names::ControlNames& names() const { return names_; }
    // An item's path has a backslash between key and name; on the broker the same item is the
    // topic PREFIX/KEY/name.
    std::string item(const char* name) const { return key_ + "\\" + name; }

    // One second of the machine's life.
    void second(DataAccess* broker) {
        // Counted up first, so with --offer-every 20 the first offer comes in second 20 and not at
        // the start.
        ++seconds_;
        if (pendingAck_ && seconds_ >= ackDue_) acknowledge();
        if (o_.offerEvery > 0 && seconds_ % o_.offerEvery == 0) offer();
        if (broker && o_.publishEvery > 0 && seconds_ % o_.publishEvery == 0) {
            // Runs from 1 to 32000 and then starts at 1 again: 31999 gives 32000, and 32000 %
            // 32000 + 1 gives 1. It never comes back to 0, the counter of an empty record, and it
            // fits 16 bits.
            published_ = static_cast<std::int16_t>(published_ % 32000 + 1);
            // A record the broker did not take is published again on the next connection.
            if (publishRecord(broker, published_))
                Say("server published " + std::to_string(published_));
        }
    }

    // After each (re)connection: the status word and the records, retained.
    void announce(DataAccess& broker) {
        publish(broker, item("Status"), Variant::I2(static_cast<std::int16_t>(o_.status)));
        // Only the newest counter is published: if 7 and 8 both failed while the broker was away,
        // 8 goes out now and 7 is skipped. Before the first record the counter is 0, which gives
        // the empty record.
        publishRecord(&broker, published_);
        // The server's items are the server's: a broker that lost them (restarted without
        // persistence) gets the newest value of each again.
        publish(broker, names_.ItemFromPlc, fromPlc_ ? *fromPlc_ : Record(0));
        // The end-to-end test takes this line as the sign that the machine is ready.
        Say("server status " + std::to_string(o_.status));
    }

    // A new value of the record from the PLC on the broker.
    void message(DataAccess& broker, const std::string& path) {
        if (path != names_.ItemFromPlc) return;
        try {
            const Variant v = broker.ReadItem(path, 1);
            // A single value or an empty array has no counter to read and is passed over.
            if (!v.isArray() || v.ubound() < v.lbound()) return;
            // The machine subscribes to an item it also publishes, so its own value can come back.
            // Both sides are compared as JSON text, the form publish noted before sending.
            if (mqtt::ValueToJson(v) == ownFromPlc_) return;  // our own record coming back
            fromPlc_ = v;
            Say("server received " + v.at(v.lbound()).toStr());
        } catch (const std::exception& e) {
            Say(std::string("server received a value that is not a record: ") + e.what());
        }
    }

  private:
    // Finds a variable the machine cannot do without. A record may be longer than 40 elements but
    // not shorter; the others must be single values. The reference stays good as long as tags_ is
    // not changed.
    const modbus::Tag& Need(const std::string& name, bool record) {
        const auto t = tags_.find(name);
        if (t == tags_.end())
            throw BadOption{"the tag file " + o_.tagFile + " has no variable \"" + name + "\""};
        if (record && t->second.count < 40)
            throw BadOption{"\"" + name + "\" in " + o_.tagFile +
                            " must be an array of at least 40 elements"};
        if (!record && t->second.isArray())
            throw BadOption{"\"" + name + "\" in " + o_.tagFile + " must be a single value"};
        return t->second;
    }

    // The content follows from the counter alone, so announce can build the newest record again
    // from published_. Counter 5 gives 5 in element 0, 36 in element 1 (5 * 7 + 1) and 74 in
    // element 39; with counter 0 the loop does not run and the other elements stay as created.
    static Variant Record(int counter) {
        Variant r = Variant::Array(VarType::I2, 0, 39);
        r.set(0, Variant::I2(static_cast<std::int16_t>(counter)));
        for (int i = 1; i < 40 && counter != 0; ++i)
            r.set(i, Variant::I2(static_cast<std::int16_t>((counter * 7 + i) % 1000)));
        return r;
    }

    // The word order has to match the one the control uses, or the halves of a 32-bit value change
    // places: 1 is stored as 0, 1 with high-first and as 1, 0 with low-first.
    Variant read(const modbus::Tag& tag) {
        return modbus::Decode(tag, server_.registers() + tag.address, o_.order);
    }

    // Copies straight into the server's registers. A variable of type I2 gets the value as 16
    // bits, any other type as 32 bits.
    void write(const modbus::Tag& tag, long value) {
        Variant v = tag.type == VarType::I2 ? Variant::I2(static_cast<std::int16_t>(value))
                                            : Variant::I4(static_cast<std::int32_t>(value));
        const auto regs = modbus::Encode(tag, v, o_.order);
        std::copy(regs.begin(), regs.end(), server_.registers() + tag.address);
    }

    // Whether two register ranges share at least one register. A tag at 100 with 40 registers ends
    // at 139: a write of 10 registers at 130 overlaps it, one that starts at 140 does not.
    static bool Covers(const modbus::Tag& tag, int address, int count) {
        return address <= tag.address + tag.registers() - 1 && tag.address <= address + count - 1;
    }

    // Called for a write to the registers, with its first address and its length. A record may
    // come in several writes, and only the one that covers its first register counts as its
    // arrival: for a record at 100, a write at 130 is passed over and one at 100 starts the
    // acknowledgement.
    void written(int address, int count) {
        try {
            // The record's counter is in its leading registers, which arrive last.
            if (Covers(*recordIn_, address, count) && address <= recordIn_->address) {
                const Variant record = read(*recordIn_);
                // With a 16-bit acknowledgement the counter is element 0 alone. Otherwise elements
                // 0 and 1 are its high and low parts: 2 and 5 give 2 * 65536 + 5 = 131077.
                const long counter =
                    ackIn_->type == VarType::I2
                        ? record.at(0).toI4()
                        : static_cast<long>(record.at(0).toR8() * 65536 + record.at(1).toR8());
                Say("plc received " + std::to_string(counter));
                // One acknowledgement is pending at a time. With --ack-after 3, record 7 in second
                // 10 and record 8 in second 12 lead to a single acknowledgement, of 8, in second
                // 15.
                ackCounter_ = counter;
                pendingAck_ = true;
                ackDue_ = seconds_ + o_.ackAfter;
                // Without this, a delay of 0 would still wait for the next call of second.
                if (o_.ackAfter == 0) acknowledge();
            }
            // Tested apart from the record, since one write may cover both.
            if (state_ && Covers(*state_, address, count))
                Say("plc state " + read(*state_).toStr());
        } catch (const std::exception& e) {
            Say(std::string("plc cannot take the write: ") + e.what());
        }
    }

    void acknowledge() {
        pendingAck_ = false;
        write(*ackIn_, ackCounter_);
        Say("plc acknowledged " + std::to_string(ackCounter_));
    }

    void offer() {
        offered_ = offered_ % 32000 + 1;
        // As long as the tag file says, which may be more than 40 elements, and in the variable's
        // own type.
        Variant record = Variant::Array(recordOut_->type, 0, recordOut_->count - 1);
        record.set(0, Variant::I2(static_cast<std::int16_t>(offered_)));
        // Counter 5 gives 16 in element 1 (5 * 3 + 1); the values stay between 0 and 99.
        for (int i = 1; i < recordOut_->count; ++i)
            record.set(i, Variant::I2(static_cast<std::int16_t>((offered_ * 3 + i) % 100)));
        // A new counter tells the control that a record is ready, so the record has to be complete
        // in the registers before the counter changes.
        const auto regs = modbus::Encode(*recordOut_, record, o_.order);
        std::copy(regs.begin(), regs.end(), server_.registers() + recordOut_->address);
        write(*counterOut_, offered_);  // the counter after the record
        Say("plc offered " + std::to_string(offered_));
    }

    // Returns false instead of throwing, so a broker that is away costs one printed line and the
    // main loop goes on.
    bool publish(DataAccess& broker, const std::string& path, const Variant& value) {
        // Noted before the send, so that message can recognise the value when it comes back.
        if (path == names_.ItemFromPlc) ownFromPlc_ = mqtt::ValueToJson(value);
        try {
            broker.SetValueWithTimeout(path, 3, value);
            return true;
        } catch (const std::exception& e) {
            Say("server cannot publish " + path + ": " + e.what());
            return false;
        }
    }

    bool publishRecord(DataAccess* broker, int counter) {
        return broker && publish(*broker, names_.ItemToPlc, Record(counter));
    }

    const Options& o_;
    modbus::TagTable tags_;
    modbus::ModbusServer& server_;
    names::ControlNames names_;
    std::string key_;
    // These four are never null once the constructor is through; only state_ may be.
    const modbus::Tag* recordIn_ = nullptr;
    const modbus::Tag* ackIn_ = nullptr;
    const modbus::Tag* recordOut_ = nullptr;
    const modbus::Tag* counterOut_ = nullptr;
    const modbus::Tag* state_ = nullptr;
    long seconds_ = 0;
    // ackDue_ and ackCounter_ mean something only while this is true. ackDue_ is counted in calls
    // of second, like seconds_.
    bool pendingAck_ = false;
    long ackDue_ = 0;
    long ackCounter_ = 0;
    int offered_ = 0;
    std::int16_t published_ = 0;
    std::optional<Variant> fromPlc_;  // the newest record the control delivered
    std::string ownFromPlc_;
};

// Returns 2 when the tag file or its variables do not fit, 1 when the Modbus server cannot start
// and 0 after a normal end. The server is declared before the machine, which keeps a reference to
// it, and so is destroyed after it.
int Run(const Options& o) {
    modbus::TagTable tags;
    try {
        tags = modbus::LoadTagFile(o.tagFile, "Ch1");
    } catch (const modbus::TagFileError& e) {
        std::fprintf(stderr, "ravonel-machine: %s\n", e.what());
        return 2;
    }
    std::optional<modbus::ModbusServer> server;
    try {
        server.emplace(o.listen, o.modbusPort);
    } catch (const modbus::ServerError& e) {
        std::fprintf(stderr, "ravonel-machine: %s\n", e.what());
        return 1;
    }
    std::optional<Machine> machine;
    try {
        machine.emplace(o, std::move(tags), *server);
    } catch (const BadOption& bad) {
        std::fprintf(stderr, "ravonel-machine: %s\n", bad.what.c_str());
        return 2;
    }
    // Prints the server's port, not the option's: with --modbus-port 0 this is how a caller learns
    // which free port was taken.
    Say("modbus " + o.listen + ":" + std::to_string(server->port()));

    Inbox inbox;
    std::optional<mqtt::MqttServerFactory> factory;
    std::shared_ptr<DataAccess> broker;
    std::string where = "broker " + o.brokerHost + ":" + std::to_string(o.brokerPort);
    // A list from --brokers counts even with --broker-port 0. With neither, broker stays null and
    // only the PLC's side runs.
    if (o.brokerPort != 0 || !o.brokers.empty()) {
        mqtt::MqttSettings settings;
        settings.host = o.brokerHost;
        settings.port = o.brokerPort;
        // The first broker of the list becomes the main address and the rest follow as failover in
        // the given order: a, b, c gives host a and failover b, c.
        if (!o.brokers.empty()) {
            settings.host = o.brokers.front().host;
            settings.port = o.brokers.front().port;
            settings.failover.assign(o.brokers.begin() + 1, o.brokers.end());
        }
        settings.clientId = o.clientId;
        settings.topicPrefix = o.prefix;
        settings.userName = o.brokerUser;
        // The environment's password is used only together with a user name.
        if (const char* password = std::getenv(mqtt::kPasswordVariable);
            !o.brokerUser.empty() && password != nullptr)
            settings.password = password;
        settings.connectTimeoutSeconds = 3;
        factory.emplace(settings, inbox);
        broker = factory->CreateDataAccess();
        // Set before Connect, so that no early notification is missed. The lambda captures broker
        // by reference; a copy of the shared pointer inside the sink would keep the object alive
        // past the reset at the end.
        broker->SetNotifySink([&](const std::string& path) { machine->message(*broker, path); });
        // A failed first attempt does not end the program: the connection goes on seeking the
        // broker, and the loop below prints when it is there.
        try {
            broker->Connect();
        } catch (const std::exception& e) {
            Say(where + " not reached yet: " + e.what());
        }
    }

    bool connected = false;
    // Stays false when the subscription fails, so it is tried again on the next connection.
    bool registered = false;
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    long elapsed = 0;
    while (!gStop) {
        server->poll(50);
        if (broker) {
            // Read once per pass, because the connection can change on another thread while the
            // tests below have to agree.
            const bool now = factory->connected();
            // Before the message is printed, since after a failover the broker reached may not be
            // the one first named.
            if (now && !connected) {
                const auto b = factory->broker();
                where = "broker " + b.host + ":" + std::to_string(b.port);
            }
            if (now != connected) Say(now ? where + " connected" : "broker lost");
            if (now && !connected) {
                try {
                    if (!registered) broker->RegisterItem(machine->names().ItemFromPlc);
                    registered = true;
                } catch (const std::exception& e) {
                    Say(std::string("server cannot subscribe: ") + e.what());
                }
                machine->announce(*broker);
            }
            connected = now;
            // After announce, so that ownFromPlc_ is already set when the machine's own record
            // comes back.
            inbox.run();
        }
        if (std::chrono::steady_clock::now() >= next) {
            // Moved on by one second from the last due time, not from now, so delays do not add
            // up. If a pass stalls from 10.0 to 13.2 with 11 due next, the following passes make
            // up for 11, 12 and 13, one each.
            next += std::chrono::seconds(1);
            machine->second(broker.get());
            if (o.seconds > 0 && ++elapsed >= o.seconds) break;
        }
    }
    // The broker goes before the factory that made it, and both before the machine and the inbox
    // that their notifications use.
    broker.reset();
    factory.reset();
    Say("end");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Options> options;
    // A status comes back when the program is to end at its options, as after --help; otherwise
    // options is filled and may be read below.
    if (const auto status = tools::ReadOptions(
            "ravonel-machine", kUsage, [&] { return Parse(argc, argv); }, options))
        return *status;
    // The empty braces leave the flags at 0, so a system call that is waiting when the signal
    // comes is not restarted and the loop gets to see gStop.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Writing to a connection the other side has closed then fails with an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    try {
        return Run(*options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ravonel-machine: %s\n", e.what());
        return 1;
    }
}
