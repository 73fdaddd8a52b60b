// The choice of the outside components: the data server and the PLC come from the
// simulated machine or from the network adapters, as the control's INI file says.
//
//   [DataServer]  Kind=sim|mqtt     (the broker settings: adapters/mqtt/MqttSettings.h)
//   [Plc]         Kind=sim|modbus   (the channels: adapters/modbus/ModbusSettings.h)
//
// A missing file, or both Kinds missing, means sim. A side set to a real component needs
// the other side's Kind too (Kind=sim for the simulated one): the simulated machine never
// meets a real server or PLC unasked. Both sections are read strictly (an unknown key, a
// key or the section given twice is refused), as is each section of the host's own that
// it names. The error-message service and the path component are always the host's own.
#pragma once

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Link.h"
#include "ModbusPlc.h"
#include "MqttServer.h"
#include "outside/Tick.h"
#include "outside/Components.h"

namespace ravonel {
class System;
}

namespace ravonel::choice {

enum class ServerKind { Sim, Mqtt };
enum class PlcKind { Sim, Modbus };

struct Choice {
    ServerKind server = ServerKind::Sim;
    PlcKind plc = PlcKind::Sim;
    bool simulatedOnly() const { return server == ServerKind::Sim && plc == PlcKind::Sim; }
};

// Settings that cannot be used: what() is the one message that names the file, the
// section and the key; the host shows it and refuses to start.
class ChoiceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A section of the host's own in the INI file ([Panel]) with the keys it may hold.
struct HostSection {
    const char* name;
    std::span<const std::string_view> keys;
};

// The kinds the INI file asks for; a missing file asks for the simulated machine.
// Raises ChoiceError for a file that is not a regular file of at most 1 MiB, a Kind that
// is neither, a half-real choice, and a fault of a strict section.
Choice ReadChoice(System& system, const std::string& iniFile,
                  std::span<const HostSection> hostSections = {});

// The components a host binds its controls to: the server objects from the MQTT adapter
// or from `host`, the PLC access from the Modbus adapter or from `host`, the
// error-message and path components from `host`. All settings are read and checked when
// it is made (a tag file included), so a host can refuse to start on a bad file; no
// connection is made before the control asks for it.
//
// A host of many controls passes one `pool` for all of them: controls whose broker
// settings are equal in every key then share one broker connection. A ClientId that
// another control of the pool uses with other settings is a setting that cannot be used
// (a broker admits one connection per client id). Without a pool each control has a
// connection of its own.
class ChosenComponents : public Components, public TickMarks {
  public:
    // Raises ChoiceError. `host`, `events`, `pool` and `loop` (both may be null) must
    // outlive the components and every object they make; `events` carries the MQTT
    // adapter's notifications to the host's thread. With `loop` the host's own event loop
    // drives the broker connection (see MqttServer.h).
    ChosenComponents(System& system, const std::string& iniFile, Components& host,
                     mqtt::EventQueue& events, mqtt::ConnectionPool* pool = nullptr,
                     mqtt::Reactor* loop = nullptr);
    ~ChosenComponents() override;

    const Choice& choice() const { return choice_; }
    // Whether both take their server objects from one broker connection.
    bool sharesBrokerConnectionWith(const ChosenComponents& other) const;

    // How each side stands (Link.h): simulated for a side of the simulated machine, else
    // what its component has seen of its peer. Safe to call from any thread.
    adapters::LinkStatus serverLink() const;
    adapters::LinkStatus plcLink() const;
    // Where the components send their own reports (connection lost and back, a refused
    // login, a malformed payload); null: nowhere. Set before the first object is made;
    // `reports` must outlive the components.
    void setReports(adapters::ComponentReports* reports);

    // A tick of the control, marked on every Modbus PLC access made so far (Tick.h); no
    // effect on the simulated PLC.
    void readAhead() override;
    void beginTick() override;
    void endTick() override;

    std::shared_ptr<ServerObject> CreateServerObject() override;
    std::shared_ptr<StatusObject> CreateStatusObject() override;
    std::shared_ptr<DataAccess> CreateDataAccess() override;
    std::shared_ptr<PlcAccess> CreatePlcAccess() override;
    std::shared_ptr<ErrorMessage> CreateErrorMessage() override;
    std::shared_ptr<PathComponent> CreatePathComponent() override;

  private:
    Components& host_;
    Choice choice_;
    std::unique_ptr<mqtt::MqttServerFactory> mqtt_;
    std::vector<modbus::ChannelSettings> channels_;
    std::shared_ptr<adapters::LinkMonitor> plcLink_ = std::make_shared<adapters::LinkMonitor>();
    adapters::ComponentReports* reports_ = nullptr;
    std::vector<std::weak_ptr<modbus::ModbusPlc>> plcs_;  // the Modbus accesses made
};

}  // namespace ravonel::choice
