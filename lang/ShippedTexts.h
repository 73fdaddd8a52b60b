// Where the texts shipped with the control lie: found from the folder of the control's
// program file (Ravonel.so), so that a program and an embedding application find them
// alike, in the build folder and once installed.
#pragma once

#include <string>

namespace ravonel::lang {

// The name of the shipped texts file.
inline constexpr const char* kTextsFileName = "ravonel.texts";

// The shipped texts file: beside the control's program file (the build folder), else in
// the installed data folder (share/ravonel, reached from lib/ravonel). Empty when neither
// holds it. `coreFolder` is the folder of the control's program file, as the operating-
// system services answer it (ProgramFolder of the POSIX services).
std::string ShippedTextsFile(const std::string& coreFolder);

}  // namespace ravonel::lang
