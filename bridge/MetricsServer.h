// The HTTP endpoint of the bridge's metrics and health (libmicrohttpd): GET or HEAD of
// /metrics and /healthz, answered from the newest snapshot on one event-driven thread of
// its own, over HTTPS and with basic authentication where the configuration asks for them.
//
// Made to face a network: a bounded number of connections in all and from one address, an
// idle connection closed after a while, a request head that is not whole in time closed
// however steadily it dribbles, a bounded amount of memory per connection (a request too
// large for it is refused), request bodies refused unread.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "Metrics.h"
#include "MetricsConfig.h"

namespace ravonel::bridge {

// The endpoint cannot listen: what() is the system's reason with the address.
class MetricsServerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The limits the endpoint keeps (a scraper needs one connection at a time).
inline constexpr unsigned kMetricsConnectionLimit = 256;
inline constexpr unsigned kMetricsConnectionsPerAddress = 16;
inline constexpr unsigned kMetricsIdleSeconds = 10;
inline constexpr unsigned kMetricsRequestSeconds = 15;  // from connecting or the last answer
inline constexpr std::size_t kMetricsConnectionMemory = std::size_t{32} * 1024;

class MetricsServer {
  public:
    // Listens on config.host:config.port (port 0: a free one, see port()), with TLS and
    // authentication as configured (checked already by ReadMetricsConfig). Raises
    // MetricsServerError.
    MetricsServer(const MetricsConfig& config, const SnapshotBox& box);
    // Stops listening, closes every connection and waits for the thread.
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    int port() const;
    // Whether it listens on a loopback address only (127.0.0.0/8, ::1).
    bool loopbackOnly() const;
    // "http://127.0.0.1:9464/metrics": the address of the metrics as a scraper names it.
    std::string url() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace ravonel::bridge
