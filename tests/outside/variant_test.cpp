/*
 * Checks how a Variant converts to integers, singles, text and booleans, how two values compare,
 * and how arrays bound, store and copy their elements. Most tests are tables of inputs with an
 * expected result or error code, run in a single loop. ErrorOf turns the outcome of a call into a
 * code, so success and failure pass through the same expectation, and the value is looked at only
 * when the code is kOk. Integer rows go through CheckIntegerCases, which takes each one by the
 * direct conversion and by convertTo and demands the same outcome from both. The tests share no
 * changing state, so their order does not matter.
 */
#include "outside/Variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "outside/Error.h"
#include "support/ErrorOf.h"

namespace ravonel {
namespace {

using test::ErrorOf;

// The code expected from ErrorOf when the call raises nothing. The tables also use it to decide
// whether the expected value of a row counts.
constexpr int kOk = 0;

// A row for CheckIntegerCases. Rows that expect an error put 0 in expected, and that 0 is not
// compared with anything.
struct IntCase {
    VarType target;
    Variant input;
    // 64 bits hold the limits of I2, I4 and U1 alike, so one comparison serves all three targets
    // without narrowing.
    std::int64_t expected;  // when error == kOk
    int error;
};

// Builds the label that identifies a failing row. Text "256" bound for U1 gives: u1 from str
// '256'.
std::string Describe(const IntCase& c) {
    std::string input;
    // An array has no text and raises here. The error is caught because a label must not end the
    // test before the row has been checked.
    try {
        input = c.input.toStr();
    } catch (const Error&) {
        input = "?";
    }
    return std::string(TypeName(c.target)) + " from " + TypeName(c.input.type()) + " '" + input +
           "'";
}

// Picks the direct conversion for the target and widens its result. An Error raised by the
// conversion passes through to the ErrorOf call in CheckIntegerCases.
std::int64_t ToInteger(const Variant& v, VarType target) {
    switch (target) {
        case VarType::I2:
            return v.toI2();
        case VarType::I4:
            return v.toI4();
        case VarType::U1:
            return v.toU1();
        default:
            // ADD_FAILURE marks the test as failed but does not leave the function, so a return
            // value is still needed after it.
            ADD_FAILURE() << "not an integer type";
            return 0;
    }
}

// Runs each row by both routes, toI2, toI4 or toU1 first and convertTo second, so that a rule
// changed in only one of them shows up.
void CheckIntegerCases(const std::vector<IntCase>& cases) {
    for (const IntCase& c : cases) {
        SCOPED_TRACE(Describe(c));
        std::int64_t got = 0;
        // The lambda sets got only if the conversion returns. After an error it still holds 0,
        // which is why it is compared for kOk rows alone.
        EXPECT_EQ(ErrorOf([&] { got = ToInteger(c.input, c.target); }), c.error);
        if (c.error == kOk) {
            EXPECT_EQ(got, c.expected);
            // The converted value must carry the target type as well as the number. Reading it
            // back as a double loses nothing, since a double holds every 32-bit integer exactly,
            // -2147483648 included.
            const Variant converted = c.input.convertTo(c.target);
            EXPECT_EQ(converted.type(), c.target);
            EXPECT_EQ(converted.toR8(), static_cast<double>(c.expected));
        } else {
            // A failing row must give the same code here as by the direct route.
            EXPECT_EQ(ErrorOf([&] { c.input.convertTo(c.target); }), c.error);
        }
    }
}

TEST(VariantToInteger, TiesRoundToEven) {
    // NaN and the infinities must end as overflow, not as a type mismatch. NaN needs care in a
    // range check, because every ordered comparison with it is false, so a test for "too small or
    // too large" alone would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    CheckIntegerCases({
        {VarType::I2, Variant::R8(0.5), 0, kOk},
        {VarType::I2, Variant::R8(1.5), 2, kOk},
        {VarType::I2, Variant::R8(2.5), 2, kOk},
        {VarType::I2, Variant::R8(3.5), 4, kOk},
        {VarType::I2, Variant::R8(-0.5), 0, kOk},
        {VarType::I2, Variant::R8(-1.5), -2, kOk},
        {VarType::I2, Variant::R8(-2.5), -2, kOk},
        {VarType::I2, Variant::R8(0.49999999), 0, kOk},
        {VarType::I2, Variant::R8(2.5000001), 3, kOk},
        {VarType::I2, Variant::R8(-2.7), -3, kOk},
        {VarType::I2, Variant::R8(32766.5), 32766, kOk},
        {VarType::I2, Variant::R8(32767.5), 0, err::kOverflow},
        {VarType::I2, Variant::R8(-32768.5), -32768, kOk},
        {VarType::I2, Variant::R8(-32769.5), 0, err::kOverflow},
        {VarType::I2, Variant::R4(2.5f), 2, kOk},
        {VarType::I2, Variant::Date(46027.5), 0, err::kOverflow},
        {VarType::I4, Variant::Date(46027.5), 46028, kOk},
        {VarType::I4, Variant::R8(2147483646.5), 2147483646, kOk},
        {VarType::I4, Variant::R8(2147483647.5), 0, err::kOverflow},
        {VarType::I4, Variant::R8(-2147483648.5), -2147483648LL, kOk},
        {VarType::U1, Variant::R8(254.5), 254, kOk},
        {VarType::U1, Variant::R8(255.5), 0, err::kOverflow},
        {VarType::U1, Variant::R8(-0.5), 0, kOk},
        {VarType::U1, Variant::R8(-0.6), 0, err::kOverflow},
        {VarType::I2, Variant::R8(nan), 0, err::kOverflow},
        {VarType::I4, Variant::R8(inf), 0, err::kOverflow},
        {VarType::U1, Variant::R8(-inf), 0, err::kOverflow},
        {VarType::I4, Variant::R4(std::numeric_limits<float>::quiet_NaN()), 0, err::kOverflow},
    });
}

// The last value that fits and the first that does not, from several source types. Values just
// outside the 32-bit range come as doubles or text, because an I4 cannot hold them. Text obeys the
// same limits: "-2147483648" fits I4 and "2147483648" overflows.
TEST(VariantToInteger, EachLimitAndOneBeyond) {
    CheckIntegerCases({
        {VarType::I2, Variant::I4(-32768), -32768, kOk},
        {VarType::I2, Variant::I4(32767), 32767, kOk},
        {VarType::I2, Variant::I4(-32769), 0, err::kOverflow},
        {VarType::I2, Variant::I4(32768), 0, err::kOverflow},
        {VarType::I2, Variant::R8(-32769), 0, err::kOverflow},
        {VarType::I2, Variant::R8(32768), 0, err::kOverflow},
        {VarType::I2, Variant::I2(-32768), -32768, kOk},
        {VarType::I2, Variant::U1(255), 255, kOk},
        {VarType::I4, Variant::R8(-2147483648.0), -2147483648LL, kOk},
        {VarType::I4, Variant::R8(2147483647.0), 2147483647, kOk},
        {VarType::I4, Variant::R8(-2147483649.0), 0, err::kOverflow},
        {VarType::I4, Variant::R8(2147483648.0), 0, err::kOverflow},
        {VarType::I4, Variant::I4(std::numeric_limits<std::int32_t>::min()),
         std::numeric_limits<std::int32_t>::min(), kOk},
        {VarType::I4, Variant::Str("2147483648"), 0, err::kOverflow},
        {VarType::I4, Variant::Str("-2147483648"), -2147483648LL, kOk},
        {VarType::U1, Variant::I2(0), 0, kOk},
        {VarType::U1, Variant::I2(255), 255, kOk},
        {VarType::U1, Variant::I2(-1), 0, err::kOverflow},
        {VarType::U1, Variant::I2(256), 0, err::kOverflow},
        {VarType::U1, Variant::I4(-1), 0, err::kOverflow},
        {VarType::U1, Variant::R8(256), 0, err::kOverflow},
        {VarType::U1, Variant::Str("256"), 0, err::kOverflow},
    });
}

// An empty value counts as 0 and True as -1, so True fits I2 and I4 but overflows U1, whose range
// starts at 0. Text must be one complete decimal number, with blanks or tabs allowed around it.
// Text that is no number is a type mismatch, while a number that is too large overflows: "4e4" is
// 40000, above 32767. ".5" is 0.5, a tie that goes to 0.
TEST(VariantToInteger, EmptyBooleansAndText) {
    CheckIntegerCases({
        {VarType::I2, Variant(), 0, kOk},
        {VarType::I4, Variant(), 0, kOk},
        {VarType::U1, Variant(), 0, kOk},
        {VarType::I2, Variant::Bool(true), -1, kOk},
        {VarType::I4, Variant::Bool(true), -1, kOk},
        {VarType::U1, Variant::Bool(true), 0, err::kOverflow},
        {VarType::I2, Variant::Bool(false), 0, kOk},
        {VarType::U1, Variant::Bool(false), 0, kOk},
        {VarType::I2, Variant::Str("12"), 12, kOk},
        {VarType::I2, Variant::Str(" 7 "), 7, kOk},
        {VarType::I2, Variant::Str("\t7"), 7, kOk},
        {VarType::I2, Variant::Str("1e3"), 1000, kOk},
        {VarType::I2, Variant::Str("1E+3"), 1000, kOk},
        {VarType::I2, Variant::Str("-2.5"), -2, kOk},
        {VarType::I2, Variant::Str("+3"), 3, kOk},
        {VarType::I2, Variant::Str(".5"), 0, kOk},
        {VarType::I2, Variant::Str("5."), 5, kOk},
        {VarType::I2, Variant::Str("4e4"), 0, err::kOverflow},
        {VarType::I2, Variant::Str("abc"), 0, err::kTypeMismatch},
        {VarType::I2, Variant::Str(""), 0, err::kTypeMismatch},
        {VarType::I2, Variant::Str("   "), 0, err::kTypeMismatch},
        {VarType::I2, Variant::Str("12abc"), 0, err::kTypeMismatch},
        {VarType::I2, Variant::Str("1,5"), 0, err::kTypeMismatch},
        {VarType::I2, Variant::Str("1 2"), 0, err::kTypeMismatch},
        {VarType::I2, Variant::Str("1e"), 0, err::kTypeMismatch},
        {VarType::I2, Variant::Str("0x10"), 0, err::kTypeMismatch},
        {VarType::I2, Variant::Str("--1"), 0, err::kTypeMismatch},
        {VarType::I2, Variant::Str("."), 0, err::kTypeMismatch},
        {VarType::I2, Variant::Str("nan"), 0, err::kTypeMismatch},
        {VarType::I2, Variant::Str("True"), 0, err::kTypeMismatch},
        {VarType::I2, Variant::Array(VarType::I2, 0, 0), 0, err::kTypeMismatch},
    });
}

// Separates the two ways in which ParseNumber fails: text that is no number is a type mismatch, a
// number beyond the range of a double is an overflow. Too small is not an error: 1e-999 gives 0. A
// large exponent alone is no overflow either, since 0.000e999999 is still 0.
TEST(VariantParseNumber, AcceptsPlainNumbersOnly) {
    struct Case {
        const char* text;
        double expected;
        int error;
    };
    const Case cases[] = {
        {"0", 0, kOk},
        {"-0.25", -0.25, kOk},
        {"  +12.5e-1  ", 1.25, kOk},
        {"1e-999", 0, kOk},
        {"0.000e999999", 0, kOk},
        {"1e999", 0, err::kOverflow},
        {"-1e400", 0, err::kOverflow},
        {"1.5e", 0, err::kTypeMismatch},
        {"e5", 0, err::kTypeMismatch},
        {"inf", 0, err::kTypeMismatch},
        {"1.2.3", 0, err::kTypeMismatch},
        {"+", 0, err::kTypeMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // No row expects -1, so a value left over from here cannot pass for a parsed one.
        double got = -1;
        EXPECT_EQ(ErrorOf([&] { got = ParseNumber(c.text); }), c.error);
        if (c.error == kOk) {
            // Allows a difference of up to four units in the last place, so the row does not hang
            // on the last bit of the decimal conversion.
            EXPECT_DOUBLE_EQ(got, c.expected);
        }
    }
    // The length is given so that the string keeps its zero byte. Built from the literal alone it
    // would be just "1", a valid number, and a parser that stops at the zero byte would go
    // unnoticed.
    EXPECT_EQ(ErrorOf([] { ParseNumber(std::string("1\0", 2)); }), err::kTypeMismatch);
}

// The largest single is about 3.4028e38, so 3.4e38 fits and 1e39 does not, whether it comes as a
// number or as text. 1e-50 lies below the smallest single above zero and becomes 0.
TEST(VariantToSingle, OutsideTheSingleRangeOverflows) {
    struct Case {
        Variant input;
        int error;
    };
    const Case cases[] = {
        {Variant::R8(3.4e38), kOk},
        {Variant::R8(-3.4e38), kOk},
        {Variant::R8(1e39), err::kOverflow},
        {Variant::R8(-1e39), err::kOverflow},
        {Variant::Str("1e39"), err::kOverflow},
        {Variant::R8(1e-50), kOk},  // underflows to zero, no error
        {Variant::Str("x"), err::kTypeMismatch},
    };
    for (const Case& c : cases) {
        // The inputs are numbers and text, never arrays, so taking their text for the label cannot
        // raise.
        SCOPED_TRACE(c.input.toStr());
        EXPECT_EQ(ErrorOf([&] { c.input.toR4(); }), c.error);
    }
    // The result must be the single nearest to 0.1, which differs from the double 0.1.
    EXPECT_EQ(Variant::R8(0.1).toR4(), 0.1f);
}

// Numbers are written without an exponent, whole numbers without a point, and negative zero
// without its sign. A single is written with the digits a single needs: 0.1f widened to a double
// is about 0.10000000149, yet its text must be "0.1".
TEST(VariantToText, PlainDecimalWithPoint) {
    struct Case {
        Variant input;
        const char* expected;
    };
    const Case cases[] = {
        {Variant(), ""},
        {Variant::I2(-32768), "-32768"},
        {Variant::I4(2147483647), "2147483647"},
        {Variant::U1(255), "255"},
        {Variant::R8(0.1), "0.1"},
        {Variant::R8(-2.5), "-2.5"},
        {Variant::R8(1.0), "1"},
        {Variant::R8(-0.0), "0"},
        {Variant::R8(1e20), "100000000000000000000"},
        {Variant::R8(1.5e-7), "0.00000015"},
        {Variant::R4(0.1f), "0.1"},
        {Variant::R4(16777216.0f), "16777216"},
        {Variant::Bool(true), "True"},
        {Variant::Bool(false), "False"},
        {Variant::Str(" x "), " x "},
        {Variant::Date(46027.5), "46027.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.input.toStr(), c.expected);
        // Equality of Variants includes the type, so the result must be text and not merely
        // something that prints alike.
        EXPECT_EQ(c.input.convertTo(VarType::Str), Variant::Str(c.expected));
    }
    EXPECT_EQ(ErrorOf([] { Variant::Array(VarType::Str, 0, 1).toStr(); }), err::kTypeMismatch);
}

// Text is tried as the words true and false in any case, with blanks around them allowed, and as a
// number, where anything but zero is true. "0.5" and 0.0001 are true although both would round to
// 0, so the decision must not go through an integer. An empty value is false, but empty text is an
// error.
TEST(VariantToBool, WordsAnyCaseOrNumbers) {
    struct Case {
        Variant input;
        bool expected;
        int error;
    };
    const Case cases[] = {
        {Variant(), false, kOk},
        {Variant::Str("True"), true, kOk},
        {Variant::Str("tRUE"), true, kOk},
        {Variant::Str(" false "), false, kOk},
        {Variant::Str("FALSE"), false, kOk},
        {Variant::Str("0"), false, kOk},
        {Variant::Str("-1"), true, kOk},
        {Variant::Str("0.5"), true, kOk},
        {Variant::Str("yes"), false, err::kTypeMismatch},
        {Variant::Str(""), false, err::kTypeMismatch},
        {Variant::Str("Truex"), false, err::kTypeMismatch},
        {Variant::I2(0), false, kOk},
        {Variant::I2(2), true, kOk},
        {Variant::R8(0.0001), true, kOk},
        {Variant::U1(0), false, kOk},
        {Variant::Array(VarType::Bool, 0, 0), false, err::kTypeMismatch},
    };
    for (const Case& c : cases) {
        // An array would raise in toStr, so the label leaves its text out.
        SCOPED_TRACE(std::string(TypeName(c.input.type())) + " " +
                     (c.input.isArray() ? "" : c.input.toStr()));
        // Starts as the opposite of the expected result, so that a match can come only from the
        // conversion.
        bool got = !c.expected;
        EXPECT_EQ(ErrorOf([&] { got = c.input.toBool(); }), c.error);
        if (c.error == kOk) {
            EXPECT_EQ(got, c.expected);
        }
    }
    // True is -1 as a number, not 1, in line with the integer conversions.
    EXPECT_EQ(Variant::Bool(true).toR8(), -1.0);
}

// Both operands are compared by their numeric value, so "7.0" equals "7", an empty value equals 0
// and True equals -1. 65536 * 3 + 2 is 196610, which does not fit 16 bits, so the comparison needs
// a wider number. Empty text is no number and raises even against an empty value.
TEST(VariantEquality, AsNumbers) {
    struct Case {
        Variant a;
        Variant b;
        bool expected;
        int error;
    };
    const Case cases[] = {
        {Variant(), Variant::I2(0), true, kOk},
        {Variant(), Variant(), true, kOk},
        {Variant(), Variant::I4(1), false, kOk},
        {Variant::Bool(true), Variant::I2(-1), true, kOk},
        {Variant::Str("7"), Variant::I4(7), true, kOk},
        {Variant::Str(" 7 "), Variant::R8(7.0), true, kOk},
        {Variant::Str("7.0"), Variant::Str("7"), true, kOk},
        {Variant::R4(0.5f), Variant::R8(0.5), true, kOk},
        {Variant::I4(65536 * 3 + 2), Variant::R8(196610.0), true, kOk},
        {Variant::Date(46027), Variant::I4(46027), true, kOk},
        {Variant::I2(1), Variant::I2(2), false, kOk},
        {Variant::Str("abc"), Variant::I2(0), false, err::kTypeMismatch},
        {Variant::Str(""), Variant(), false, err::kTypeMismatch},
        {Variant::Array(VarType::I2, 0, 0), Variant::I2(0), false, err::kTypeMismatch},
        {Variant::I2(0), Variant::Array(VarType::Var, 0, 0), false, err::kTypeMismatch},
    };
    // The index serves as the label because some rows hold arrays, which have no text.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        bool got = !c.expected;
        EXPECT_EQ(ErrorOf([&] { got = EqualAsNumbers(c.a, c.b); }), c.error);
        // Swapping the operands must not change the error, whichever of the two is the one that
        // cannot be converted.
        EXPECT_EQ(ErrorOf([&] { EqualAsNumbers(c.b, c.a); }), c.error);
        if (c.error == kOk) {
            EXPECT_EQ(got, c.expected);
        }
    }
}

// The operator == converts nothing: type and value must both match. For arrays the bounds and the
// element type count too, so 0 to 1 and 1 to 2 differ although both hold two zeros.
TEST(VariantEquality, ExactTypeAndValue) {
    EXPECT_EQ(Variant::I2(1), Variant::I2(1));
    EXPECT_FALSE(Variant::I2(1) == Variant::I4(1));
    EXPECT_FALSE(Variant::Str("1") == Variant::I2(1));
    EXPECT_FALSE(Variant() == Variant::Str(""));
    Variant a = Variant::Array(VarType::I2, 0, 1);
    Variant b = Variant::Array(VarType::I2, 0, 1);
    EXPECT_EQ(a, b);
    b.set(1, Variant::I2(5));
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(Variant::Array(VarType::I2, 0, 1) == Variant::Array(VarType::I2, 1, 2));
    EXPECT_FALSE(Variant::Array(VarType::I2, 0, 1) == Variant::Array(VarType::I4, 0, 1));
}

// Arrays of every element type: zero elements, bounds, stores converted to the element type.
TEST(VariantArray, EachElementType) {
    // A store converts to the element type, so 2.5 put into an I2 array is held as I2 2. Elements
    // of type Var start empty and keep what they are given with its own type, even a whole array.
    struct Case {
        VarType element;
        Variant zero;
        Variant stored;    // what goes in
        Variant expected;  // what the element then holds
    };
    const Case cases[] = {
        {VarType::I2, Variant::I2(0), Variant::R8(2.5), Variant::I2(2)},
        {VarType::I4, Variant::I4(0), Variant::Str("70000"), Variant::I4(70000)},
        {VarType::U1, Variant::U1(0), Variant::I4(200), Variant::U1(200)},
        {VarType::R4, Variant::R4(0), Variant::I2(3), Variant::R4(3)},
        {VarType::R8, Variant::R8(0), Variant::Str("0.25"), Variant::R8(0.25)},
        {VarType::Bool, Variant::Bool(false), Variant::Str("TRUE"), Variant::Bool(true)},
        {VarType::Str, Variant::Str(""), Variant::I2(-7), Variant::Str("-7")},
        {VarType::Date, Variant::Date(0), Variant::R8(46027.5), Variant::Date(46027.5)},
        {VarType::Var, Variant(), Variant::Str("x"), Variant::Str("x")},
        {VarType::Var, Variant(), Variant::Array(VarType::I2, 0, 1),
         Variant::Array(VarType::I2, 0, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(TypeName(c.element));
        // The lower bound is negative, so an index has to be taken relative to it and cannot serve
        // as a position directly.
        Variant a = Variant::Array(c.element, -2, 2);
        ASSERT_TRUE(a.isArray());
        EXPECT_FALSE(a.isNumeric());
        EXPECT_EQ(a.elementType(), c.element);
        EXPECT_EQ(a.lbound(), -2);
        EXPECT_EQ(a.ubound(), 2);
        for (int i = -2; i <= 2; ++i) EXPECT_EQ(a.at(i), c.zero);
        a.set(2, c.stored);
        EXPECT_EQ(a.at(2), c.expected);
        // The neighbour of the stored element must still hold its zero value.
        EXPECT_EQ(a.at(1), c.zero);
        EXPECT_EQ(ErrorOf([&] { a.at(3); }), err::kSubscript);
        EXPECT_EQ(ErrorOf([&] { a.at(-3); }), err::kSubscript);
    }
}

// An upper bound below the lower one makes an array without elements instead of raising. Its upper
// bound then reads as the lower bound minus one: 5 to 1 reports 4, so a loop from lbound to ubound
// runs zero times.
TEST(VariantArray, WithoutElements) {
    const Variant a = Variant::Array(VarType::I2, 0, -1);
    EXPECT_EQ(a.lbound(), 0);
    EXPECT_EQ(a.ubound(), -1);
    EXPECT_EQ(ErrorOf([&] { a.at(0); }), err::kSubscript);
    const Variant b = Variant::Array(VarType::Str, 5, 1);
    EXPECT_EQ(b.lbound(), 5);
    EXPECT_EQ(b.ubound(), 4);
    // The distance between these bounds does not fit 32 bits, so a length worked out in that width
    // would overflow.
    const Variant extreme = Variant::Array(VarType::I2, std::numeric_limits<std::int32_t>::max(),
                                           std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(ErrorOf([&] { extreme.at(0); }), err::kSubscript);
}

// A store must convert the value and check the index before it touches the array, so that a
// failure leaves everything as it was.
TEST(VariantArray, FailedStoreLeavesTheElement) {
    struct Case {
        VarType element;
        std::int32_t index;
        Variant stored;
        int error;
    };
    const Case cases[] = {
        {VarType::I2, 1, Variant::R8(40000), err::kOverflow},
        {VarType::I2, 1, Variant::Str("abc"), err::kTypeMismatch},
        {VarType::I2, 1, Variant::R8(32767.5), err::kOverflow},
        {VarType::I4, 1, Variant::R8(std::nan("")), err::kOverflow},
        {VarType::U1, 1, Variant::I2(-1), err::kOverflow},
        {VarType::U1, 1, Variant::Bool(true), err::kOverflow},
        {VarType::U1, 1, Variant::I2(256), err::kOverflow},
        {VarType::R4, 1, Variant::R8(1e39), err::kOverflow},
        {VarType::R8, 1, Variant::Str(""), err::kTypeMismatch},
        {VarType::Bool, 1, Variant::Str("maybe"), err::kTypeMismatch},
        {VarType::Str, 1, Variant::Array(VarType::Str, 0, 0), err::kTypeMismatch},
        {VarType::I2, 1, Variant::Array(VarType::I2, 0, 0), err::kTypeMismatch},
        {VarType::I2, 3, Variant::I2(1), err::kSubscript},
        {VarType::I2, -1, Variant::I2(1), err::kSubscript},
        {VarType::Var, 3, Variant::I2(1), err::kSubscript},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(TypeName(c.element)) + "[" + std::to_string(c.index) + "]");
        Variant a = Variant::Array(c.element, 0, 2);
        // Gives the element something other than its zero value, so that a failed store that
        // cleared it would be noticed.
        a.set(1, Variant::I2(1));
        // This works only because a copy has its own elements; a shared one would change along
        // with the array and hide the damage.
        const Variant before = a;
        EXPECT_EQ(ErrorOf([&] { a.set(c.index, c.stored); }), c.error);
        EXPECT_EQ(a, before);
    }
}

// The array methods answer a type mismatch here, not a subscript error, even for an empty value.
// The set call needs a value that can change, hence the copy, which must come out equal to the
// original.
TEST(VariantArray, NotAnArrayRaisesTypeMismatch) {
    const Variant values[] = {Variant(), Variant::I2(1), Variant::Str("a"), Variant::Date(1)};
    for (const Variant& v : values) {
        SCOPED_TRACE(TypeName(v.type()));
        Variant copy = v;
        EXPECT_EQ(ErrorOf([&] { v.at(0); }), err::kTypeMismatch);
        EXPECT_EQ(ErrorOf([&] { v.lbound(); }), err::kTypeMismatch);
        EXPECT_EQ(ErrorOf([&] { v.ubound(); }), err::kTypeMismatch);
        EXPECT_EQ(ErrorOf([&] { v.elementType(); }), err::kTypeMismatch);
        EXPECT_EQ(ErrorOf([&] { copy.set(0, Variant::I2(1)); }), err::kTypeMismatch);
        EXPECT_EQ(copy, v);
    }
}

TEST(VariantArray, CopiesAreIndependent) {
    Variant inner = Variant::Array(VarType::I4, 0, 1);
    Variant outer = Variant::Array(VarType::Var, 0, 1);
    outer.set(0, inner);
    Variant copy = outer;
    // A nested array is changed by taking it out, changing it and storing it back, so outer must
    // not see any of these steps.
    Variant innerCopy = copy.at(0);
    innerCopy.set(1, Variant::I4(9));
    copy.set(0, innerCopy);
    copy.set(1, Variant::Str("changed"));
    inner.set(0, Variant::I4(5));  // the stored element is a copy, too

    EXPECT_EQ(outer.at(0), Variant::Array(VarType::I4, 0, 1));
    EXPECT_TRUE(outer.at(1).empty());
    EXPECT_EQ(copy.at(0).at(1), Variant::I4(9));
    EXPECT_EQ(copy.at(1), Variant::Str("changed"));

    // The target holds a number before it is given an array, so the assignment changes its kind
    // and must still make a separate copy.
    Variant assigned = Variant::I2(3);
    assigned = outer;
    outer.set(1, Variant::I2(1));
    EXPECT_TRUE(assigned.at(1).empty());
}

// A value assigned over one of the same kind takes its own copy, whatever the two held.
TEST(VariantArray, AssignedOverTheSameKindIsACopy) {
    // The two arrays differ in length and lower bound, so the assignment has to take over the
    // bounds and not only the elements.
    Variant a = Variant::Array(VarType::I2, 0, 2);
    Variant b = Variant::Array(VarType::I2, 1, 1);
    b.set(1, Variant::I2(7));
    a = b;
    b.set(1, Variant::I2(8));
    EXPECT_EQ(a.lbound(), 1);
    EXPECT_EQ(a.ubound(), 1);
    EXPECT_EQ(a.at(1), Variant::I2(7));

    // Assigning a value to itself must keep the array; an assignment that dropped the old contents
    // before copying would lose it.
    const Variant& same = a;
    a = same;
    EXPECT_EQ(a.at(1), Variant::I2(7));

    Variant text = Variant::Str("first");
    Variant other = Variant::Str("second");
    text = other;
    other = Variant::Str("third");
    EXPECT_EQ(text, Variant::Str("second"));

    Variant moved = std::move(a);
    EXPECT_EQ(moved.at(1), Variant::I2(7));
    a = moved;  // a moved-from value takes a new one
    EXPECT_EQ(a, moved);
    // The text must travel with the move, and the emptied value is given a new one before it is
    // read again.
    Variant movedText = std::move(text);
    text = Variant::Str("again");
    EXPECT_EQ(movedText, Variant::Str("second"));
    EXPECT_EQ(text, Variant::Str("again"));
}

// Converting to Var changes neither type nor value. Date and Bool count as numeric, while text and
// the empty value do not, although "1" and an empty value can both be converted to a number.
TEST(VariantConvert, TypesAndNames) {
    EXPECT_EQ(Variant::Str("12").convertTo(VarType::Var), Variant::Str("12"));
    EXPECT_EQ(Variant::Str("46027.25").convertTo(VarType::Date), Variant::Date(46027.25));
    EXPECT_EQ(Variant::Date(46027.25).convertTo(VarType::R8), Variant::R8(46027.25));
    EXPECT_EQ(Variant::I2(-1).convertTo(VarType::Bool), Variant::Bool(true));
    EXPECT_TRUE(Variant::Date(1).isNumeric());
    EXPECT_TRUE(Variant::Bool(false).isNumeric());
    EXPECT_FALSE(Variant::Str("1").isNumeric());
    EXPECT_FALSE(Variant().isNumeric());
    EXPECT_STREQ(TypeName(VarType::Empty), "empty");
    EXPECT_STREQ(TypeName(VarType::U1), "u1");
    EXPECT_STREQ(TypeName(VarType::Bool), "bool");
    EXPECT_STREQ(TypeName(VarType::Str), "str");
    EXPECT_STREQ(TypeName(VarType::Var), "var");
}

}  // namespace
}  // namespace ravonel
