/*
 * Converts between Variant values and the words of the scenario language. ValueText writes a value
 * through ScalarText, with ElementText for array elements, and quotes the result where SplitWords
 * would otherwise misread it. ParseValue goes the other way: it tells arrays from scalars, then
 * has Scalar check each piece against its type's range. The parsers that take `why` answer nothing
 * on bad input and leave the reason there. Not everything written can be read back: dates,
 * infinities, NaN and arrays with a lower bound other than 0 have only a written form.
 */
#include "ValueText.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "outside/Error.h"

namespace ravonel::sim {

namespace {

// An empty word needs quotes to exist at all. A backslash alone does not, because SplitWords takes
// it literally outside quotes.
bool NeedsQuotes(std::string_view word) {
    if (word.empty()) return true;
    for (char c : word) {
        if (c == ' ' || c == '\t' || c == '#' || c == '"') return true;
    }
    return false;
}

std::string Word(const std::string& text) {
    return NeedsQuotes(text) ? Quoted(text) : text;
}

// Declared ahead because the two functions call each other: arrays print their elements, and
// elements without a fixed type print as full values.
std::string ScalarText(const Variant& v);

std::string FloatText(float f) {
    if (!std::isfinite(f)) return std::isnan(f) ? "nan" : (f > 0 ? "inf" : "-inf");
    char buf[128];
    // Formatting the float itself gives the shortest digits that restore it: 0.1f prints as 0.1,
    // whereas widening it to double first would print 0.10000000149011612.
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    if (r.ec != std::errc()) return NumberText(static_cast<double>(f));
    return std::string(buf, r.ptr);
}

// The array's head already names the type, so typed elements print bare, as in 1,2,3. Elements of
// other arrays carry their own type, as in i4:1,str:a.
std::string ElementText(const Variant& v, VarType element) {
    switch (element) {
        case VarType::I2:
            return std::to_string(v.toI2());
        case VarType::I4:
            return std::to_string(v.toI4());
        case VarType::U1:
            return std::to_string(v.toU1());
        case VarType::R4:
            return FloatText(v.toR4());
        case VarType::R8:
            return NumberText(v.toR8());
        case VarType::Bool:
            return v.toBool() ? "true" : "false";
        case VarType::Str:
            return v.toStr();
        default:
            return ScalarText(v);
    }
}

// The value form without quotes.
std::string ScalarText(const Variant& v) {
    switch (v.type()) {
        case VarType::Empty:
            return "empty";
        case VarType::I2:
            return "i2:" + std::to_string(v.toI2());
        case VarType::I4:
            return "i4:" + std::to_string(v.toI4());
        case VarType::U1:
            return "u1:" + std::to_string(v.toU1());
        case VarType::R4:
            return "r4:" + FloatText(v.toR4());
        case VarType::R8:
            return "r8:" + NumberText(v.toR8());
        case VarType::Bool:
            return v.toBool() ? "bool:true" : "bool:false";
        case VarType::Str:
            return "str:" + v.toStr();
        case VarType::Date:
            return "date:" + NumberText(v.toR8());
        case VarType::Array: {
            const VarType element = v.elementType();
            std::string text = TypeName(element);
            // Bounds 0 to 2 give [2]; a lower bound other than 0 replaces the head with both
            // bounds, so 1 to 3 give [1..3].
            text.append("[").append(std::to_string(v.ubound())).append("]");
            if (v.lbound() != 0)
                text = TypeName(element) + ("[" + std::to_string(v.lbound())) + ".." +
                       std::to_string(v.ubound()) + "]";
            // An array without elements ends after its head, with no colon.
            if (v.ubound() < v.lbound()) return text;
            text += ":";
            // The counter is 64 bits wide so that it can pass the largest 32-bit bound and end the
            // loop.
            for (std::int64_t i = v.lbound(); i <= v.ubound(); ++i) {
                if (i != v.lbound()) text += ",";
                text += ElementText(v.at(static_cast<std::int32_t>(i)), element);
            }
            return text;
        }
        default:
            return "?";
    }
}

// Lists the type names that can be read. "var" is valid only for arrays, and ParseScalarValue
// turns it away.
std::optional<VarType> ElementType(std::string_view name) {
    static const std::pair<const char*, VarType> kTypes[] = {
        {"i2", VarType::I2}, {"i4", VarType::I4},     {"u1", VarType::U1},   {"r4", VarType::R4},
        {"r8", VarType::R8}, {"bool", VarType::Bool}, {"str", VarType::Str}, {"var", VarType::Var},
    };
    for (const auto& [n, t] : kTypes) {
        if (name == n) return t;
    }
    return std::nullopt;
}

std::optional<double> ParseReal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // from_chars accepts no leading plus sign, so it is removed first.
    if (text.front() == '+') text.remove_prefix(1);
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // The whole text must be used up: 1.5x stops at the x and is refused.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    // from_chars also reads words such as inf and nan, which are no values here.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// A scalar value of element type t from the text after "T:".
std::optional<Variant> Scalar(VarType t, std::string_view text, std::string& why) {
    const std::string shown(text);
    switch (t) {
        case VarType::I2:
            // The range is checked before narrowing, so 40000 is refused, not wrapped to a
            // negative number.
            if (auto n = ParseInteger(text, -32768, 32767)) {
                return Variant::I2(static_cast<std::int16_t>(*n));
            }
            why = "not a 16-bit integer: " + shown;
            return std::nullopt;
        case VarType::I4:
            if (auto n = ParseInteger(text, std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max())) {
                return Variant::I4(static_cast<std::int32_t>(*n));
            }
            why = "not a 32-bit integer: " + shown;
            return std::nullopt;
        case VarType::U1:
            if (auto n = ParseInteger(text, 0, 255))
                return Variant::U1(static_cast<std::uint8_t>(*n));
            why = "not a byte (0 to 255): " + shown;
            return std::nullopt;
        case VarType::R4:
            if (auto d = ParseReal(text)) {
                // Checked in double, because converting a value outside the float range is
                // undefined; 1e39 is refused here.
                if (std::fabs(*d) <= std::numeric_limits<float>::max()) {
                    return Variant::R4(static_cast<float>(*d));
                }
            }
            why = "not a single: " + shown;
            return std::nullopt;
        case VarType::R8:
            if (auto d = ParseReal(text)) return Variant::R8(*d);
            why = "not a double: " + shown;
            return std::nullopt;
        case VarType::Bool:
            if (text == "true") return Variant::Bool(true);
            if (text == "false") return Variant::Bool(false);
            why = "not true or false: " + shown;
            return std::nullopt;
        case VarType::Str:
            return Variant::Str(shown);
        default:
            why = "not a value: " + shown;
            return std::nullopt;
    }
}

// Where a scalar value form begins, for splitting the elements of var arrays.
bool StartsScalar(std::string_view s) {
    static const char* kHeads[] = {"i2:", "i4:", "u1:", "r4:", "r8:", "bool:", "str:"};
    // "empty" has no colon, so it must be followed by the end or a comma; otherwise text such as
    // "emptyish" would look like a new element.
    if (s == "empty" || s.substr(0, 6) == "empty,") return true;
    for (const char* h : kHeads) {
        if (s.substr(0, std::char_traits<char>::length(h)) == h) return true;
    }
    return false;
}

std::optional<Variant> ParseScalarValue(std::string_view word, std::string& why) {
    // in_place makes an optional that holds a default Variant; an empty optional would mean
    // failure.
    if (word == "empty") return std::optional<Variant>(std::in_place);
    const auto colon = word.find(':');
    if (colon == std::string_view::npos) {
        why = "not a value: " + std::string(word);
        return std::nullopt;
    }
    const auto type = ElementType(word.substr(0, colon));
    if (!type || *type == VarType::Var) {
        why = "unknown value type: " + std::string(word.substr(0, colon));
        return std::nullopt;
    }
    // Only the first colon separates, so str:a:b is the text a:b.
    return Scalar(*type, word.substr(colon + 1), why);
}

}  // namespace

// Escapes just the two characters that SplitWords unescapes, so a"b becomes "a\"b" and reads back
// unchanged.
std::string Quoted(std::string_view text) {
    std::string q = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    q += '"';
    return q;
}

std::string NumberText(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    // Negative zero compares equal to 0, so it prints without a sign.
    if (d == 0) return "0";
    // Fixed form has no exponent: the largest double takes 309 digits and the tiniest need well
    // under 400 characters, so the buffer suffices.
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (r.ec != std::errc()) return "?";
    return std::string(buf, r.ptr);
}

std::string ValueText(const Variant& value) {
    try {
        return Word(ScalarText(value));
    } catch (const Error&) {
        return "?";
    }
}

// Both limits are inclusive. Numbers too big for 64 bits fail in from_chars before the range test,
// and trailing text is refused.
std::optional<std::int64_t> ParseInteger(std::string_view word, std::int64_t lo, std::int64_t hi) {
    if (word.empty() || word.size() > 40) return std::nullopt;
    if (word.front() == '+') word.remove_prefix(1);
    std::int64_t n = 0;
    auto r = std::from_chars(word.data(), word.data() + word.size(), n);
    if (r.ec != std::errc() || r.ptr != word.data() + word.size()) return std::nullopt;
    if (n < lo || n > hi) return std::nullopt;
    return n;
}

std::optional<Variant> ParseValue(std::string_view word, std::string& why) {
    const auto bracket = word.find('[');
    const auto colon = word.find(':');
    // Whichever comes first decides: str:a[1] is a scalar whose text contains a bracket, while
    // i4[1]:5,6 is an array.
    if (bracket == std::string_view::npos || (colon != std::string_view::npos && colon < bracket)) {
        return ParseScalarValue(word, why);
    }
    // An array: T[U] or T[U]:elements.
    const auto type = ElementType(word.substr(0, bracket));
    if (!type) {
        why = "unknown array type: " + std::string(word.substr(0, bracket));
        return std::nullopt;
    }
    const auto close = word.find(']', bracket);
    if (close == std::string_view::npos) {
        why = "missing ']' in " + std::string(word);
        return std::nullopt;
    }
    // -1 is allowed and means no elements; an empty pair of brackets is refused.
    const auto upper =
        ParseInteger(word.substr(bracket + 1, close - bracket - 1), -1, kMaxArrayBound);
    if (!upper) {
        why = "bad upper bound (-1 to " + std::to_string(kMaxArrayBound) +
              "): " + std::string(word.substr(bracket + 1, close - bracket - 1));
        return std::nullopt;
    }
    std::string_view rest = word.substr(close + 1);
    Variant array = Variant::Array(*type, 0, static_cast<std::int32_t>(*upper));
    // Elements may be left out, wholly or at the end: i4[3]:1,2 sets indexes 0 and 1 and leaves
    // the others as Variant::Array made them.
    if (rest.empty()) return array;
    if (rest.front() != ':') {
        why = "expected ':' after ']' in " + std::string(word);
        return std::nullopt;
    }
    rest.remove_prefix(1);
    std::vector<std::string_view> parts;
    if (*type == VarType::Var) {
        // Elements are value forms; a comma separates them only where a value form begins.
        std::size_t start = 0;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            // In str:a,b,i4:5 the first comma stays in the text, because b begins no value form;
            // the parts are str:a,b and i4:5.
            if (rest[i] == ',' && StartsScalar(rest.substr(i + 1))) {
                parts.push_back(rest.substr(start, i - start));
                start = i + 1;
            }
        }
        parts.push_back(rest.substr(start));
    } else {
        std::size_t start = 0;
        // Runs one step past the end to take the last part. A trailing comma therefore adds an
        // empty part, which is valid for str and refused for numbers.
        for (std::size_t i = 0; i <= rest.size(); ++i) {
            if (i == rest.size() || rest[i] == ',') {
                parts.push_back(rest.substr(start, i - start));
                start = i + 1;
            }
        }
    }
    // Splitting yields at least one part, so i4[-1]: is refused although nothing follows its
    // colon.
    if (static_cast<std::int64_t>(parts.size()) > *upper + 1) {
        why = "more elements than the bounds 0 to " + std::to_string(*upper) + " hold";
        return std::nullopt;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::optional<Variant> element =
            *type == VarType::Var ? ParseScalarValue(parts[i], why) : Scalar(*type, parts[i], why);
        if (!element) {
            // Indexes count from 0, so the second bad element is reported as element 1.
            why = "element " + std::to_string(i) + ": " + why;
            return std::nullopt;
        }
        array.set(static_cast<std::int32_t>(i), *element);
    }
    return array;
}

}  // namespace ravonel::sim
