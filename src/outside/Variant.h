// The tagged value that server items and PLC variables travel in: nothing, a number of
// some width, a boolean, a string, a date-time, or a one-dimensional array of them.
//
// Conversions follow the long-established rules both sides of the bridge rely on:
// to an integer rounds half to even and raises overflow (6) when out of range; text
// that is not a number raises type mismatch (13); Empty is 0; true is -1. Storing into
// an element of a typed array converts to the element type with the same errors; an
// index outside the bounds raises subscript out of range (9).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ravonel {

enum class VarType : std::uint8_t {
    Empty,
    I2,    // 16-bit integer
    I4,    // 32-bit integer
    R4,    // single
    R8,    // double
    U1,    // byte
    Bool,  // boolean
    Str,   // string
    Date,  // date-time: days since 30 December 1899, time of day in the fraction
    Var,   // element type of an array of tagged values (never the type of a scalar)
    Array,
};

// Short name of a type as the scenario language writes it: "empty", "i2", ..., "var".
const char* TypeName(VarType t);

class Variant;

struct ArrayData {
    VarType element = VarType::Var;
    std::int32_t lower = 0;
    std::vector<Variant> items;
};

struct DateValue {
    double days = 0;
};

// A value held out of line and copied with its holder, so that a Variant stays the size of
// a number while a text or an array is in it: a record of 40 elements is 40 such Variants.
// A moved-from box reads as the value's default.
template <class T>
class Boxed {
  public:
    explicit Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
    Boxed(const Boxed& other) : p_(std::make_unique<T>(other.get())) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& other) {
        if (this == &other) return *this;
        if (p_)
            *p_ = other.get();
        else
            p_ = std::make_unique<T>(other.get());
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    ~Boxed() = default;

    const T& get() const {
        static const T kNone{};
        return p_ ? *p_ : kNone;
    }
    T& get() {
        if (!p_) p_ = std::make_unique<T>();
        return *p_;
    }

  private:
    std::unique_ptr<T> p_;
};

class Variant {
  public:
    Variant() = default;

    static Variant I2(std::int16_t v);
    static Variant I4(std::int32_t v);
    static Variant R4(float v);
    static Variant R8(double v);
    static Variant U1(std::uint8_t v);
    static Variant Bool(bool v);
    static Variant Str(std::string v);
    static Variant Date(double days);
    // An array of element type `element` with bounds lower..upper, every element the
    // element type's zero (0, false, empty text; Empty for Var). upper < lower gives
    // an array without elements.
    static Variant Array(VarType element, std::int32_t lower, std::int32_t upper);

    VarType type() const;
    bool empty() const { return type() == VarType::Empty; }
    bool isArray() const { return type() == VarType::Array; }
    bool isNumeric() const;  // I2, I4, R4, R8, U1, Bool, Date

    // Conversions; each raises 6 or 13 as described above.
    std::int16_t toI2() const;
    std::int32_t toI4() const;
    std::uint8_t toU1() const;
    float toR4() const;
    double toR8() const;
    bool toBool() const;
    std::string toStr() const;  // numbers as decimal text with a point; booleans "True"/"False"
    Variant convertTo(VarType t) const;  // t a scalar type or Var (unchanged)

    // Arrays; on a value that is not an array each raises type mismatch (13).
    VarType elementType() const;
    std::int32_t lbound() const;
    std::int32_t ubound() const;
    const Variant& at(std::int32_t index) const;     // 9 outside the bounds
    void set(std::int32_t index, const Variant& v);  // converts to the element type

    // Exact equality of type and value (arrays element by element); for tests and tools.
    friend bool operator==(const Variant& a, const Variant& b);

  private:
    using Storage =
        std::variant<std::monostate, std::int16_t, std::int32_t, float, double, std::uint8_t, bool,
                     Boxed<std::string>, DateValue, Boxed<ArrayData>>;
    explicit Variant(Storage s) : v_(std::move(s)) {}
    const ArrayData& array() const;
    ArrayData& array();
    Storage v_;
};

// Compares two values "as numbers": both converted to double, Empty counting as 0.
// Raises 13 when one of them cannot be converted.
bool EqualAsNumbers(const Variant& a, const Variant& b);

// Parses a text as a number the way the conversions do; raises 13 when it is none.
double ParseNumber(const std::string& text);

}  // namespace ravonel
