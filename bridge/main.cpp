// ravonel-bridge: a headless service that runs one Ravonel control per configured machine
// against the components each machine's Ravonel.ini chooses, with metrics and health over
// HTTP and the notifications of the systemd service manager.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "Bridge.h"
#include "CommandLine.h"
#include "Config.h"
#include "MetricsServer.h"
#include "Service.h"
#include "ShippedTexts.h"
#include "TextStore.h"
#include "outside/PosixSystem.h"

using namespace ravonel;

namespace {

constexpr const char* kUsage =
    "usage: ravonel-bridge --config FILE [options]\n"
    "  --config FILE   the bridge's configuration: its machines and its metrics address\n"
    "  --tick-ms MS    length of one tick of the controls in milliseconds (default 1000)\n"
    "  --version       show the version\n"
    "  --help          show this text\n\n"
    "Exit status: 0 stopped (SIGTERM, SIGINT); 1 the metrics address cannot be served or\n"
    "the bridge failed while running; 2 a bad option or configuration: nothing started.\n";

struct Options {
    std::string config;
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
        if (!store.load(config.texts, error))
            throw bridge::ConfigError(config.file + ", section [" + bridge::kBridgeSection +
                                      "], key Texts: " + error);
        return store;
    }
    const std::string shipped = lang::ShippedTextsFile(PosixSystem().ProgramFolder());
    if (!shipped.empty() && !store.load(shipped, error)) throw bridge::ConfigError(error);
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

int Run(const Options& o) {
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
        http.emplace(config.listenHost, config.listenPort, bridge->snapshots());
    } catch (const bridge::MetricsServerError& e) {
        std::fprintf(stderr, "ravonel-bridge: %s\n", e.what());
        return 1;
    }
    const bool v6 = config.listenHost.find(':') != std::string::npos;
    log.info("", "metrics http://" + (v6 ? "[" + config.listenHost + "]" : config.listenHost) +
                     ":" + std::to_string(http->port()) + "/metrics");

    // SIGTERM and SIGINT (blocked in every thread) reach this thread only; it ends the
    // loop, which then ends every control. SIGUSR1 ends the thread once the loop is over.
    std::atomic<bool> over{false};
    std::thread signals([&] {
        sigset_t set = StopSignals();
        for (;;) {
            int received = 0;
            if (sigwait(&set, &received) != 0) continue;
            if (received == SIGUSR1) {
                if (over) return;
                continue;
            }
            bridge->stop();
            return;
        }
    });

    int status = 0;
    try {
        bridge->run();
    } catch (const std::exception& e) {
        log.fault(std::string("the bridge failed: ") + e.what());
        status = 1;
    }
    over = true;
    pthread_kill(signals.native_handle(), SIGUSR1);
    signals.join();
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
        return Run(*options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ravonel-bridge: %s\n", e.what());
        return 1;
    }
}
