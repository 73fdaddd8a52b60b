/*
 * Converts between the tagged JSON text of a payload and a Variant, in both directions. Reading
 * parses the text into a tree, sorts the root's members into slots, settles which of the three
 * forms is present and passes each scalar to one function that checks kind and range for the
 * wanted type. Writing builds the text front to back and passes each scalar to the matching append
 * function. Both directions take the type names from TypeName, so they agree on the spelling. No
 * state is kept between calls.
 */
#include "JsonValue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "JsonTree.h"
#include "MqttError.h"
#include "Topic.h"
#include "outside/Error.h"

namespace ravonel::mqtt {

namespace {

// The phrases carry their own article, so that they fit straight into messages such as "a string
// where a whole number was expected".
const char* KindName(Json::Kind k) {
    switch (k) {
        case Json::Kind::Null:
            return "null";
        case Json::Kind::Bool:
            return "a boolean";
        case Json::Kind::Number:
            return "a number";
        case Json::Kind::String:
            return "a string";
        case Json::Kind::Array:
            return "an array";
        case Json::Kind::Object:
            return "an object";
    }
    return "a value";
}

// Compares against TypeName of the listed types, so a type outside the list is unknown here even
// though TypeName has a name for it. ValueToJson uses the same list to decide which arrays it can
// write. A type added here also needs a case in Element and in AppendElement.
std::optional<VarType> TypeFromName(const std::string& name) {
    static constexpr VarType kTypes[] = {VarType::I2, VarType::I4,   VarType::U1, VarType::R4,
                                         VarType::R8, VarType::Bool, VarType::Str};
    for (VarType t : kTypes)
        if (name == TypeName(t)) return t;
    return std::nullopt;
}

// An integer of the JSON text `text` within low..high.
std::optional<std::int64_t> IntegerIn(const std::string& text, std::int64_t low,
                                      std::int64_t high) {
    // 5.0 and 5e0 are refused although their value is whole, because the format wants integers in
    // plain digits.
    if (text.find_first_of(".eE") != std::string::npos) return std::nullopt;
    std::int64_t v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // Both tests are needed: the error code tells of empty text or a number beyond 64 bits, the
    // end pointer of characters left unread after a valid start.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    if (v < low || v > high) return std::nullopt;
    return v;
}

// Parses straight into F, so the limits are those of the target type: 1e39 is too large for a
// float and gives nothing, but is a valid double. The finite test also stops "inf" and "nan",
// which from_chars would accept.
template <class F>
std::optional<F> FloatOf(const std::string& text) {
    F v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// Checks the JSON kind first and the range second, so each fault gets its own message. The two
// lambdas never return, since Malformed throws; they are declared to give a Variant so that a case
// can end with `return wrong(...)`. For i2 and 40000, IntegerIn finds the number above 32767 and
// outOfRange names the number and the type.
Variant Element(VarType type, const Json& j) {
    const auto wrong = [&](const char* what) -> Variant {
        Malformed(std::string(KindName(j.kind)) + " where " + what + " was expected", j.offset);
    };
    const auto outOfRange = [&]() -> Variant {
        Malformed("the number " + j.text + " is not a value of type " + TypeName(type), j.offset);
    };
    switch (type) {
        case VarType::I2:
        case VarType::I4:
        case VarType::U1: {
            if (j.kind != Json::Kind::Number) return wrong("a whole number");
            const std::int64_t low = type == VarType::I2 ? std::numeric_limits<std::int16_t>::min()
                                     : type == VarType::I4
                                         ? std::numeric_limits<std::int32_t>::min()
                                         : 0;
            const std::int64_t high = type == VarType::I2 ? std::numeric_limits<std::int16_t>::max()
                                      : type == VarType::I4
                                          ? std::numeric_limits<std::int32_t>::max()
                                          : 255;
            // The bounds are those of the target type, so the casts below cannot change the
            // number: 256 for U1 is refused here instead of wrapping to 0.
            const auto v = IntegerIn(j.text, low, high);
            if (!v) return outOfRange();
            if (type == VarType::I2) return Variant::I2(static_cast<std::int16_t>(*v));
            if (type == VarType::I4) return Variant::I4(static_cast<std::int32_t>(*v));
            return Variant::U1(static_cast<std::uint8_t>(*v));
        }
        case VarType::R4: {
            if (j.kind != Json::Kind::Number) return wrong("a number");
            const auto v = FloatOf<float>(j.text);
            if (!v) return outOfRange();
            return Variant::R4(*v);
        }
        case VarType::R8: {
            if (j.kind != Json::Kind::Number) return wrong("a number");
            const auto v = FloatOf<double>(j.text);
            if (!v) return outOfRange();
            return Variant::R8(*v);
        }
        case VarType::Bool:
            if (j.kind != Json::Kind::Bool) return wrong("true or false");
            return Variant::Bool(j.flag);
        case VarType::Str:
            if (j.kind != Json::Kind::String) return wrong("a string");
            return Variant::Str(j.text);
        default:
            break;
    }
    return wrong("a value");
}

// JSON text of a string; raises 13 for text that is not UTF-8.
void AppendString(std::string& out, const std::string& text) {
    // Tested before anything is appended, because the loop copies bytes from 0x80 upwards
    // unchanged and relies on them being valid UTF-8.
    if (!IsUtf8(text))
        throw Error(err::kTypeMismatch, "a text that is not UTF-8 cannot be sent", kSource);
    out += '"';
    for (char c : text) {
        // A plain char may be signed; without the cast the bytes of a multi-byte character would
        // be negative and taken for control characters.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (u < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        } else {
            out += c;
        }
    }
    out += '"';
}

// to_chars without a precision writes the fewest digits that read back to the same F. The type
// therefore matters: the float nearest to 0.1 gives 0.1, but widened to double first it would give
// a long row of digits.
template <class F>
void AppendFloat(std::string& out, F value) {
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(value))
        throw Error(err::kTypeMismatch, "a number that is not finite cannot be sent", kSource);
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (r.ec != std::errc()) throw Error::of(err::kInternal);
    out.append(buffer, r.ptr);
}

void AppendElement(std::string& out, const Variant& v) {
    switch (v.type()) {
        case VarType::I2:
        case VarType::I4:
        case VarType::U1:
            // The ranges of all three integer types fit in 32 bits, so one conversion serves them.
            out += std::to_string(v.toI4());
            return;
        case VarType::R4:
            AppendFloat(out, v.toR4());
            return;
        case VarType::R8:
            AppendFloat(out, v.toR8());
            return;
        case VarType::Bool:
            out += v.toBool() ? "true" : "false";
            return;
        case VarType::Str:
            AppendString(out, v.toStr());
            return;
        default:
            throw Error(err::kTypeMismatch,
                        std::string("a value of type ") + TypeName(v.type()) + " cannot be sent",
                        kSource);
    }
}

}  // namespace

Variant ValueFromJson(std::string_view payload) {
    const Json root = ParseJsonTree(payload);
    if (root.kind != Json::Kind::Object)
        Malformed(std::string(KindName(root.kind)) + " where an object was expected", root.offset);
    // These point into root's items and stay valid while root is unchanged; null means the member
    // was not given. Collecting first and checking afterwards lets the members come in any order.
    const Json* type = nullptr;
    const Json* value = nullptr;
    const Json* values = nullptr;
    const Json* lower = nullptr;
    for (std::size_t i = 0; i < root.items.size(); ++i) {
        const std::string& name = root.names[i];
        const Json& member = root.items[i];
        const Json** slot = name == "type"     ? &type
                            : name == "value"  ? &value
                            : name == "values" ? &values
                            : name == "lower"  ? &lower
                                               : nullptr;
        if (slot == nullptr) Malformed("unknown member \"" + name + "\"", member.offset);
        // A slot already filled means a repeated name, which is refused rather than letting the
        // last one win.
        if (*slot != nullptr) Malformed("member \"" + name + "\" given twice", member.offset);
        *slot = &member;
    }
    if (type == nullptr) Malformed("member \"type\" is missing", root.offset);
    if (type->kind != Json::Kind::String) Malformed("\"type\" is not a string", type->offset);
    // Handled before the type lookup, whose list has no entry for it.
    if (type->text == "empty") {
        if (value || values || lower)
            Malformed("a value of type empty has only the member \"type\"", root.offset);
        return Variant();
    }
    const auto element = TypeFromName(type->text);
    if (!element) Malformed("unknown type \"" + type->text + "\"", type->offset);
    if (value != nullptr) {
        if (values || lower)
            Malformed("a single value has the members \"type\" and \"value\" only", root.offset);
        return Element(*element, *value);
    }
    if (values == nullptr) Malformed("member \"value\" or \"values\" is missing", root.offset);
    if (lower == nullptr) Malformed("member \"lower\" is missing", root.offset);
    if (lower->kind != Json::Kind::Number) Malformed("\"lower\" is not a number", lower->offset);
    const auto low = IntegerIn(lower->text, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max());
    if (!low) Malformed("\"lower\" is not a 32-bit whole number", lower->offset);
    if (values->kind != Json::Kind::Array) Malformed("\"values\" is not an array", values->offset);
    // Computed in 64 bits so that the sum cannot overflow before the check. Lower 0 with three
    // values gives upper 2; with none it gives -1, the bounds of an empty array. Lower 2147483647
    // with two values gives 2147483648 and is refused.
    const std::int64_t upper = *low + static_cast<std::int64_t>(values->items.size()) - 1;
    if (upper > std::numeric_limits<std::int32_t>::max() ||
        upper < std::numeric_limits<std::int32_t>::min())
        Malformed("the array's bounds are beyond 32 bits", values->offset);
    Variant array =
        Variant::Array(*element, static_cast<std::int32_t>(*low), static_cast<std::int32_t>(upper));
    // Kept in 64 bits because it is raised once more after the last item, which may sit at the
    // highest 32-bit index.
    std::int64_t index = *low;
    for (const Json& item : values->items)
        array.set(static_cast<std::int32_t>(index++), Element(*element, item));
    return array;
}

std::string ValueToJson(const Variant& value) {
    std::string out = "{\"type\":\"";
    if (value.empty()) return out + "empty\"}";
    if (!value.isArray()) {
        const VarType t = value.type();
        if (t == VarType::Date || t == VarType::Var)
            throw Error(err::kTypeMismatch,
                        std::string("a value of type ") + TypeName(t) + " cannot be sent", kSource);
        out += TypeName(t);
        out += "\",\"value\":";
        AppendElement(out, value);
        return out + "}";
    }
    const VarType element = value.elementType();
    // An empty array never reaches AppendElement, so its element type has to be checked here.
    if (!TypeFromName(TypeName(element)))
        throw Error(err::kTypeMismatch,
                    std::string("an array of type ") + TypeName(element) + " cannot be sent",
                    kSource);
    out += TypeName(element);
    out += "\",\"lower\":";
    out += std::to_string(value.lbound());
    out += ",\"values\":[";
    // A 32-bit counter would overflow on the step past an upper bound of 2147483647. When the
    // upper bound is below the lower one the loop does not run and the list stays empty.
    for (std::int64_t i = value.lbound(); i <= value.ubound(); ++i) {
        if (i != value.lbound()) out += ',';
        AppendElement(out, value.at(static_cast<std::int32_t>(i)));
    }
    return out + "]}";
}

}  // namespace ravonel::mqtt
