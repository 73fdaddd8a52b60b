#include "ShippedTexts.h"

#include <filesystem>
#include <system_error>

namespace ravonel::lang {

std::string ShippedTextsFile(const std::string& coreFolder) {
    if (coreFolder.empty()) return {};
    namespace fs = std::filesystem;
    const fs::path folder(coreFolder);
    // RAVONEL_TEXTS_FROM_CORE: the data folder as seen from the core's folder once installed.
    for (const fs::path& candidate :
         {folder / kTextsFileName, folder / RAVONEL_TEXTS_FROM_CORE / kTextsFileName}) {
        std::error_code error;
        if (!fs::is_regular_file(candidate, error)) continue;
        const fs::path real = fs::canonical(candidate, error);
        return error ? candidate.string() : real.string();
    }
    return {};
}

}  // namespace ravonel::lang
