// The scenario language: any text is either a checked scenario or refused with the line
// that is wrong ("line N: ..."), never a crash; splitting any line into words never fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "Scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ravonel::fuzz::Require;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string error;
    const auto scenario = ravonel::sim::ParseScenario(text, error);
    if (scenario) {
        Require(error.empty(), "a checked scenario has no error", error);
        for (const auto& cmd : scenario->commands) Require(!cmd.words.empty(), "no empty command");
    } else {
        Require(error.rfind("line ", 0) == 0, "a refusal names its line", error);
    }

    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::vector<std::string> words;
        std::string why;
        if (!ravonel::sim::SplitWords(rest.substr(0, end), words, why))
            Require(!why.empty(), "a line that cannot be split says why");
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return 0;
}
