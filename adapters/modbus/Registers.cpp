/*
 * Converts between Variants and runs of 16-bit registers. Decode and Encode tell single values
 * from arrays and step through the registers by the tag's width, while DecodeOne and EncodeOne
 * handle one element by its type and leave the word order of 32-bit values to Join and Split.
 * Encode converts to the tag's type before it calls EncodeOne, which relies on that.
 */
#include "Registers.h"

#include <cstring>
#include <string>

#include "outside/Error.h"

namespace ravonel::modbus {

namespace {

constexpr const char* kSource = "ModbusPlc";

// Registers 0x1234, 0x5678 give 0x12345678 high-first and 0x56781234 low-first. Both are widened
// to unsigned 32 bits first, as a shift of the 16-bit value would work on a signed int.
std::uint32_t Join(const std::uint16_t* r, WordOrder order) {
    const std::uint32_t first = r[0];
    const std::uint32_t second = r[1];
    return order == WordOrder::HighFirst ? (first << 16) | second : (second << 16) | first;
}

// The inverse of Join: the same order on both sides gives back the same value.
void Split(std::uint32_t v, std::uint16_t* r, WordOrder order) {
    const auto high = static_cast<std::uint16_t>(v >> 16);
    const auto low = static_cast<std::uint16_t>(v & 0xFFFFu);
    r[0] = order == WordOrder::HighFirst ? high : low;
    r[1] = order == WordOrder::HighFirst ? low : high;
}

std::string Element(const Tag& tag, int index) {
    return tag.isArray() ? tag.name + ": element " + std::to_string(index) : tag.name;
}

Variant DecodeOne(const Tag& tag, int index, const std::uint16_t* r, WordOrder order) {
    switch (tag.type) {
        case VarType::I2:
            return Variant::I2(static_cast<std::int16_t>(r[0]));
        case VarType::U1:
            // Tested before the cast, which would keep the low 8 bits and turn 256 into 0.
            if (r[0] > 255)
                throw Error(err::kOverflow,
                            Element(tag, index) + ": the register holds " + std::to_string(r[0]) +
                                ", more than a byte can hold",
                            kSource);
            return Variant::U1(static_cast<std::uint8_t>(r[0]));
        case VarType::I4:
            return Variant::I4(static_cast<std::int32_t>(Join(r, order)));
        case VarType::R4: {
            // The bits are copied, not converted as a number: 0x3F800000 is 1.0f, where a cast
            // would give 1065353216.
            const std::uint32_t bits = Join(r, order);
            float f;
            std::memcpy(&f, &bits, sizeof f);
            return Variant::R4(f);
        }
        default:
            throw Error(err::kInternal, tag.name + ": the tag has no register type", kSource);
    }
}

// `v` is already of the tag's element type.
void EncodeOne(const Tag& tag, const Variant& v, std::uint16_t* r, WordOrder order) {
    switch (tag.type) {
        case VarType::I2:
            // -1 goes out as 0xFFFF, which DecodeOne reads back as -1.
            r[0] = static_cast<std::uint16_t>(v.toI2());
            return;
        case VarType::U1:
            r[0] = v.toU1();
            return;
        case VarType::I4:
            Split(static_cast<std::uint32_t>(v.toI4()), r, order);
            return;
        case VarType::R4: {
            const float f = v.toR4();
            std::uint32_t bits;
            std::memcpy(&bits, &f, sizeof bits);
            Split(bits, r, order);
            return;
        }
        default:
            throw Error(err::kInternal, tag.name + ": the tag has no register type", kSource);
    }
}

std::string Shape(const Tag& tag) {
    if (!tag.isArray()) return std::string("a single ") + TypeName(tag.type);
    return "an array of " + std::to_string(tag.count) + " " + TypeName(tag.type);
}

}  // namespace

Variant Decode(const Tag& tag, const std::uint16_t* registers, WordOrder order) {
    const int width = tag.registersPerElement();
    if (!tag.isArray()) return DecodeOne(tag, 0, registers, order);
    Variant array = Variant::Array(tag.type, 0, tag.count - 1);
    // Element i starts i * width registers in: element 3 of an i4 array begins at offset 6.
    for (int i = 0; i < tag.count; ++i)
        array.set(i, DecodeOne(tag, i, registers + static_cast<std::ptrdiff_t>(i) * width, order));
    return array;
}

std::vector<std::uint16_t> Encode(const Tag& tag, const Variant& value, WordOrder order) {
    const int width = tag.registersPerElement();
    std::vector<std::uint16_t> registers(static_cast<std::size_t>(tag.registers()));
    auto wrongShape = [&](const std::string& found) {
        return Error(
            err::kTypeMismatch,
            tag.name + ": wrong shape: the variable is " + Shape(tag) + ", the value " + found,
            kSource);
    };
    if (!tag.isArray()) {
        if (value.isArray()) throw wrongShape("is an array");
        Variant converted;
        try {
            converted = value.convertTo(tag.type);
        } catch (const Error& e) {
            // The error number is kept, so a caller can still tell overflow from type mismatch;
            // the text gains the variable's name.
            throw Error(e.number(), tag.name + ": " + e.description(), kSource);
        }
        EncodeOne(tag, converted, registers.data(), order);
        return registers;
    }
    if (!value.isArray()) throw wrongShape(value.empty() ? "is empty" : "is a single value");
    // Counted in 64 bits, since the difference of two distant bounds may not fit in 32. Bounds 1
    // to 40 give 40 elements.
    const std::int64_t elements = static_cast<std::int64_t>(value.ubound()) - value.lbound() + 1;
    if (elements != tag.count)
        throw wrongShape("has " + std::to_string(elements) + " element" +
                         (elements == 1 ? "" : "s"));
    // Storing into an array of the tag's type converts with the usual errors.
    Variant typed = Variant::Array(tag.type, 0, tag.count - 1);
    // The value may have a lower bound other than 0, so its index is shifted while the tag's own
    // runs from 0. A failing element throws before the return, so the caller gets all registers or
    // none.
    for (int i = 0; i < tag.count; ++i) {
        try {
            typed.set(i, value.at(value.lbound() + i));
        } catch (const Error& e) {
            throw Error(e.number(), Element(tag, i) + ": " + e.description(), kSource);
        }
        EncodeOne(tag, typed.at(i), registers.data() + static_cast<std::ptrdiff_t>(i) * width,
                  order);
    }
    return registers;
}

}  // namespace ravonel::modbus
