// Command-line options of the project's programs: a bad option ends the program with a
// message naming it; --version answers on standard output and ends it.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "Version.h"

namespace ravonel::tools {

struct BadOption {
    std::string what;
};

// The whole number `text` given to `option`, which must lie in lo..hi.
inline long OptionInteger(const std::string& option, const char* text, long lo, long hi) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || value < lo || value > hi)
        throw BadOption{option + " needs a whole number from " + std::to_string(lo) + " to " +
                        std::to_string(hi) + ", not \"" + text + "\""};
    return value;
}

// The value that follows the option at argv[i]; moves i onto it.
inline const char* OptionValue(int argc, char** argv, int& i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) throw BadOption{option + " needs a value"};
    return argv[++i];
}

// Answers --version: the program's name and the project's version on standard output, then
// ends the program, with status 1 when the answer could not be written.
[[noreturn]] inline void ShowVersion(const char* program) {
    std::printf("%s %s\n", program, kVersion);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "%s: cannot write to standard output\n", program);
        std::exit(1);
    }
    std::exit(0);
}

// Reads a program's options with `parse`, which raises BadOption for a bad one and answers
// nothing for --help. A bad option prints "PROGRAM: WHAT" and the usage on standard error
// and answers the exit status 2; --help prints the usage and answers 0; otherwise the
// options are left in `options` and nothing is answered.
template <class Options, class Parse>
std::optional<int> ReadOptions(const char* program, const char* usage, Parse&& parse,
                               std::optional<Options>& options) {
    try {
        options = parse();
    } catch (const BadOption& bad) {
        std::fprintf(stderr, "%s: %s\n%s", program, bad.what.c_str(), usage);
        return 2;
    }
    if (!options) {
        std::fputs(usage, stdout);
        return 0;
    }
    return std::nullopt;
}

}  // namespace ravonel::tools
