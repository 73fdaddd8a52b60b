// The language text store a program starts with, read as the programs read every file of
// their settings: a regular file of at most 1 MiB, opened so that nothing (a FIFO) holds
// the program.
#pragma once

#include <string>

#include "TextStore.h"
#include "outside/PosixFiles.h"

namespace ravonel::tools {

// Reads and parses the store at `path`; false with `error` naming the file and its fault
// ("PATH: the file is a FIFO, not a regular file", "PATH: line 2: ...").
inline bool LoadTextStore(lang::TextStore& store, const std::string& path, std::string& error) {
    std::string text;
    try {
        text = ReadRegularFile(path, kMaxSettingsFileSize);
    } catch (const FileFault& e) {
        error = path + ": the file " + e.what();
        return false;
    }
    std::string why;
    if (!store.parse(text, why)) {
        error = path + ": " + why;
        return false;
    }
    return true;
}

}  // namespace ravonel::tools
