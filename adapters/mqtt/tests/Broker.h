// A Mosquitto broker of its own for tests and benchmarks: on a free loopback port, with
// its configuration and log in a temporary folder, stopped and removed at the end. The
// broker's command-line clients serve as the independent peer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MqttServer.h"
#include "PollLoop.h"

namespace ravonel::mqtt::testing {

struct ToolResult {
    int status = -1;  // exit status; -1 when the program did not end normally in time
    std::string out;  // what it wrote to its standard output
};

// Runs a program with its arguments, without a shell, for at most `seconds`.
ToolResult RunTool(const std::vector<std::string>& argv, int seconds = 10);

// A certificate authority made for one test, with a broker certificate for the host name
// "localhost" only (not for 127.0.0.1), a client certificate, the same two expired, and a
// second authority that signed none. Raises std::runtime_error when openssl fails.
struct TestCertificates {
    explicit TestCertificates(const std::string& folder);
    std::string ca, brokerCert, brokerKey, clientCert, clientKey, otherCa;
    std::string expiredBrokerCert, expiredBrokerKey, expiredClientCert, expiredClientKey;
};

struct BrokerOptions {
    BrokerOptions() = default;
    BrokerOptions(std::vector<std::pair<std::string, std::string>> users_,
                  const TestCertificates* tls_ = nullptr, bool requireCertificate_ = false,
                  bool expiredCertificate_ = false)
        : users(std::move(users_)),
          tls(tls_),
          requireCertificate(requireCertificate_),
          expiredCertificate(expiredCertificate_) {}
    // (name, password): the broker admits only them; none: anyone.
    std::vector<std::pair<std::string, std::string>> users;
    // With certificates the broker speaks TLS only, with its certificate from them; with
    // `requireCertificate` it admits only clients with a certificate of their authority.
    const TestCertificates* tls = nullptr;
    bool requireCertificate = false;
    // The broker shows its expired certificate.
    bool expiredCertificate = false;
    // More lines of the broker's configuration ("max_packet_size 0").
    std::vector<std::string> config;
};

class Broker {
  public:
    // With `users` (name, password) the broker admits only them; otherwise anyone.
    explicit Broker(std::vector<std::pair<std::string, std::string>> users = {});
    explicit Broker(const BrokerOptions& options);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    int port() const { return port_; }
    // The broker's process while it runs (-1 otherwise).
    pid_t pid() const { return pid_; }
    const std::string& folder() const { return folder_; }

    // Starts the broker on its port and waits until it accepts connections. Raises
    // std::runtime_error, with the broker's log, when it does not come up.
    void start();
    // Ends the broker and waits for it. Retained messages do not survive.
    void stop();
    // Freezes and thaws the broker: its connections stand, but it answers nothing.
    void pause();
    void resume();

    // mosquitto_pub: a retained QoS 1 message (`payload` empty: removes the retained one).
    void publish(const std::string& topic, const std::string& payload);
    // mosquitto_pub: the content of the file as a retained QoS 1 message.
    void publishFile(const std::string& topic, const std::string& file, int seconds = 60);
    // mosquitto_sub: the retained message of the topic, or nothing when there is none.
    std::optional<std::string> retained(const std::string& topic, int seconds = 3);

    // Settings of the adapter for this broker.
    MqttSettings settings(const std::string& clientId = "bridge",
                          const std::string& prefix = "plant/line1") const;

  private:
    std::string log() const;
    void addressArguments(std::vector<std::string>& args) const;
    std::string folder_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool paused_ = false;
    std::string tls_;  // the authority's certificate when the broker speaks TLS
    std::string clientCert_, clientKey_;
};

// A TCP forwarder on a free loopback port to a port of the broker: the network between
// the bridge and a broker that keeps running. `cut` ends every connection through it and
// refuses new ones until `restore`.
class Forwarder {
  public:
    explicit Forwarder(int targetPort);
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    int port() const { return port_; }
    void cut();
    void restore();

  private:
    void run();
    int target_;
    int port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    bool cut_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// The host's event loop as a test drives it: queued work, watched sockets and timers wait
// until the test pumps it. As a Reactor it drives a broker connection on the test's
// thread; as an EventQueue alone it only carries the notifications of a connection on a
// loop of its own.
class PumpQueue : public PollLoop {
  public:
    // Runs the work queued now, the sockets ready now and the timers due now; answers how
    // much ran.
    int pump();
    // Waits up to `wait` for any of them, then runs them; answers how much ran.
    int pumpWithin(std::chrono::milliseconds wait);
    std::size_t pending() const;
};

}  // namespace ravonel::mqtt::testing
