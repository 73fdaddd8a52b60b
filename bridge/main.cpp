// ravonel-bridge: a headless service that runs one Ravonel control per configured machine
// against the components each machine's Ravonel.ini chooses, with metrics and health over
// HTTP and the notifications of the systemd service manager.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Bridge.h"
#include "Check.h"
#include "CommandLine.h"
#include "Config.h"
#include "MetricsServer.h"
#include "Service.h"
#include "ShippedTexts.h"
#include "TextStore.h"
#include "TextsFile.h"
#include "outside/PosixSystem.h"

using namespace ravonel;

namespace {

constexpr const char* kUsage =
    "usage: ravonel-bridge --config FILE [options]\n"
    "  --config FILE   the bridge's configuration: its machines and its metrics address\n"
    "  --check         check the configuration (the bridge's file, every machine's\n"
    "                  Ravonel.ini, tag files, password and certificate files), print \"ok\"\n"
    "                  or the messages, and start nothing\n"
    "  --tick-ms MS    length of one tick of the controls in milliseconds (default 1000)\n"
    "  --version       show the version\n"
    "  --help          show this text\n"
    "exit status: 0 stopped by SIGTERM or SIGINT, or with --check: the configuration is\n"
    "  ok; 1 a fault while running; 2 a bad command line or configuration (nothing started).\n"
    "  A stop signal during the start ends the program as the signal does by default.\n";

struct Options {
    std::string config;
    bool check = false;
    int tickMs = 1000;
};

std::optional<Options> Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&] { return tools::OptionValue(argc, argv, i); };
        if (arg == "--help" || arg == "-h") return std::nullopt;
        if (arg == "--version") tools::ShowVersion("ravonel-bridge");
        if (arg == "--config")
            o.config = value();
        else if (arg == "--check")
            o.check = true;
        else if (arg == "--tick-ms")
            o.tickMs = static_cast<int>(tools::OptionInteger(arg, value(), 1, 60000));
        else
            throw tools::BadOption{"unknown option \"" + arg + "\""};
    }
    if (o.config.empty()) throw tools::BadOption{"--config is required"};
    return o;
}

// The text store the configuration names, else the one shipped with the control, else
// none (every key then shows as itself).
lang::TextStore LoadTexts(const bridge::BridgeConfig& config) {
    lang::TextStore store;
    std::string error;
    if (!config.texts.empty()) {
        if (!tools::LoadTextStore(store, config.texts, error))
            throw bridge::ConfigError(config.file + ", section [" + bridge::kBridgeSection +
                                      "], key Texts: " + error);
        return store;
    }
    const std::string shipped = lang::ShippedTextsFile(PosixSystem().ProgramFolder());
    if (!shipped.empty() && !tools::LoadTextStore(store, shipped, error))
        throw bridge::ConfigError(error);
    return store;
}

// The signals the bridge waits for: SIGTERM and SIGINT end it.
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    return set;
}

// The thread that takes the stop signals (blocked in every other thread). During the
// start a stop signal ends the program at once, as the signal's default action would: no
// control has started and nothing is connected yet, and a start may be held (by a full
// standard output, a slow file system). Once the bridge is made, a stop signal ends its
// loop, which then ends every control.
class StopSignalThread {
  public:
    StopSignalThread() : thread_([this] { take(); }) {}
    ~StopSignalThread() {
        {
            std::lock_guard lock(mutex_);
            over_ = true;
        }
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
    }
    StopSignalThread(const StopSignalThread&) = delete;
    StopSignalThread& operator=(const StopSignalThread&) = delete;

    // From now on a stop signal ends `b` (also one that came before run()).
    void stops(bridge::Bridge& b) {
        std::lock_guard lock(mutex_);
        bridge_ = &b;
    }
    // From now on a stop signal does nothing: the bridge is ending already.
    void ending() {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }

  private:
    void take() {
        const sigset_t set = StopSignals();
        for (;;) {
            int received = 0;
            if (sigwait(&set, &received) != 0) continue;
            std::lock_guard lock(mutex_);
            if (received == SIGUSR1) {
                if (over_) return;
                continue;
            }
            if (ending_) continue;
            if (bridge_ == nullptr) EndDuringStart(received);
            bridge_->stop();
            return;
        }
    }

    // Ends the process by the signal itself, as its default action does. Nothing is
    // written first: the start may be held by a write to standard error itself.
    [[noreturn]] static void EndDuringStart(int received) {
        ::signal(received, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, received);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(received);
        ::_exit(128 + received);
    }

    std::mutex mutex_;
    bridge::Bridge* bridge_ = nullptr;
    bool over_ = false;
    bool ending_ = false;
    std::thread thread_;
};

// --check: "ok" and 0, or each message and 2.
int Check(const Options& o) {
    const std::vector<std::string> messages = bridge::CheckConfiguration(o.config);
    for (const std::string& m : messages) std::fprintf(stderr, "ravonel-bridge: %s\n", m.c_str());
    if (!messages.empty()) return 2;
    std::printf("ok\n");
    return 0;
}

int Run(const Options& o, StopSignalThread& signals) {
    bridge::Log log;
    bridge::Notifier notifier;
    PosixSystem system;

    bridge::BridgeConfig config;
    lang::TextStore texts;
    std::optional<bridge::Bridge> bridge;
    try {
        config = bridge::ReadBridgeConfig(system, o.config);
        texts = LoadTexts(config);
        bridge.emplace(config, &texts, log, notifier, std::chrono::milliseconds(o.tickMs));
    } catch (const bridge::ConfigError& e) {
        std::fprintf(stderr, "ravonel-bridge: %s\n", e.what());
        return 2;
    }

    std::optional<bridge::MetricsServer> http;
    try {
        http.emplace(config.metrics, bridge->snapshots());
    } catch (const bridge::MetricsServerError& e) {
        std::fprintf(stderr, "ravonel-bridge: %s: %s\n", config.metrics.listenWhere.c_str(),
                     e.what());
        return 2;
    }
    log.info("", "metrics " + http->url());
    if (!http->loopbackOnly() && (config.metrics.certPem.empty() || config.metrics.users.empty()))
        log.warning("metrics and health are served beyond loopback on " + config.metrics.host +
                    " without both TLS and a login " +
                    "(CertFile, KeyFile and UsersFile of [Metrics]): anyone who reaches " +
                    "the port can read them");

    signals.stops(*bridge);

    int status = 0;
    try {
        bridge->run();
    } catch (const std::exception& e) {
        log.fault(std::string("the bridge failed: ") + e.what());
        status = 1;
    }
    signals.ending();
    http.reset();
    bridge.reset();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts, so that every thread inherits the mask.
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::optional<Options> options;
    if (const auto status = tools::ReadOptions(
            "ravonel-bridge", kUsage, [&] { return Parse(argc, argv); }, options))
        return *status;
    try {
        // Before anything is read, so that a stop signal ends every part of the start.
        StopSignalThread signals;
        if (options->check) return Check(*options);
        // Not fatal: a bridge of few machines needs no more than it has.
        if (const auto problem = bridge::RaiseDescriptorLimit())
            std::fprintf(stderr, "ravonel-bridge: %s\n", problem->c_str());
        return Run(*options, signals);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ravonel-bridge: %s\n", e.what());
        return 1;
    }
}
