#include "Choice.h"

#include <optional>

#include "ModbusSettings.h"
#include "MqttSettings.h"
#include "config/Profile.h"
#include "outside/System.h"

namespace ravonel::choice {

namespace {

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The Kind of a section in lower case; "sim" when the section or the key is missing.
std::string KindOf(std::string_view text, const std::string& file, const char* section,
                   const char* other) {
    const auto kind = ProfileLookup(text, section, "Kind");
    if (!kind || kind->empty()) return "sim";
    const std::string k = Lower(*kind);
    if (k != "sim" && k != other)
        throw ChoiceError(file + ", section [" + section + "], key Kind: \"" + *kind +
                          "\" is neither sim nor " + other);
    return k;
}

}  // namespace

Choice ReadChoice(System& system, const std::string& iniFile) {
    std::string text;
    try {
        if (!system.FileExists(iniFile)) return Choice{};
        text = system.ReadFile(iniFile);
    } catch (const std::exception& e) {
        throw ChoiceError(iniFile + ": the file cannot be read: " + e.what());
    }
    Choice c;
    if (KindOf(text, iniFile, mqtt::kSettingsSection, "mqtt") == "mqtt")
        c.server = ServerKind::Mqtt;
    if (KindOf(text, iniFile, modbus::kPlcSection, "modbus") == "modbus") c.plc = PlcKind::Modbus;
    return c;
}

ChosenComponents::ChosenComponents(System& system, const std::string& iniFile, Components& host,
                                   mqtt::EventQueue& events, mqtt::ConnectionPool* pool,
                                   mqtt::Reactor* loop)
    : host_(host), choice_(ReadChoice(system, iniFile)) {
    std::optional<mqtt::MqttSettings> broker;
    try {
        if (choice_.server == ServerKind::Mqtt) broker = mqtt::ReadMqttSettings(system, iniFile);
        if (choice_.plc == PlcKind::Modbus) channels_ = modbus::ReadModbusSettings(system, iniFile);
    } catch (const mqtt::MqttSettingsError& e) {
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
        mqtt_ = pool->factory(*broker, events, loop);
    } catch (const mqtt::MqttSettingsError&) {
        // The pool refuses only a client id in use with other settings.
        throw ChoiceError(iniFile + ", section [" + mqtt::kSettingsSection + "], key ClientId: \"" +
                          broker->clientId +
                          "\" is already used by another control with other broker settings; "
                          "each broker setting needs a ClientId of its own");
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

adapters::LinkStatus ChosenComponents::plcLink() const {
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
    if (choice_.plc == PlcKind::Modbus)
        return std::make_shared<modbus::ModbusPlc>(channels_, plcLink_, reports_);
    return host_.CreatePlcAccess();
}

std::shared_ptr<ErrorMessage> ChosenComponents::CreateErrorMessage() {
    return host_.CreateErrorMessage();
}

std::shared_ptr<PathComponent> ChosenComponents::CreatePathComponent() {
    return host_.CreatePathComponent();
}

}  // namespace ravonel::choice
