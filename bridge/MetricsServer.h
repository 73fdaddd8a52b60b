// The HTTP endpoint of the bridge's metrics and health (cpp-httplib): GET /metrics and
// GET /healthz, answered on threads of its own from the newest snapshot.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "Metrics.h"

namespace httplib {
class Server;
}

namespace ravonel::bridge {

class MetricsServerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class MetricsServer {
  public:
    // Listens on host:port (port 0: a free one, see port()). Raises MetricsServerError.
    MetricsServer(const std::string& host, int port, const SnapshotBox& box);
    // Stops listening and waits for the threads.
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    int port() const { return port_; }

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace ravonel::bridge
