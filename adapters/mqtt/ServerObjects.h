// The data server's objects over a broker connection: the server object that holds it,
// the status object and the data access, reading and writing items as topics (Topic.h)
// with JSON values (JsonValue.h).
#pragma once

#include <memory>

#include "MqttServer.h"
#include "outside/Server.h"

namespace ravonel::mqtt {

class Connection;
class ReportSink;

std::shared_ptr<ServerObject> MakeServerObject(std::shared_ptr<Connection> connection);
// Its faulty payloads go to `sink`.
std::shared_ptr<StatusObject> MakeStatusObject(std::shared_ptr<Connection> connection,
                                               std::shared_ptr<ReportSink> sink);
// Its notifications go through `events`, its faulty payloads to `sink`.
std::shared_ptr<DataAccess> MakeDataAccess(std::shared_ptr<Connection> connection,
                                           EventQueue& events, std::shared_ptr<ReportSink> sink);

}  // namespace ravonel::mqtt
