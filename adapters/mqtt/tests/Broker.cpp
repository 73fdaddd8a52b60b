/*
 * Runs a Mosquitto broker as a child process for tests and talks to it through the Mosquitto
 * command-line clients. The constructor writes a configuration into a temporary folder; start()
 * spawns the broker on it and tries the port until a connection succeeds. Folder, port and
 * configuration outlast stop(), so a later start() plays a broker restart at the same address. A
 * pid_ above zero marks a running child, and starting, stopping and signalling depend on it. The
 * command-line tools, openssl included, go through RunTool, which collects their output under a
 * time limit.
 */
#include "Broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ravonel::mqtt::testing {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
    throw std::runtime_error(what);
}

// The pointers lead into the strings of `args`, so `args` must stay alive and unchanged until the
// spawn is done.
std::vector<char*> Argv(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Binds to port 0, which has the kernel choose an unused port, and reads the choice back with
// getsockname. The socket is closed before the return so that the broker can bind the port itself.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Die("no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        Die("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// A bare TCP connect, closed at once without an MQTT exchange: it shows that the listener is up,
// but nothing about logins or TLS.
bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// Reads the output first and reaps the child afterwards, so a child that writes more than the pipe
// holds does not block while the parent waits for its exit. Only standard output is captured;
// standard error stays that of the test.
ToolResult RunTool(const std::vector<std::string>& args, int seconds) {
    int pipeFds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child. The copy that dup2 puts on
    // its standard output does not carry the flag and stays open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) Die("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    pid_t pid = -1;
    auto argv = Argv(args);
    // posix_spawn takes argv[0] as a path, without a search through PATH, and returns the error
    // number instead of setting errno.
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // The parent's write end is closed by now; were it still open, read would not report the end
    // of the output.
    if (rc != 0) {
        ::close(pipeFds[0]);
        Die("cannot start " + args[0] + ": " + std::strerror(rc));
    }
    ToolResult result;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{pipeFds[0], POLLIN, 0};
        // A timeout and an interrupted poll both go back to the top, where the remaining time is
        // worked out anew, so interruptions do not stretch the limit.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    if (Clock::now() >= deadline) ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // A child killed by a signal did not exit normally, so it yields -1 and cannot be mistaken for
    // one with an exit code of its own.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A leaf takes two openssl runs: one makes its key and signing request, the other signs the
// request with the authority's key. The leaf lambda reads the member `ca` when it is called, so
// the authority must be made before the leaves.
TestCertificates::TestCertificates(const std::string& folder) {
    const auto run = [](const std::vector<std::string>& args) {
        const ToolResult r = RunTool(args, 30);
        if (r.status != 0) Die("openssl failed: " + args[1] + " " + args.back());
    };
    const std::string ext = folder + "/leaf.ext";
    std::ofstream(ext) << "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost\n";
    // A self-signed certificate. Here and in the leaves, -nodes leaves the key unencrypted, so no
    // passphrase is asked for.
    const auto authority = [&](const std::string& name, const std::string& cn) {
        run({RAVONEL_OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=" + cn,
             "-keyout", folder + "/" + name + ".key", "-out", folder + "/" + name + ".pem"});
        return folder + "/" + name + ".pem";
    };
    const auto leaf = [&](const std::string& name, const std::string& cn, const char* days = "2") {
        run({RAVONEL_OPENSSL, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-subj", "/CN=" + cn, "-keyout", folder + "/" + name + ".key", "-out",
             folder + "/" + name + ".csr"});
        run({RAVONEL_OPENSSL, "x509", "-req", "-in", folder + "/" + name + ".csr", "-CA", ca,
             "-CAkey", folder + "/ca.key", "-CAcreateserial", "-days", days, "-extfile", ext,
             "-out", folder + "/" + name + ".pem"});
        ::chmod((folder + "/" + name + ".key").c_str(), 0600);
    };
    ca = authority("ca", "Ravonel test authority");
    otherCa = authority("other-ca", "Ravonel other authority");
    leaf("broker", "localhost");
    leaf("client", "bridge");
    // Valid until a day before it was made.
    leaf("expired-broker", "localhost", "-1");
    leaf("expired-client", "bridge", "-1");
    expiredBrokerCert = folder + "/expired-broker.pem";
    expiredBrokerKey = folder + "/expired-broker.key";
    expiredClientCert = folder + "/expired-client.pem";
    expiredClientKey = folder + "/expired-client.key";
    brokerCert = folder + "/broker.pem";
    brokerKey = folder + "/broker.key";
    clientCert = folder + "/client.pem";
    clientKey = folder + "/client.key";
}

Broker::Broker(std::vector<std::pair<std::string, std::string>> users)
    : Broker(BrokerOptions{std::move(users), nullptr, false}) {}

Broker::Broker(const BrokerOptions& options) {
    const auto& users = options.users;
    // mkdtemp writes the final name into this array, which is why it is not a pointer to a
    // literal.
    char pattern[] = "/tmp/ravonel-mqtt-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) Die("no temporary folder");
    folder_ = pattern;
    port_ = FreePort();
    std::ostringstream config;
    config << "listener " << port_ << " 127.0.0.1\n"
           << "persistence false\n";
    // Run as root, the broker would drop to its own user, who cannot read this folder.
    if (::geteuid() == 0) config << "user root\n";
    if (users.empty()) {
        config << "allow_anonymous true\n";
    } else {
        const std::string passwords = folder_ + "/passwords";
        bool first = true;
        for (const auto& [user, password] : users) {
            std::vector<std::string> args{RAVONEL_MOSQUITTO_PASSWD, "-b"};
            // -c creates the password file and would overwrite an existing one, so only the first
            // user gets it; the later ones are added to the file.
            if (first) args.push_back("-c");
            args.insert(args.end(), {passwords, user, password});
            if (RunTool(args).status != 0) Die("mosquitto_passwd failed");
            first = false;
        }
        config << "allow_anonymous false\n"
               << "password_file " << passwords << "\n";
    }
    if (options.tls) {
        config << "cafile " << options.tls->ca << "\n"
               << "certfile "
               << (options.expiredCertificate ? options.tls->expiredBrokerCert
                                              : options.tls->brokerCert)
               << "\n"
               << "keyfile "
               << (options.expiredCertificate ? options.tls->expiredBrokerKey
                                              : options.tls->brokerKey)
               << "\n"
               << "require_certificate " << (options.requireCertificate ? "true" : "false") << "\n";
        // From here on a non-empty tls_ also serves as the flag for TLS: addressArguments() and
        // settings() choose the host name by it.
        tls_ = options.tls->ca;
        if (options.requireCertificate) {
            clientCert_ = options.tls->clientCert;
            clientKey_ = options.tls->clientKey;
        }
    }
    for (const auto& line : options.config) config << line << "\n";
    std::ofstream(folder_ + "/mosquitto.conf") << config.str();
    // The destructor does not run for an object whose constructor throws, so the folder is removed
    // here before the exception goes on.
    try {
        start();
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        throw;
    }
}

Broker::~Broker() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

// The log file is opened for appending at each start, so after a restart the text covers the
// earlier runs too.
std::string Broker::log() const {
    std::ifstream in(folder_ + "/broker.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Broker::start() {
    if (pid_ > 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string logFile = folder_ + "/broker.log";
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const std::vector<std::string> args{RAVONEL_MOSQUITTO, "-c", folder_ + "/mosquitto.conf"};
    auto argv = Argv(args);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // After a failed spawn the value in pid_ is not defined; -1 keeps stop() from signalling
        // some other process.
        pid_ = -1;
        Die(std::string("cannot start the broker " RAVONEL_MOSQUITTO ": ") + std::strerror(rc));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!Accepts(port_)) {
        int status = 0;
        // WNOHANG notices a broker that ended early, for instance over a bad configuration line,
        // without waiting out the ten seconds. The call has also reaped the child, so pid_ must be
        // cleared before anyone signals it again.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            Die("the broker ended at its start:\n" + log());
        }
        if (Clock::now() > deadline) {
            stop();
            Die("the broker does not accept connections:\n" + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Broker::stop() {
    if (pid_ <= 0) return;
    // A frozen process does not act on SIGTERM until it is continued, and the waitpid below would
    // block.
    if (paused_) resume();
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

void Broker::pause() {
    if (pid_ > 0 && !paused_) ::kill(pid_, SIGSTOP);
    paused_ = true;
}

void Broker::resume() {
    if (pid_ > 0 && paused_) ::kill(pid_, SIGCONT);
    paused_ = false;
}

void Broker::publish(const std::string& topic, const std::string& payload) {
    std::vector<std::string> args{RAVONEL_MOSQUITTO_PUB, "-p", std::to_string(port_)};
    addressArguments(args);
    // With QoS 1 mosquitto_pub waits for the broker's acknowledgement before it ends, so the
    // message has reached the broker when this method returns.
    args.insert(args.end(), {"-q", "1", "-r", "-t", topic});
    if (payload.empty())
        args.push_back("-n");
    else
        args.insert(args.end(), {"-m", payload});
    if (RunTool(args).status != 0) Die("mosquitto_pub failed for " + topic);
}

void Broker::publishFile(const std::string& topic, const std::string& file, int seconds) {
    std::vector<std::string> args{RAVONEL_MOSQUITTO_PUB, "-p", std::to_string(port_)};
    addressArguments(args);
    args.insert(args.end(), {"-q", "1", "-r", "-t", topic, "-f", file});
    if (RunTool(args, seconds).status != 0) Die("mosquitto_pub failed for " + topic);
}

// The tool ends after one message (-C 1) or after `seconds` (-W). Any exit status but 0 gives
// nothing, so a failed connection looks the same as a topic without a retained message.
std::optional<std::string> Broker::retained(const std::string& topic, int seconds) {
    std::vector<std::string> args{RAVONEL_MOSQUITTO_SUB, "-p", std::to_string(port_)};
    addressArguments(args);
    args.insert(args.end(),
                {"-t", topic, "-C", "1", "-W", std::to_string(seconds), "--retained-only"});
    // The five extra seconds let the tool's own timeout act first: with the default of 3 it gives
    // up at 3 s, and RunTool would kill it at 8 s.
    const ToolResult r = RunTool(args, seconds + 5);
    if (r.status != 0) return std::nullopt;
    std::string out = r.out;
    // mosquitto_sub puts a newline after the payload. Just that one is removed: a payload "a\n" is
    // printed as "a\n\n" and comes back whole.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void Broker::addressArguments(std::vector<std::string>& args) const {
    if (tls_.empty()) {
        args.insert(args.end(), {"-h", "127.0.0.1"});
        return;
    }
    // The broker's certificate names only localhost, so the address used without TLS would fail
    // the tool's host check.
    args.insert(args.end(), {"-h", "localhost", "--cafile", tls_});
    if (!clientCert_.empty()) args.insert(args.end(), {"--cert", clientCert_, "--key", clientKey_});
}

// The client certificate is not filled in, even when the broker requires one; a test that needs it
// sets certFile and keyFile itself.
MqttSettings Broker::settings(const std::string& clientId, const std::string& prefix) const {
    MqttSettings s;
    s.host = tls_.empty() ? "127.0.0.1" : "localhost";
    s.caFile = tls_;
    s.port = port_;
    s.clientId = clientId;
    s.topicPrefix = prefix;
    s.connectTimeoutSeconds = 3;
    return s;
}

int PumpQueue::pump() {
    return pumpWithin(std::chrono::milliseconds(0));
}

int PumpQueue::pumpWithin(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    for (;;) {
        waitUntil(until);
        int ran = 0;
        for (Event& e : take()) {
            e.work();
            ++ran;
        }
        // Ends with the first pass that ran something, even if time is left; an empty pass waits
        // again until the time is up. With a wait of 0 the time is already up, so there is one
        // pass.
        if (ran > 0 || Clock::now() >= until) return ran;
    }
}

std::size_t PumpQueue::pending() const {
    return queued();
}

}  // namespace ravonel::mqtt::testing
