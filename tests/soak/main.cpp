// ravonel-soak [--seed N] [--seconds N] [--stop-at-first]: one seeded working life of the
// control on the simulated machine; prints its figures, and each violation of what must
// hold on standard error. Exit status 0 when nothing was violated, 1 otherwise, 2 for a
// bad command line.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "Soak.h"

namespace {

bool Number(const char* text, std::int64_t low, std::int64_t high, std::int64_t& out) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
    out = v;
    return true;
}

int Usage(const std::string& what) {
    std::cerr << "ravonel-soak: " << what << "\n"
              << "usage: ravonel-soak [--seed N] [--seconds N] [--stop-at-first]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ravonel::soak::Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::int64_t value = 0;
        if (arg == "--stop-at-first") {
            settings.stopAtFirst = true;
        } else if (arg == "--seed" || arg == "--seconds") {
            if (i + 1 >= argc) return Usage(arg + " needs a value");
            const bool seed = arg == "--seed";
            if (!Number(argv[++i], seed ? 0 : 1, seed ? 4294967295LL : 100000000LL, value))
                return Usage(std::string("bad value for ") + arg + ": " + argv[i]);
            if (seed)
                settings.seed = static_cast<std::uint32_t>(value);
            else
                settings.seconds = value;
        } else {
            return Usage("unknown option: " + arg);
        }
    }
    try {
        const ravonel::soak::Result result = ravonel::soak::Run(settings);
        std::cout << ravonel::soak::Describe(settings, result.figures) << std::flush;
        for (const std::string& v : result.violations)
            std::cerr << "ravonel-soak: seed " << settings.seed << ", " << v << "\n";
        return result.violations.empty() ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "ravonel-soak: " << e.what() << "\n";
        return 1;
    }
}
