/*
 * Decides from an INI file, separately for the data server and the PLC, between the simulated
 * machine and a network adapter, then routes each creation call to the matching source. The
 * constructor of ChosenComponents runs ReadChoice first and reads an adapter's own settings only
 * for a side that is real. Afterwards a non-null mqtt_ selects the server side and choice_.plc the
 * PLC side; the rest comes from host_. Modbus accesses share plcLink_ and are remembered in plcs_
 * so that tick calls reach them. Call setReports before CreatePlcAccess, which hands reports_ to
 * the access it makes.
 */
#include "Choice.h"

#include <optional>

#include "ModbusSettings.h"
#include "MqttSettings.h"
#include "SectionReader.h"
#include "config/Profile.h"
#include "outside/System.h"

namespace ravonel::choice {

namespace {

// Changes only the ASCII letters A to Z, whatever the locale: "MQTT" becomes "mqtt", other bytes
// stay as they are.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The Kind of a section in lower case; "" when the section or the key is missing.
std::string KindOf(std::string_view text, const std::string& file, const char* section,
                   const char* other) {
    const auto kind = ProfileLookup(text, section, "Kind");
    if (!kind || kind->empty()) return "";
    const std::string k = Lower(*kind);
    // `other` is the one real kind this side accepts, so "modbus" under [DataServer] is refused.
    // The comparison uses the lowered k, while the message quotes the value as written in the
    // file.
    if (k != "sim" && k != other)
        throw ChoiceError(file + ", section [" + section + "], key Kind: \"" + *kind +
                          "\" is neither sim nor " + other);
    return k;
}

// A side set to a real component needs the other side set too: a missing Kind would put
// the simulated machine beside a real server or PLC, unasked.
void RequireBoth(const std::string& file, const std::string& server, const std::string& plc) {
    const auto refuse = [&](const char* section, const char* realSection, const char* real,
                            const char* choices) {
        throw ChoiceError(file + ", section [" + section + "], key Kind: missing, but [" +
                          realSection + "] Kind is " + real + "; name this side's component too (" +
                          choices + ")");
    };
    // At most one of the two checks can fire, since the first needs an empty plc and the second
    // needs "modbus". Both sides empty, or one "sim" and the other empty, pass.
    if (server == "mqtt" && plc.empty())
        refuse(modbus::kPlcSection, mqtt::kSettingsSection, "mqtt", "sim or modbus");
    if (plc == "modbus" && server.empty())
        refuse(mqtt::kSettingsSection, modbus::kPlcSection, "modbus", "sim or mqtt");
}

}  // namespace

Choice ReadChoice(System& system, const std::string& iniFile,
                  std::span<const HostSection> hostSections) {
    std::string text;
    try {
        text = system.ReadSettingsFile(iniFile);
    } catch (const FileFault& e) {
        // Only a missing file means the defaults; another read fault, such as a file that is too
        // large, is refused.
        if (e.missing()) return Choice{};
        throw ChoiceError(iniFile + ": the file " + e.what());
    }
    using Reader = adapters::SectionReader<ChoiceError>;
    // The strict checks run before the Kinds are looked up, so a Kind given twice is refused
    // instead of one of the two being picked.
    Reader(text, iniFile, mqtt::kSettingsSection).strict(mqtt::kSettingsKeys);
    Reader(text, iniFile, modbus::kPlcSection).strict(modbus::kPlcKeys);
    for (const HostSection& own : hostSections) Reader(text, iniFile, own.name).strict(own.keys);
    const std::string server = KindOf(text, iniFile, mqtt::kSettingsSection, "mqtt");
    const std::string plc = KindOf(text, iniFile, modbus::kPlcSection, "modbus");
    RequireBoth(iniFile, server, plc);
    Choice c;
    // Both "sim" and "" leave the default Sim in place.
    if (server == "mqtt") c.server = ServerKind::Mqtt;
    if (plc == "modbus") c.plc = PlcKind::Modbus;
    return c;
}

ChosenComponents::ChosenComponents(System& system, const std::string& iniFile, Components& host,
                                   mqtt::EventQueue& events, mqtt::ConnectionPool* pool,
                                   mqtt::Reactor* loop)
    : host_(host), choice_(ReadChoice(system, iniFile)) {
    // Stays empty for a simulated server, which later leaves mqtt_ null. Both sides' settings are
    // read before a factory is made, so a bad tag file is refused before the pool is asked for a
    // connection.
    std::optional<mqtt::MqttSettings> broker;
    try {
        if (choice_.server == ServerKind::Mqtt) broker = mqtt::ReadMqttSettings(system, iniFile);
        if (choice_.plc == PlcKind::Modbus) channels_ = modbus::ReadModbusSettings(system, iniFile);
    } catch (const mqtt::MqttSettingsError& e) {
        // The adapters' error types become ChoiceError with the text unchanged, so a host has one
        // type to catch.
        throw ChoiceError(e.what());
    } catch (const modbus::ModbusSettingsError& e) {
        throw ChoiceError(e.what());
    }
    if (!broker) return;
    if (!pool) {
        mqtt_ = std::make_unique<mqtt::MqttServerFactory>(std::move(*broker), events, loop);
        return;
    }
    try {
        // Passed without a move, unlike above: the handler below still needs the client id and the
        // settings for its message.
        mqtt_ = pool->factory(*broker, events, loop);
    } catch (const mqtt::MqttSettingsError&) {
        // The pool refuses only a client id in use with other settings.
        const auto other = pool->settingsOf(broker->clientId);
        const std::string differ =
            other ? mqtt::SettingsDifference(*other, *broker) : std::string("other keys");
        throw ChoiceError(iniFile + ", section [" + mqtt::kSettingsSection + "], key ClientId: \"" +
                          broker->clientId +
                          "\" is already used by another control with other broker settings "
                          "(they differ in " +
                          differ + "); each broker setting needs a ClientId of its own");
    }
}

bool ChosenComponents::sharesBrokerConnectionWith(const ChosenComponents& other) const {
    return mqtt_ && other.mqtt_ && mqtt_->sharesConnectionWith(*other.mqtt_);
}

ChosenComponents::~ChosenComponents() = default;

adapters::LinkStatus ChosenComponents::serverLink() const {
    if (!mqtt_) return adapters::SimulatedLink();
    return mqtt_->link();
}

void ChosenComponents::setReports(adapters::ComponentReports* reports) {
    // Kept for Modbus accesses made later; the MQTT factory already exists and gets the pointer at
    // once.
    reports_ = reports;
    if (mqtt_) mqtt_->setReports(reports);
}

adapters::LinkStatus ChosenComponents::plcLink() const {
    // plcLink_ exists even for a simulated PLC, so the kind decides here, not a null check.
    if (choice_.plc != PlcKind::Modbus) return adapters::SimulatedLink();
    return plcLink_->status();
}

std::shared_ptr<ServerObject> ChosenComponents::CreateServerObject() {
    return mqtt_ ? mqtt_->CreateServerObject() : host_.CreateServerObject();
}

std::shared_ptr<StatusObject> ChosenComponents::CreateStatusObject() {
    return mqtt_ ? mqtt_->CreateStatusObject() : host_.CreateStatusObject();
}

std::shared_ptr<DataAccess> ChosenComponents::CreateDataAccess() {
    return mqtt_ ? mqtt_->CreateDataAccess() : host_.CreateDataAccess();
}

std::shared_ptr<PlcAccess> ChosenComponents::CreatePlcAccess() {
    if (choice_.plc != PlcKind::Modbus) return host_.CreatePlcAccess();
    auto plc = std::make_shared<modbus::ModbusPlc>(channels_, plcLink_, reports_);
    // plcs_ holds weak pointers, so the caller alone keeps an access alive. Dropping the expired
    // ones here keeps the list from growing: with three made and two released, the next call
    // leaves two entries.
    std::erase_if(plcs_, [](const auto& p) { return p.expired(); });
    plcs_.push_back(plc);
    return plc;
}

void ChosenComponents::readAhead() {
    // The locked pointer keeps the access alive during its call; a released one is skipped. The
    // other two tick calls work the same way.
    for (const auto& p : plcs_)
        if (const auto plc = p.lock()) plc->readAhead();
}

void ChosenComponents::beginTick() {
    for (const auto& p : plcs_)
        if (const auto plc = p.lock()) plc->beginTick();
}

void ChosenComponents::endTick() {
    for (const auto& p : plcs_)
        if (const auto plc = p.lock()) plc->endTick();
}

std::shared_ptr<ErrorMessage> ChosenComponents::CreateErrorMessage() {
    return host_.CreateErrorMessage();
}

std::shared_ptr<PathComponent> ChosenComponents::CreatePathComponent() {
    return host_.CreatePathComponent();
}

}  // namespace ravonel::choice
