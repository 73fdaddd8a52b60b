// The factory of the data server's objects (ServerObjects.h) and the pool of the broker
// connections of a process.
#include "MqttServer.h"

#include <mutex>
#include <utility>

#include "Connection.h"
#include "MqttError.h"
#include "Reports.h"
#include "ServerObjects.h"

namespace ravonel::mqtt {

// Delegates to the private constructor, so a factory with its own connection is wired exactly like
// one from the pool. This connection is not entered in any pool.
MqttServerFactory::MqttServerFactory(MqttSettings settings, EventQueue& events, Reactor* loop)
    : MqttServerFactory(std::make_shared<Connection>(std::move(settings), loop), events) {}

MqttServerFactory::~MqttServerFactory() = default;

std::shared_ptr<ServerObject> MqttServerFactory::CreateServerObject() {
    return MakeServerObject(connection_);
}

std::shared_ptr<StatusObject> MqttServerFactory::CreateStatusObject() {
    return MakeStatusObject(connection_, sink_);
}

std::shared_ptr<DataAccess> MqttServerFactory::CreateDataAccess() {
    return MakeDataAccess(connection_, events_, sink_);
}

bool MqttServerFactory::connected() const {
    return connection_->connected();
}

adapters::LinkStatus MqttServerFactory::link() const {
    return connection_->link();
}

void MqttServerFactory::setReports(adapters::ComponentReports* reports) {
    sink_->setReports(reports);
}

// Each factory has a sink of its own even when the connection is shared, which keeps its reports
// on its own event queue.
MqttServerFactory::MqttServerFactory(std::shared_ptr<Connection> connection, EventQueue& events)
    : connection_(std::move(connection)),
      events_(events),
      sink_(std::make_shared<ReportSink>(events)) {
    // Comes last because the sink must exist before the connection can be given it.
    connection_->attach(sink_);
}

bool MqttServerFactory::sharesConnectionWith(const MqttServerFactory& other) const {
    return connection_ == other.connection_;
}

// The lock is held from lookup to storing, so two callers with the same client id cannot both
// create a connection.
std::unique_ptr<MqttServerFactory> ConnectionPool::factory(const MqttSettings& settings,
                                                           EventQueue& events, Reactor* loop) {
    std::lock_guard lock(mutex_);
    // The map holds weak pointers, so ended connections leave entries behind; they are cleared
    // here to keep the map from growing.
    std::erase_if(byClientId_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = byClientId_[settings.clientId];
    // The strong pointer keeps a found connection alive while its settings are compared and the
    // factory is built.
    std::shared_ptr<Connection> connection = slot.lock();
    if (connection && !(connection->settings() == settings))
        throw MqttSettingsError("[" + std::string(kSettingsSection) + "] ClientId \"" +
                                settings.clientId +
                                "\" is already used by another control with other broker "
                                "settings (they differ in " +
                                SettingsDifference(connection->settings(), settings) +
                                "); each broker setting needs a ClientId of its own");
    if (!connection) {
        // `loop` matters only here; a connection that is reused stays on the one it was made with.
        connection = std::make_shared<Connection>(settings, loop);
        slot = connection;
    }
    // make_unique cannot reach the private constructor; this class can, as a friend.
    return std::unique_ptr<MqttServerFactory>(new MqttServerFactory(connection, events));
}

std::optional<MqttSettings> ConnectionPool::settingsOf(const std::string& clientId) {
    std::lock_guard lock(mutex_);
    // Uses find, since indexing would add an entry for an unknown id.
    const auto it = byClientId_.find(clientId);
    if (it == byClientId_.end()) return std::nullopt;
    const std::shared_ptr<Connection> connection = it->second.lock();
    // An entry whose connection has ended counts as not in use, even if it has not been cleared
    // yet.
    if (!connection) return std::nullopt;
    return connection->settings();
}

BrokerAddress MqttServerFactory::broker() const {
    return connection_->broker();
}

std::string MqttServerFactory::bridgeTopic() const {
    return connection_->bridgeTopic();
}

}  // namespace ravonel::mqtt
