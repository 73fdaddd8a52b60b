#include "Check.h"

#include <functional>
#include <memory>

#include "Choice.h"
#include "Config.h"
#include "Machine.h"
#include "TextStore.h"
#include "TextsFile.h"
#include "outside/PosixSystem.h"

namespace ravonel::bridge {

namespace {

// Nothing is connected, so no notification ever comes.
struct NoEvents : mqtt::EventQueue {
    void post(std::function<void()>) override {}
};

}  // namespace

std::vector<std::string> CheckConfiguration(const std::string& file) {
    PosixSystem system;
    BridgeConfig config;
    try {
        config = ReadBridgeConfig(system, file);
    } catch (const ConfigError& e) {
        return {e.what()};
    }
    std::vector<std::string> messages;
    if (!config.texts.empty()) {
        lang::TextStore store;
        std::string error;
        if (!tools::LoadTextStore(store, config.texts, error))
            messages.push_back(config.file + ", section [" + kBridgeSection +
                               "], key Texts: " + error);
    }
    // The machines' components as the bridge makes them, in one pool, so that a ClientId
    // two machines use with other settings is found as at a start.
    NoEvents events;
    mqtt::ConnectionPool pool;
    sim::Trace trace;
    sim::Machine parts(trace);
    std::vector<std::unique_ptr<choice::ChosenComponents>> made;
    for (const MachineConfig& m : config.machines) {
        try {
            made.push_back(std::make_unique<choice::ChosenComponents>(system, m.iniFile, parts,
                                                                      events, &pool));
        } catch (const choice::ChoiceError& e) {
            messages.push_back(e.what());
        }
    }
    return messages;
}

}  // namespace ravonel::bridge
