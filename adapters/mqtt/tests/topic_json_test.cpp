/*
 * Checks how item paths become MQTT topics (TopicOf) and how a Variant travels as a JSON payload
 * (ValueToJson and ValueFromJson). Topics and written JSON are compared byte for byte, while the
 * reader is also given other spellings of the same value. Refusals are caught as Error and checked
 * by number and description: kTopic for a path, kMalformed for a payload, and kTypeMismatch, from
 * err and not from error, for a value that cannot be written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "JsonValue.h"
#include "MqttError.h"
#include "Topic.h"
#include "outside/Error.h"

namespace ravonel::mqtt {
namespace {

// Indexes run from lower, not from 0: lower 0 and three items give bounds 0 to 2. The size is cast
// to a signed type before 1 is taken off, so an empty list gives an upper bound of lower - 1, the
// form of an empty array.
Variant I2Array(std::int32_t lower, std::vector<std::int16_t> items) {
    Variant v =
        Variant::Array(VarType::I2, lower, lower + static_cast<std::int32_t>(items.size()) - 1);
    for (std::size_t i = 0; i < items.size(); ++i)
        v.set(lower + static_cast<std::int32_t>(i), Variant::I2(items[i]));
    return v;
}

TEST(TopicOf, MapsPathsAndRefusesWildcardsAndEmptyLevels) {
    struct Case {
        std::string prefix, path, topic;  // topic empty: refused
        std::string fault;
    };
    // A backslash becomes the level separator, so a leading, trailing or doubled one leaves an
    // empty level, as does a doubled slash already in the path. Blanks, dollar signs and UTF-8
    // text pass unchanged. The zero byte row states its length, 3, because a string built from the
    // bare literal would stop at the zero and be just "a".
    const Case cases[] = {
        {"P", "M1_Ravonel_2\\Data_ToPlc", "P/M1_Ravonel_2/Data_ToPlc", ""},
        {"plant/line1", "M1_Ravonel_2\\Data_FromPlc", "plant/line1/M1_Ravonel_2/Data_FromPlc", ""},
        {"P", "Status", "P/Status", ""},
        {"P", "M\xc3\xbcnchen\\x", "P/M\xc3\xbcnchen/x", ""},
        {"P", "a b\\c$d", "P/a b/c$d", ""},
        {"P", "M1\\#", "", "\"#\" is a wildcard"},
        {"P", "#", "", "\"#\" is a wildcard"},
        {"P", "M1\\+\\Data", "", "\"+\" is a wildcard"},
        {"P", "a+b", "", "\"+\" is a wildcard"},
        {"P", "", "", "empty level"},
        {"P", "\\a", "", "empty level"},
        {"P", "a\\", "", "empty level"},
        {"P", "a\\\\b", "", "empty level"},
        {"P", "a//b", "", "empty level"},
        {"P", std::string("a\0b", 3), "", "zero byte"},
        {"P", "a\xff", "", "not UTF-8"},
        {"P", std::string(70000, 'x'), "", "longer than 65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40));
        if (!c.topic.empty()) {
            EXPECT_EQ(TopicOf(c.prefix, c.path), c.topic);
            continue;
        }
        try {
            TopicOf(c.prefix, c.path);
            ADD_FAILURE() << "not refused";
        } catch (const Error& e) {
            EXPECT_EQ(e.number(), error::kTopic);
            EXPECT_EQ(e.source(), kSource);
            EXPECT_NE(e.description().find(c.fault), std::string::npos) << e.description();
            // Only the shorter paths are required to be quoted whole in the message.
            if (c.path.size() < 100) {
                EXPECT_NE(e.description().find("\"" + c.path + "\""), std::string::npos);
            }
        }
    }
}

TEST(ValueJson, WritesAndReadsBackEveryType) {
    struct Case {
        Variant value;
        std::string json;
    };
    Variant strings = Variant::Array(VarType::Str, 1, 2);
    strings.set(1, Variant::Str("a\"b\\c\n\x01"));
    strings.set(2, Variant::Str("\xc3\xa4"));
    Variant bools = Variant::Array(VarType::Bool, 0, 1);
    // Element 1 is never set; the expected [true,false] relies on a new Bool array holding false.
    bools.set(0, Variant::Bool(true));
    Variant reals = Variant::Array(VarType::R8, -2, -1);
    reals.set(-2, Variant::R8(0.1));
    reals.set(-1, Variant::R8(-1e300));
    const Case cases[] = {
        {Variant(), R"({"type":"empty"})"},
        {Variant::I2(-32768), R"({"type":"i2","value":-32768})"},
        {Variant::I4(2147483647), R"({"type":"i4","value":2147483647})"},
        {Variant::U1(255), R"({"type":"u1","value":255})"},
        {Variant::R4(0.1f), R"({"type":"r4","value":0.1})"},
        {Variant::R8(1.0 / 3), R"({"type":"r8","value":0.3333333333333333})"},
        {Variant::Bool(false), R"({"type":"bool","value":false})"},
        {Variant::Str(""), R"({"type":"str","value":""})"},
        {I2Array(0, {7, 0, -1}), R"({"type":"i2","lower":0,"values":[7,0,-1]})"},
        {Variant::Array(VarType::I4, 0, -1), R"({"type":"i4","lower":0,"values":[]})"},
        {strings, R"({"type":"str","lower":1,"values":["a\"b\\c\u000a\u0001","ä"]})"},
        {bools, R"({"type":"bool","lower":0,"values":[true,false]})"},
        {reals, R"({"type":"r8","lower":-2,"values":[0.1,-1e+300]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(ValueToJson(c.value), c.json);
        EXPECT_EQ(ValueFromJson(c.json), c.value);
    }
}

TEST(ValueJson, ReadsOtherSpellingsOfTheSameValue) {
    struct Case {
        std::string json;
        Variant value;
    };
    const Case cases[] = {
        {" {\"value\" : 5 ,\n \"type\":\"i4\"}\r\n", Variant::I4(5)},
        {R"({"type":"str","value":"\u00e4\ud83d\ude00\/"})",
         Variant::Str("\xc3\xa4\xf0\x9f\x98\x80/")},
        {R"({"type":"r8","value":-0.5E1})", Variant::R8(-5)},
        {R"({"type":"r4","value":3})", Variant::R4(3)},
        {R"({"values":[1,2],"lower":10,"type":"u1"})",
         [] {
             Variant v = Variant::Array(VarType::U1, 10, 11);
             v.set(10, Variant::U1(1));
             v.set(11, Variant::U1(2));
             return v;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(ValueFromJson(c.json), c.value);
    }
}

TEST(ValueJson, RefusesMalformedPayloads) {
    struct Case {
        std::string json;
        std::string fault;
    };
    // Near neighbours here pin which rule answers. 1e2 equals 100, yet an exponent is not taken
    // for an i2. Lower bound 2147483647 with two values would need index 2147483648. [1,[]] is
    // refused for the type of its second element, [[[1]]] for its depth. 1e400 is blamed on type
    // r8, but 1e5000 on no type in particular. A leading byte order mark is not skipped.
    const Case cases[] = {
        {"", "missing"},
        {"{bad", "member name"},
        {"7", "where an object was expected"},
        {R"({"type":"i2","value":7} x)", "text after the value"},
        {R"({"type":"i2","value":7,})", "member name"},
        {R"({"type":"i2"})", "\"value\" or \"values\" is missing"},
        {R"({"value":7})", "\"type\" is missing"},
        {R"({"type":"date","value":7})", "unknown type"},
        {R"({"type":"var","lower":0,"values":[]})", "unknown type"},
        {R"({"type":"I2","value":7})", "unknown type"},
        {R"({"type":"i2","value":7,"value":8})", "given twice"},
        {R"({"type":"i2","value":7,"extra":1})", "unknown member"},
        {R"({"type":"i2","value":7,"lower":0})", "single value"},
        {R"({"type":"empty","value":7})", "only the member"},
        {R"({"type":"i2","values":[1]})", "\"lower\" is missing"},
        {R"({"type":"i2","lower":0.5,"values":[1]})", "32-bit whole number"},
        {R"({"type":"i2","lower":2147483647,"values":[1,2]})", "beyond 32 bits"},
        {R"({"type":"i2","lower":0,"values":7})", "not an array"},
        {R"({"type":"i2","value":32768})", "not a value of type i2"},
        {R"({"type":"i2","value":7.5})", "not a value of type i2"},
        {R"({"type":"i2","value":1e2})", "not a value of type i2"},
        {R"({"type":"i4","value":2147483648})", "not a value of type i4"},
        {R"({"type":"i4","value":99999999999999999999})", "not a value of type i4"},
        {R"({"type":"u1","value":-1})", "not a value of type u1"},
        {R"({"type":"r4","value":1e39})", "not a value of type r4"},
        {R"({"type":"r8","value":1e400})", "not a value of type r8"},
        {R"({"type":"i2","value":"7"})", "a string where a whole number"},
        {R"({"type":"bool","value":1})", "true or false"},
        {R"({"type":"str","value":null})", "null where a string"},
        {R"({"type":"i2","lower":0,"values":[1,[]]})", "an array where a whole number"},
        {R"({"type":"i2","value":07})", "expected"},
        {R"({"type":"i2","value":-})", "without digits"},
        {R"({"type":"r8","value":1.})", "after its point"},
        {R"({"type":"r8","value":NaN})", "unexpected character"},
        {R"({"type":"str","value":"a)", "closing quote"},
        {"{\"type\":\"str\",\"value\":\"a\tb\"}", "control character"},
        {R"({"type":"str","value":"\ud800"})", "lone surrogate"},
        {R"({"type":"str","value":"\x"})", "unknown escape"},
        {"{\"type\":\"str\",\"value\":\"\xff\"}", "not UTF-8"},
        {R"({"type":"i2","lower":0,"values":[[[1]]]})", "nested too deeply"},
        {std::string(100000, '['), "nested too deeply"},
        {"\xEF\xBB\xBF{\"type\":\"empty\"}", "unexpected character"},
        {R"({"type":"r8","value":1e5000})", "not a value of any type"},
        {R"({"type":"i2","lower":0,"values":[1,2,3)", "expected ']'"},
        {R"({"type":"i2","value":7 "lower":0})", "expected '}'"},
        {R"({"type" "i2"})", "expected ':'"},
    };
    for (const auto& c : cases) {
        // Cut short so that the 100000 brackets do not fill the trace.
        SCOPED_TRACE(c.json.substr(0, 60));
        try {
            ValueFromJson(c.json);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.number(), error::kMalformed);
            EXPECT_NE(e.description().find(c.fault), std::string::npos) << e.description();
            EXPECT_NE(e.description().find(" at byte "), std::string::npos);
        }
    }
}

// A refusal names the byte where the fault lies: the value that breaks a rule, the
// token out of place, the start of an unended string, a bad character in a string.
TEST(ValueJson, NamesTheByteOfTheFault) {
    struct Case {
        std::string json;
        std::string description;
    };
    // Offsets count bytes from 0, white space and line ends included. In the first row "extra"
    // takes bytes 23 to 29 and the colon 30, so byte 31 is the member's value, not its name. In
    // the third row the two blanks at 38 and 39 put 70000 at byte 40.
    const Case cases[] = {
        {R"({"type":"i2","value":7,"extra":1})", "unknown member \"extra\" at byte 31"},
        {R"({"type":"i2","value":32768})", "the number 32768 is not a value of type i2 at byte 21"},
        {R"({"type":"i2","lower":0,"values":[1, 2,  70000]})",
         "the number 70000 is not a value of type i2 at byte 40"},
        {R"( {"type":"i2","value":7} x)", "text after the value at byte 25"},
        {R"({"type":"i2",,})", "expected a member name at byte 13"},
        {R"({"type":"i2", "value":[]})", "an array where a whole number was expected at byte 22"},
        {R"({"type":"str","value":"ab)", "a string without its closing quote at byte 22"},
        {"{\"type\":\"str\",\n \"value\":\"a\tb\"}", "a control character in a string at byte 26"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            ValueFromJson(c.json);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.number(), error::kMalformed);
            // Compared whole, so a change of wording or position shows up here, where the test
            // above accepts a part of the text.
            EXPECT_EQ(e.description(), "malformed value: " + c.description);
        }
    }
}

TEST(ValueJson, RefusesValuesTheFormatCannotCarry) {
    // No element is set in the Var and Date arrays: the element type alone has to bring the
    // refusal.
    Variant vars = Variant::Array(VarType::Var, 0, 0);
    Variant dates = Variant::Array(VarType::Date, 0, 0);
    Variant badText = Variant::Array(VarType::Str, 0, 0);
    badText.set(0, Variant::Str("\xfe"));
    // JSON has no number for infinity or NaN. \xc3 alone is the start of an unfinished two-byte
    // character, and \xfe never occurs in UTF-8; badText holds array elements to the same rule as
    // single values.
    const Variant cases[] = {
        Variant::Date(46000.5),
        Variant::R8(std::numeric_limits<double>::infinity()),
        Variant::R4(std::nanf("")),
        Variant::Str("\xc3"),
        vars,
        dates,
        badText,
    };
    for (const auto& value : cases) {
        SCOPED_TRACE(TypeName(value.type()));
        try {
            ValueToJson(value);
            ADD_FAILURE() << "written";
        } catch (const Error& e) {
            EXPECT_EQ(e.number(), err::kTypeMismatch);
            EXPECT_EQ(e.source(), kSource);
        }
    }
}

}  // namespace
}  // namespace ravonel::mqtt
