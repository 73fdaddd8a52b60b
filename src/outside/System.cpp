/*
 * Reads a settings file through FileExists and ReadFile and turns a std::exception from ReadFile
 * into a FileFault; the limit is inclusive, so exactly 1048576 bytes still pass.
 */
#include "outside/System.h"

namespace ravonel {

std::string System::ReadSettingsFile(const std::string& path) {
    if (!FileExists(path)) throw FileFault("is missing", true);
    std::string text;
    try {
        text = ReadFile(path);
    } catch (const std::exception& e) {
        throw FileFault(std::string("cannot be read: ") + e.what());
    }
    if (static_cast<std::int64_t>(text.size()) > kMaxSettingsFileSize)
        throw FileFault("is larger than " + std::to_string(kMaxSettingsFileSize) + " bytes");
    return text;
}

}  // namespace ravonel
