/*
 * Builds, converts and compares values that carry their own type. The numeric conversions meet in
 * toR8: toI2, toI4 and toU1 round and range-check its result, toR4 narrows it and toBool tests it
 * against zero, while toStr formats each type directly. Text becomes a number in ParseNumber,
 * which checks the form with its own scan before std::from_chars computes the value. Arrays carry
 * an element type and a lower bound, and set() passes a new value through convertTo, so what it
 * stores has the element type. A conversion that cannot be made leaves as an Error through Raise.
 */
#include "outside/Variant.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

#include "outside/Error.h"

namespace ravonel {

namespace {

// Being [[noreturn]], it can end a function that returns a value, as after the switches below,
// without a dummy return.
[[noreturn]] void Raise(std::int32_t number) {
    throw Error::of(number);
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Maps ASCII letters only, so the result does not depend on the process locale as std::tolower
// would.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    // Both texts must end together; otherwise "tru" would match "true" as a mere prefix.
    return i == a.size() && b[i] == '\0';
}

std::string TrimBlanks(const std::string& s) {
    std::size_t first = 0;
    std::size_t last = s.size();
    while (first < last && IsBlank(s[first])) ++first;
    while (last > first && IsBlank(s[last - 1])) --last;
    return s.substr(first, last - first);
}

// Rounds to the nearest integer, a tie to the even neighbour (banker's rounding),
// whatever the floating-point rounding mode of the process is.
double RoundHalfEven(double x) {
    const double whole = std::trunc(x);
    // Half of a tie ends in .25 or .75 and so is no tie itself: 2.5 gives 2 * round(1.25) = 2, and
    // 3.5 gives 2 * round(1.75) = 4.
    if (std::fabs(x - whole) == 0.5) return 2.0 * std::round(x / 2.0);
    return std::round(x);
}

// A number rounded for an integer target, checked against the target's range.
std::int64_t RoundedInRange(double x, double low, double high) {
    // NaN has to be caught here: both range comparisons below are false for it, and it would reach
    // the integer cast, which is undefined for NaN.
    if (!std::isfinite(x)) Raise(err::kOverflow);
    const double r = RoundHalfEven(x);
    // The range is checked after rounding. For toI2, 32767.4 becomes 32767 and fits, -32768.5 goes
    // to the even -32768 and fits, but 32767.5 goes to 32768 and raises overflow.
    if (r < low || r > high) Raise(err::kOverflow);
    return static_cast<std::int64_t>(r);
}

// Decimal text of a floating-point number: the shortest form that reads back to the
// same value, always in plain positional notation and independent of the locale.
template <class F>
std::string DecimalText(F value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    if (value == 0) return "0";  // also for negative zero
    // Fixed notation writes out every place, so extreme values are long: the largest double has
    // 309 digits, and 5e-324 needs 326 characters.
    char buffer[400];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (result.ec != std::errc()) Raise(err::kInternal);
    return std::string(buffer, result.ptr);
}

// A finite double too large for a single raises overflow (1e39 does), while an infinity or NaN
// that is already in the input passes through unchanged.
float NarrowToSingle(double x) {
    if (std::isfinite(x) && std::fabs(x) > std::numeric_limits<float>::max()) {
        // Values that round to the largest single still fit.
        const float f = static_cast<float>(x);
        if (std::isinf(f)) Raise(err::kOverflow);
        return f;
    }
    return static_cast<float>(x);
}

// The initial value of the elements of a new array. Var elements start as Empty; Empty and Array
// are refused as element types with an invalid call.
Variant ZeroOf(VarType element) {
    switch (element) {
        case VarType::I2:
            return Variant::I2(0);
        case VarType::I4:
            return Variant::I4(0);
        case VarType::R4:
            return Variant::R4(0);
        case VarType::R8:
            return Variant::R8(0);
        case VarType::U1:
            return Variant::U1(0);
        case VarType::Bool:
            return Variant::Bool(false);
        case VarType::Str:
            return Variant::Str("");
        case VarType::Date:
            return Variant::Date(0);
        case VarType::Var:
            return Variant();
        case VarType::Empty:
        case VarType::Array:
            break;
    }
    Raise(err::kInvalidCall);
}

}  // namespace

const char* TypeName(VarType t) {
    switch (t) {
        case VarType::Empty:
            return "empty";
        case VarType::I2:
            return "i2";
        case VarType::I4:
            return "i4";
        case VarType::R4:
            return "r4";
        case VarType::R8:
            return "r8";
        case VarType::U1:
            return "u1";
        case VarType::Bool:
            return "bool";
        case VarType::Str:
            return "str";
        case VarType::Date:
            return "date";
        case VarType::Var:
            return "var";
        case VarType::Array:
            return "array";
    }
    // Reached only by a value outside the enumerators. Without a default label, a compiler can
    // warn when a new VarType has no case here.
    return "?";
}

// Accepts blanks or tabs around an optional sign, digits with an optional point, and an optional
// exponent. At least one digit is needed before or after the point, so ".5" and "5." pass the scan
// while "." and "" raise type mismatch. The point is "." in any locale.
double ParseNumber(const std::string& text) {
    const std::string s = TrimBlanks(text);
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    // The sign is kept apart because std::from_chars does not accept a leading "+"; the number is
    // parsed from here and negated at the end.
    const std::size_t mantissaStart = i;
    std::size_t intDigits = 0;
    std::size_t fracDigits = 0;
    // Position of the first significant digit relative to the point, for deciding
    // whether a value beyond the double range is too large or merely too small.
    std::int64_t magnitude = 0;
    bool seenSignificant = false;
    std::int64_t leadingFractionZeros = 0;
    while (i < s.size() && IsDigit(s[i])) {
        if (s[i] != '0') seenSignificant = true;
        // Counts integer digits from the first nonzero one on, so "0012" gives 2.
        if (seenSignificant) ++magnitude;
        ++intDigits;
        ++i;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && IsDigit(s[i])) {
            // Zeros count only while no nonzero digit has been seen: "0.001" gives 2, but "1.001"
            // gives 0.
            if (!seenSignificant) {
                if (s[i] != '0')
                    seenSignificant = true;
                else
                    ++leadingFractionZeros;
            }
            ++fracDigits;
            ++i;
        }
    }
    if (intDigits + fracDigits == 0) Raise(err::kTypeMismatch);
    std::int64_t exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            negativeExponent = s[i] == '-';
            ++i;
        }
        if (i >= s.size() || !IsDigit(s[i])) Raise(err::kTypeMismatch);
        while (i < s.size() && IsDigit(s[i])) {
            // Digits past the cap are still consumed but no longer added, so a long exponent
            // cannot overflow the integer: "1e99999999999" stops at 999999, far beyond the double
            // range anyway.
            if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
            ++i;
        }
        if (negativeExponent) exponent = -exponent;
    }
    // Whatever the scan did not consume makes the whole text invalid, such as the comma in "1,5"
    // or the unit in "12 mm". This scan also keeps out "inf" and "nan", which std::from_chars
    // would take.
    if (i != s.size()) Raise(err::kTypeMismatch);
    // A zero mantissa is settled here whatever its exponent, so "0e999" is 0 and not an overflow;
    // "-0" keeps its sign.
    if (!seenSignificant) return negative ? -0.0 : 0.0;

    double value = 0;
    const char* first = s.data() + mantissaStart;
    const char* last = s.data() + s.size();
    const auto result = std::from_chars(first, last, value, std::chars_format::general);
    // std::from_chars reports too large and too small with the same code, so the decimal position
    // tells them apart. "1e400" gives 400 + 1 = 401 and raises overflow; "0.001e-400" gives -400 -
    // 2 = -402 and becomes 0.
    if (result.ec == std::errc::result_out_of_range) {
        const std::int64_t decimalMagnitude =
            exponent + (magnitude > 0 ? magnitude : -leadingFractionZeros);
        if (decimalMagnitude > 0) Raise(err::kOverflow);
        value = 0;
    } else if (result.ec != std::errc() || result.ptr != last) {
        Raise(err::kTypeMismatch);
    }
    return negative ? -value : value;
}

// This and the factories below name the stored alternative with std::in_place_type, so the tag is
// exactly the one asked for and no implicit conversion between arithmetic types picks another.
Variant Variant::I2(std::int16_t v) {
    return Variant(Storage(std::in_place_type<std::int16_t>, v));
}
Variant Variant::I4(std::int32_t v) {
    return Variant(Storage(std::in_place_type<std::int32_t>, v));
}
Variant Variant::R4(float v) {
    return Variant(Storage(std::in_place_type<float>, v));
}
Variant Variant::R8(double v) {
    return Variant(Storage(std::in_place_type<double>, v));
}
Variant Variant::U1(std::uint8_t v) {
    return Variant(Storage(std::in_place_type<std::uint8_t>, v));
}
Variant Variant::Bool(bool v) {
    return Variant(Storage(std::in_place_type<bool>, v));
}
Variant Variant::Str(std::string v) {
    return Variant(Storage(std::in_place_type<Boxed<std::string>>, std::move(v)));
}
Variant Variant::Date(double days) {
    return Variant(Storage(std::in_place_type<DateValue>, DateValue{days}));
}

// Makes an array whose bounds are both inclusive: 1 to 3 has three elements. An upper bound below
// the lower one gives an empty array, but the element type is checked even then, since ZeroOf runs
// first.
Variant Variant::Array(VarType element, std::int32_t lower, std::int32_t upper) {
    ArrayData data;
    data.element = element;
    data.lower = lower;
    const Variant zero = ZeroOf(element);
    // Computed in 64 bits because the count can exceed 32 bits: the full index range has
    // 4294967296 elements.
    const std::int64_t count = std::int64_t{upper} - std::int64_t{lower} + 1;
    if (count > 0) {
        try {
            data.items.assign(static_cast<std::size_t>(count), zero);
        } catch (const std::bad_alloc&) {
            // Either exception can come from a request that is too big, depending on whether the
            // allocation or the vector's own size limit fails; callers see one error for both.
            Raise(err::kOutOfMemory);
        } catch (const std::length_error&) {
            Raise(err::kOutOfMemory);
        }
    }
    return Variant(Storage(std::in_place_type<Boxed<ArrayData>>, std::move(data)));
}

VarType Variant::type() const {
    // The numbers are positions in the Storage alternatives, so reordering or inserting an
    // alternative must be matched here. Index 0 falls to the default, as does a std::variant left
    // without a value by an exception. Var is never answered: it occurs as an element type or
    // conversion target.
    switch (v_.index()) {
        case 1:
            return VarType::I2;
        case 2:
            return VarType::I4;
        case 3:
            return VarType::R4;
        case 4:
            return VarType::R8;
        case 5:
            return VarType::U1;
        case 6:
            return VarType::Bool;
        case 7:
            return VarType::Str;
        case 8:
            return VarType::Date;
        case 9:
            return VarType::Array;
        default:
            return VarType::Empty;
    }
}

// Tells the stored type, not whether toR8 would succeed: Empty and numeric text answer false
// although toR8 converts both.
bool Variant::isNumeric() const {
    switch (type()) {
        case VarType::I2:
        case VarType::I4:
        case VarType::R4:
        case VarType::R8:
        case VarType::U1:
        case VarType::Bool:
        case VarType::Date:
            return true;
        default:
            return false;
    }
}

double Variant::toR8() const {
    switch (type()) {
        case VarType::Empty:
            return 0;
        case VarType::I2:
            return std::get<std::int16_t>(v_);
        case VarType::I4:
            return std::get<std::int32_t>(v_);
        case VarType::R4:
            return std::get<float>(v_);
        case VarType::R8:
            return std::get<double>(v_);
        case VarType::U1:
            return std::get<std::uint8_t>(v_);
        case VarType::Bool:
            // True counts as -1, not 1, so toI2 and toStr differ visibly for it: -1 against
            // "True".
            return std::get<bool>(v_) ? -1.0 : 0.0;
        case VarType::Str:
            return ParseNumber(std::get<Boxed<std::string>>(v_).get());
        case VarType::Date:
            return std::get<DateValue>(v_).days;
        case VarType::Var:
        case VarType::Array:
            break;
    }
    Raise(err::kTypeMismatch);
}

// Like toI4 and toU1, accepts whatever toR8 does: the text "12.5" gives 12, Empty gives 0, and an
// array raises type mismatch.
std::int16_t Variant::toI2() const {
    return static_cast<std::int16_t>(RoundedInRange(toR8(), -32768.0, 32767.0));
}

std::int32_t Variant::toI4() const {
    return static_cast<std::int32_t>(RoundedInRange(toR8(), -2147483648.0, 2147483647.0));
}

std::uint8_t Variant::toU1() const {
    return static_cast<std::uint8_t>(RoundedInRange(toR8(), 0.0, 255.0));
}

float Variant::toR4() const {
    if (type() == VarType::R4) return std::get<float>(v_);
    return NarrowToSingle(toR8());
}

// Text is first tried as the words true and false, in any letter case and with blanks around them,
// then as a number: "0" is false, " 2 " is true, and "yes" raises type mismatch.
bool Variant::toBool() const {
    if (type() == VarType::Bool) return std::get<bool>(v_);
    if (type() == VarType::Str) {
        const std::string s = TrimBlanks(std::get<Boxed<std::string>>(v_).get());
        if (EqualsNoCase(s, "true")) return true;
        if (EqualsNoCase(s, "false")) return false;
    }
    return toR8() != 0;
}

std::string Variant::toStr() const {
    switch (type()) {
        case VarType::Empty:
            return "";
        case VarType::I2:
            return std::to_string(std::get<std::int16_t>(v_));
        case VarType::I4:
            return std::to_string(std::get<std::int32_t>(v_));
        case VarType::R4:
            // Formatted as a float, not by way of toR8: a single 0.1 gives "0.1", where the
            // widened double would give "0.10000000149011612".
            return DecimalText(std::get<float>(v_));
        case VarType::R8:
            return DecimalText(std::get<double>(v_));
        case VarType::U1:
            return std::to_string(std::get<std::uint8_t>(v_));
        case VarType::Bool:
            return std::get<bool>(v_) ? "True" : "False";
        case VarType::Str:
            return std::get<Boxed<std::string>>(v_).get();
        case VarType::Date:
            // A date is written as its day number, for example "1.5", not as a calendar date;
            // ParseNumber reads that text back.
            return DecimalText(std::get<DateValue>(v_).days);
        case VarType::Var:
        case VarType::Array:
            break;
    }
    Raise(err::kTypeMismatch);
}

// Var keeps the value and its type as they are, and Empty drops any value. An array converts only
// to Var, Empty or Array, and for Array its element type stays as it was; other targets raise type
// mismatch.
Variant Variant::convertTo(VarType t) const {
    switch (t) {
        case VarType::Var:
            return *this;
        case VarType::Empty:
            return Variant();
        case VarType::I2:
            return I2(toI2());
        case VarType::I4:
            return I4(toI4());
        case VarType::R4:
            return R4(toR4());
        case VarType::R8:
            return R8(toR8());
        case VarType::U1:
            return U1(toU1());
        case VarType::Bool:
            return Bool(toBool());
        case VarType::Str:
            return Str(toStr());
        case VarType::Date:
            return Date(toR8());
        case VarType::Array:
            if (isArray()) return *this;
            break;
    }
    Raise(err::kTypeMismatch);
}

// The gate for the array operations: elementType, lbound, ubound, at and set all come through one
// of the two overloads, so on a value that is no array they raise type mismatch.
const ArrayData& Variant::array() const {
    if (const auto* a = std::get_if<Boxed<ArrayData>>(&v_)) return a->get();
    Raise(err::kTypeMismatch);
}

ArrayData& Variant::array() {
    if (auto* a = std::get_if<Boxed<ArrayData>>(&v_)) return a->get();
    Raise(err::kTypeMismatch);
}

VarType Variant::elementType() const {
    return array().element;
}

std::int32_t Variant::lbound() const {
    return array().lower;
}

// Derived from the element count, since the upper bound is not stored: lower 1 with three elements
// gives 3, and an empty array with lower 0 gives -1.
std::int32_t Variant::ubound() const {
    const ArrayData& a = array();
    return static_cast<std::int32_t>(std::int64_t{a.lower} +
                                     static_cast<std::int64_t>(a.items.size()) - 1);
}

const Variant& Variant::at(std::int32_t index) const {
    const ArrayData& a = array();
    // Subtracted in 64 bits so that distant bounds cannot wrap into a valid offset: index
    // 2147483647 with lower bound -1 gives 2147483648.
    const std::int64_t offset = std::int64_t{index} - std::int64_t{a.lower};
    if (offset < 0 || offset >= static_cast<std::int64_t>(a.items.size())) Raise(err::kSubscript);
    return a.items[static_cast<std::size_t>(offset)];
}

void Variant::set(std::int32_t index, const Variant& v) {
    ArrayData& a = array();
    const std::int64_t offset = std::int64_t{index} - std::int64_t{a.lower};
    if (offset < 0 || offset >= static_cast<std::int64_t>(a.items.size())) Raise(err::kSubscript);
    // Convert first: a failing conversion leaves the element as it was.
    Variant converted = v.convertTo(a.element);
    a.items[static_cast<std::size_t>(offset)] = std::move(converted);
}

// Strict about types: I2(1) and I4(1) differ. Arrays must also agree in element type and lower
// bound, and their elements are compared by this same operator, nested arrays included. Two Empty
// values are equal; NaN is unequal even to itself.
bool operator==(const Variant& a, const Variant& b) {
    if (a.type() != b.type()) return false;
    if (a.isArray()) {
        const ArrayData& x = a.array();
        const ArrayData& y = b.array();
        return x.element == y.element && x.lower == y.lower && x.items == y.items;
    }
    // Text is compared byte by byte before the numeric fallback, which would raise for text that
    // is no number and make "1" equal to "1.0".
    if (a.type() == VarType::Str) return a.toStr() == b.toStr();
    if (a.type() == VarType::Bool) return a.toBool() == b.toBool();
    return a.toR8() == b.toR8();
}

// Ignores the types, unlike operator==: I2(1) equals the text "1.0", True equals -1 and Empty
// equals 0. Raises when either side has no numeric value.
bool EqualAsNumbers(const Variant& a, const Variant& b) {
    return a.toR8() == b.toR8();
}

}  // namespace ravonel
