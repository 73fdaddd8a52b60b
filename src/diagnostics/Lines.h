// The communication line and the error line: texts whose key between two "$$$" markers
// is replaced by its text in the panel's current language, stored and logged.
#pragma once

#include <cstdint>
#include <string>

#include "records/Records.h"

namespace ravonel {

void SetzeKommZeile(const std::string& Text, double Zeit, std::int16_t Level,
                    std::int16_t Erzwingen, KommZustand& kommZustand, const std::string& Quelle,
                    LanguageSelector* VWLanguage);

void SetzeFehlerZeile(const std::string& Text, double Zeit, std::int16_t Nummer, std::int16_t Level,
                      std::int16_t Erzwingen, KommZustand& kommZustand, const std::string& Quelle,
                      LanguageSelector* VWLanguage);

std::string HoleIndexText(const std::string& Index, const std::string& Quelle,
                          LanguageSelector* VWLanguage);

}  // namespace ravonel
