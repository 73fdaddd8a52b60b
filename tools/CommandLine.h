// Command-line options of the project's programs: a bad option ends the program with a
// message naming it.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <string>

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

}  // namespace ravonel::tools
