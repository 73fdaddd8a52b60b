#include "config/MService.h"

#include <charconv>
#include <memory>
#include <system_error>

#include "config/Profile.h"
#include "diagnostics/Guard.h"
#include "outside/Checked.h"
#include "outside/Components.h"
#include "outside/Error.h"
#include "outside/Outside.h"

namespace ravonel {

namespace {

// Room for a text entry and its terminating zero: a value is cut to 254 characters.
constexpr std::size_t kTextBuffer = 255;

// The file that is really read or written for `FileName`.
std::string FileToUse(const std::string& FileName, std::int16_t UsePathComponent) {
    if (UsePathComponent == 0) return FileName;
    // Shared by every instance and created on its first use.
    std::shared_ptr<PathComponent>& component = TheModule().pathComponent;
    if (!component) component = TheComponents().CreatePathComponent();
    return Need(component.get()).Resolve(FileName);
}

std::string NotFoundText(const std::string& FileName, const std::string& Section,
                         const std::string& Key) {
    return "File '" + FileName + "' or Section [" + Section + "] or Entry '" + Key + "' not found";
}

// The shortest decimal text that reads back as the same number, with a point.
template <class Float>
std::string FloatText(Float number) {
    if (number == 0) return "0";  // no "-0"
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    if (ec != std::errc()) throw Error::of(err::kOverflow);
    return std::string(buffer, end);
}

// The text SaveIni writes for a value; false for a type it does not save.
bool IniText(const Variant& Value, std::string& text) {
    switch (Value.type()) {
        case VarType::I2:
        case VarType::I4:
        case VarType::U1:
            text = std::to_string(Value.toI4());
            return true;
        case VarType::R4:
            text = FloatText(Value.toR4());
            return true;
        case VarType::R8:
            text = FloatText(Value.toR8());
            return true;
        case VarType::Str:
            text = Value.toStr();
            return true;
        case VarType::Bool:
            text = Value.toBool() ? "true" : "false";
            return true;
        default:
            text.clear();
            return false;
    }
}

std::string TrimSpaces(const std::string& s) {
    const std::size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::int16_t LoadIniInteger(const std::string& Section, const std::string& Key,
                            const std::string& FileName, std::int16_t UsePathComponent,
                            std::int16_t ShowNotFound) {
    Guard g("LoadIniInteger");
    std::int16_t result = 0;
    std::string file;
    // Without a file to use there is nothing to read: the result stays at its start.
    const bool haveFile = g([&] { file = FileToUse(FileName, UsePathComponent); });
    if (haveFile) g([&] { result = GetProfileInt(TheSystem(), Section, Key, -1, file); });
    if (result == -1 && ShowNotFound == kTrue)
        g([&] { TheSystem().MessageBox(NotFoundText(FileName, Section, Key)); });
    return result;
}

std::string LoadIniString(const std::string& Section, const std::string& Key,
                          const std::string& FileName, std::int16_t UsePathComponent,
                          std::int16_t ShowNotFound) {
    Guard g("LoadIniString");
    std::string result;
    std::string file;
    const bool haveFile = g([&] { file = FileToUse(FileName, UsePathComponent); });
    if (haveFile)
        g([&] { result = GetProfileString(TheSystem(), Section, Key, kTextBuffer, file); });
    // An entry with an empty value counts as not found, like a missing one.
    if (result.empty() && ShowNotFound == kTrue)
        g([&] { TheSystem().MessageBox(NotFoundText(FileName, Section, Key)); });
    return result;
}

Variant SaveIni(const Variant& Value, const std::string& Section, const std::string& Key,
                const std::string& FileName, std::int16_t UsePathComponent) {
    Guard g("SaveIni");
    std::int16_t result = 0;
    std::string text;
    bool saveable = true;
    g([&] { saveable = IniText(Value, text); });
    if (!saveable) g([&] { TheSystem().MessageBox("Ini Save:  wrong data type"); });
    // A value of a type that is not saved leaves the file as it is: writing an empty
    // entry in its place would lose the setting that is there.
    if (!saveable) return Variant::I2(result);
    g([&] { text = TrimSpaces(text); });
    std::string file;
    const bool haveFile = g([&] { file = FileToUse(FileName, UsePathComponent); });
    if (haveFile)
        g([&] { result = WriteProfileString(TheSystem(), Section, Key, text, file) ? 1 : 0; });
    return Variant::I2(result);
}

}  // namespace ravonel
