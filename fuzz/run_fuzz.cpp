// Whole scenarios on the simulated machine: any checked scenario of modest length runs to
// its end against the control, whatever order of events, failures of the machine and
// events at yields it asks for, without a crash, a failure reaching the runner or a use
// of anything released (the sanitizers watch). Scenarios that would tick for long are
// skipped, so that each input stays quick.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "FuzzCheck.h"
#include "Scenario.h"

namespace {

constexpr long kMaxTicks = 200;
constexpr std::size_t kMaxCommands = 400;

long Ticks(const std::vector<ravonel::sim::Command>& commands) {
    long ticks = 0;
    for (const auto& cmd : commands) {
        if (cmd.words[0] == "tick")
            ticks += cmd.words.size() > 1 ? std::atol(cmd.words[1].c_str()) : 1;
        ticks += Ticks(cmd.queued);
        if (ticks > kMaxTicks) break;
    }
    return ticks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto scenario = ravonel::sim::ParseScenario(text, error);
    if (!scenario || scenario->commands.size() > kMaxCommands) return 0;
    if (Ticks(scenario->commands) > kMaxTicks) return 0;

    std::error_code ec;
    const fs::path dir =
        fs::temp_directory_path(ec) / ("ravonel-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    ravonel::fuzz::Require(!ec, "a folder for the run", dir.string());

    ravonel::sim::RunOptions options;
    options.dir = dir.string();
    options.out = [](const std::string&) {};
    options.warn = [](const std::string&) {};
    try {
        ravonel::sim::RunScenario(*scenario, options);
    } catch (...) {
        ravonel::fuzz::Broken("a failure reached the runner", std::string(text));
    }
    fs::remove_all(dir, ec);
    return 0;
}
