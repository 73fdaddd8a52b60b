// Reading and writing integer and string settings in INI files, with the semantics of
// the classic profile functions (see config/Profile.h). None of these raises: each
// statement is guarded and reports its failure under the procedure's name.
//
// UsePathComponent (nonzero) first hands FileName to the panel's path component, created
// on first use and kept in the module state; ShowNotFound (-1) makes the readers tell the
// operator in a message box when the entry is missing. A failure of the path component or
// of the file access leaves the readers at 0 or the empty text and SaveIni at 0.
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

// Saves numbers (point as decimal separator), strings and booleans ("true"/"false") as
// text without surrounding blanks. Any other value (empty, date-time, array) shows
// "Ini Save:  wrong data type" and leaves the file untouched. Answers a 16-bit integer:
// 1 when the entry was written, 0 otherwise.
Variant SaveIni(const Variant& Value, const std::string& Section, const std::string& Key,
                const std::string& FileName, std::int16_t UsePathComponent);

}  // namespace ravonel
