// Text to number: any text is a finite number or raises type mismatch (13) or overflow
// (6), never anything else; the conversions of a text value agree with it: toR8 gives the
// same number, toI2 and toI4 its value rounded half to even when that fits and overflow
// when it does not.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "FuzzCheck.h"
#include "outside/Error.h"
#include "outside/Variant.h"

namespace {

using ravonel::fuzz::Require;

struct Result {
    std::optional<double> value;
    std::int32_t error = 0;
};

template <class F>
Result Attempt(F&& f, const std::string& text) {
    Result r;
    try {
        r.value = static_cast<double>(f());
    } catch (const ravonel::Error& e) {
        r.error = e.number();
        Require(e.number() == 6 || e.number() == 13, "only type mismatch or overflow",
                "[" + text + "] raised " + std::to_string(e.number()));
    } catch (...) {
        ravonel::fuzz::Broken("a conversion raised something other than an Error",
                              "[" + text + "]");
    }
    return r;
}

// Rounds half to even, the conversions' rule.
double HalfEven(double x) {
    const double r = std::nearbyint(x);  // the default rounding mode is to nearest, ties to even
    return r;
}

void CheckInteger(const Result& number, const Result& integer, double low, double high,
                  const std::string& text, const char* what) {
    if (!number.value) {
        Require(!integer.value && integer.error == number.error, what,
                "[" + text + "] failed differently");
        return;
    }
    const double rounded = HalfEven(*number.value);
    if (rounded >= low && rounded <= high) {
        Require(integer.value && *integer.value == rounded, what,
                "[" + text + "] did not give " + std::to_string(rounded));
    } else {
        Require(!integer.value && integer.error == 6, what, "[" + text + "] did not overflow");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ravonel::Variant v = ravonel::Variant::Str(text);

    const Result parsed = Attempt([&] { return ravonel::ParseNumber(text); }, text);
    if (parsed.value)
        Require(std::isfinite(*parsed.value), "a parsed number is finite", "[" + text + "]");

    const Result r8 = Attempt([&] { return v.toR8(); }, text);
    Require(r8.error == parsed.error, "toR8 fails as the parse does", "[" + text + "]");
    if (parsed.value)
        Require(r8.value && (*r8.value == *parsed.value ||
                             (std::isnan(*r8.value) && std::isnan(*parsed.value))),
                "toR8 gives the parsed number", "[" + text + "]");

    CheckInteger(parsed, Attempt([&] { return v.toI2(); }, text), -32768.0, 32767.0, text,
                 "toI2 rounds the parsed number");
    CheckInteger(parsed, Attempt([&] { return v.toI4(); }, text), -2147483648.0, 2147483647.0, text,
                 "toI4 rounds the parsed number");
    return 0;
}
