// Reading and writing integer and string settings in INI files, with the semantics of
// the classic profile functions (see config/Profile.h). None of these raises.
#pragma once

#include <cstdint>
#include <string>

#include "outside/Variant.h"

namespace ravonel {

std::int16_t LoadIniInteger(const std::string& Section, const std::string& Key,
                            const std::string& FileName, std::int16_t UsePathComponent,
                            std::int16_t ShowNotFound);

std::string LoadIniString(const std::string& Section, const std::string& Key,
                          const std::string& FileName, std::int16_t UsePathComponent,
                          std::int16_t ShowNotFound);

// Answers a 16-bit integer: nonzero when the entry was written, 0 otherwise.
Variant SaveIni(const Variant& Value, const std::string& Section, const std::string& Key,
                const std::string& FileName, std::int16_t UsePathComponent);

// Drops the module-wide path component (for tests).
void ResetMService();

}  // namespace ravonel
