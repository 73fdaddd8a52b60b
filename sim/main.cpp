// ravonel-sim [--dir DIR] [--texts FILE] SCENARIO
//
// Runs controls against the simulated machine on a virtual clock and prints, one line
// each, everything the controls do to the outside world. SCENARIO is a file, or "-" for
// standard input. A malformed scenario, a bad option or an unreadable file stops the
// program before anything runs, with a message on standard error and exit status 2.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "CommandLine.h"
#include "Commands.h"
#include "Scenario.h"
#include "TextStore.h"
#include "TextsFile.h"

namespace {

constexpr const char* kUsage = "usage: ravonel-sim [--dir DIR] [--texts FILE] SCENARIO";

// The help text: the options and a summary of the scenario commands.
void PrintHelp() {
    std::cout << kUsage << "\n\n"
              << "Runs controls against the simulated machine on a virtual clock and prints\n"
              << "everything they do to the outside world, one line each. SCENARIO is a file,\n"
              << "or - for standard input.\n\n"
              << "Options:\n"
              << "  --dir DIR     the control's program folder (default: a new temporary folder)\n"
              << "  --texts FILE  the language texts (LANG KEY=TEXT lines)\n"
              << "  --help        show this help and exit\n"
              << "  --version     show the program's version and exit\n\n"
              << "Scenario commands, one a line ('#' starts a comment):\n";
    for (const auto& kind : ravonel::sim::CommandTable()) {
        std::cout << "  " << kind.usage << "\n      " << kind.summary << "\n";
    }
    std::cout << "\nExit status:\n"
              << "  0  the scenario ran to its end\n"
              << "  1  the version could not be written to standard output\n"
              << "  2  a bad option, an unreadable file or a malformed scenario: nothing ran\n";
}

// Hands back exit status 2 so that main can report a problem and leave in a single return
// statement. RunScenario has not been called on any path that ends here.
int Fail(const std::string& message) {
    std::cerr << "ravonel-sim: " << message << "\n";
    return 2;
}

// Appends the stream to `text` block by block until fread comes back short, which means end of
// file or an error; ferror tells the two apart. Input of exactly 65536 bytes takes a second read
// of 0 bytes to end the loop. On failure `text` keeps whatever arrived before it.
bool ReadStream(std::FILE* f, std::string& text) {
    char buf[65536];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, f);
        text.append(buf, n);
        if (n < sizeof buf) return std::ferror(f) == 0;
    }
}

bool ReadScenario(const std::string& name, std::string& text, std::string& error) {
    if (name == "-") {
        if (!ReadStream(stdin, text)) {
            error = "cannot read standard input";
            return false;
        }
        return true;
    }
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) {
        error = "cannot read " + name + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = ReadStream(f, text);
    // fclose may change errno, so the code of the failed read is saved first for the message.
    const int code = errno;
    std::fclose(f);
    if (!ok) {
        error = "cannot read " + name + ": " + std::strerror(code);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    std::string textsFile;
    std::string scenarioName;
    // Separate flags, because an empty string is a possible argument: `--dir ""` has to fail the
    // folder check rather than pass for an option that was not given.
    bool haveDir = false;
    bool haveTexts = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dir" || arg == "--texts") {
            // The next argument is taken as the value whatever it looks like, so `--dir --help`
            // names a folder called "--help". A repeated option keeps its last value.
            if (i + 1 >= argc) return Fail(arg + " needs a value\n" + kUsage);
            (arg == "--dir" ? dir : textsFile) = argv[++i];
            (arg == "--dir" ? haveDir : haveTexts) = true;
        } else if (arg == "--help" || arg == "-h") {
            PrintHelp();
            return 0;
        } else if (arg == "--version") {
            ravonel::tools::ShowVersion("ravonel-sim");
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            return Fail("unknown option: " + arg + "\n" + kUsage);
        } else if (!scenarioName.empty()) {
            return Fail("more than one scenario: " + scenarioName + ", " + arg + "\n" + kUsage);
        } else {
            // A lone "-" fails the length test of the option branch and lands here, as the name
            // that ReadScenario takes for standard input.
            scenarioName = arg;
        }
    }
    if (scenarioName.empty()) return Fail(std::string("no scenario given\n") + kUsage);
    if (haveDir) {
        struct stat st;
        if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return Fail("--dir " + dir + ": no such folder");
        }
    }

    // Lives in main's own scope because the run options hold only a pointer to it, which must stay
    // valid until RunScenario returns.
    ravonel::lang::TextStore texts;
    if (haveTexts) {
        std::string error;
        if (!ravonel::tools::LoadTextStore(texts, textsFile, error))
            return Fail("--texts " + error);
    }

    std::string text;
    std::string error;
    if (!ReadScenario(scenarioName, text, error)) return Fail(error);
    const auto scenario = ravonel::sim::ParseScenario(text, error);
    if (!scenario) return Fail(error);

    // Comes after every other check, so a rejected option or scenario leaves no new folder behind.
    if (!haveDir) {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp needs the six X at the end and overwrites them
        // in place, so afterwards `pattern` holds the name of the folder it made.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ravonel-sim-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            return Fail("cannot make a temporary folder: " + std::string(std::strerror(errno)));
        }
        dir = pattern;
    }

    ravonel::sim::RunOptions options;
    options.dir = dir;
    options.texts = haveTexts ? &texts : nullptr;
    options.out = [](const std::string& line) { std::cout << line << '\n'; };
    options.warn = [](const std::string& message) {
        // Standard output is buffered and standard error is a separate stream; flushing first
        // keeps a warning behind the lines printed before it when both go to one place.
        std::cout.flush();
        std::cerr << "ravonel-sim: " << message << std::endl;
    };
    const int status = ravonel::sim::RunScenario(*scenario, options);
    std::cout.flush();
    return status;
}
