/*
 * Pins the exact edges of the checked integer helpers and of the date conversions. Values on both
 * sides of the I2 and I4 limits must either come back unchanged or raise an overflow. A date is a
 * double whose whole part counts days and whose fraction is the time of day; the date tests run
 * such values through the text functions and the civil fields.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "outside/Checked.h"
#include "outside/DateTime.h"
#include "outside/Error.h"
#include "support/ErrorOf.h"

namespace ravonel {
namespace {

using test::ErrorOf;

TEST(Checked, LimitsAndOneBeyond) {
    struct Case {
        std::int64_t value;
        int errorI2;
        int errorI4;
    };
    const Case cases[] = {
        {32767, 0, 0},
        {-32768, 0, 0},
        {32768, err::kOverflow, 0},
        {-32769, err::kOverflow, 0},
        {2147483647, err::kOverflow, 0},
        {-2147483648LL, err::kOverflow, 0},
        {2147483648LL, err::kOverflow, err::kOverflow},
        {-2147483649LL, err::kOverflow, err::kOverflow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // ErrorOf answers 0 when nothing was raised. The inner check runs only if the call
        // returns, so for 32768 as I2 just the error number is compared.
        EXPECT_EQ(ErrorOf([&] { EXPECT_EQ(CheckedI2(c.value), c.value); }), c.errorI2);
        EXPECT_EQ(ErrorOf([&] { EXPECT_EQ(CheckedI4(c.value), c.value); }), c.errorI4);
    }
    EXPECT_EQ(AddI2(32766, 1), 32767);
    EXPECT_EQ(ErrorOf([] { AddI2(32767, 1); }), err::kOverflow);
    EXPECT_EQ(ErrorOf([] { AddI2(-32768, -1); }), err::kOverflow);
    EXPECT_EQ(MulI4(65536, 32767), 2147418112);
    // 65536 * 32768 is 2147483648, one above the largest I4; the product before it stays 65535
    // below that limit.
    EXPECT_EQ(ErrorOf([] { MulI4(65536, 32768); }), err::kOverflow);
    EXPECT_EQ(Flag(true), kTrue);
    EXPECT_EQ(kTrue, -1);
    EXPECT_EQ(Flag(false), kFalse);
}

double At(double day, int hour, int minute, int second) {
    return day + (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
}

TEST(DateTime, CalendarAndTexts) {
    struct Case {
        double value;
        const char* date;  // with '.'
        const char* time;
    };
    // Day 0 is 30.12.1899, and 1900 has no 29 February, so day 60 is 28.02. and day 61 is 01.03.
    // Below zero the fraction's size is still the time: -1.25 is day -1 at 06:00.
    const Case cases[] = {
        {46027.0, "05.01.2026", "00:00:00"},
        {At(46027, 8, 0, 0), "05.01.2026", "08:00:00"},
        {At(46027, 14, 5, 9), "05.01.2026", "14:05:09"},
        {At(46027, 23, 59, 59), "05.01.2026", "23:59:59"},
        {0.0, "30.12.1899", "00:00:00"},
        {1.0, "31.12.1899", "00:00:00"},
        {60.0, "28.02.1900", "00:00:00"},
        {61.0, "01.03.1900", "00:00:00"},
        {-1.25, "29.12.1899", "06:00:00"},
        {45351.0, "29.02.2024", "00:00:00"},
        // Rounded to the nearest second, carrying into the next day.
        {46027.0 + 86399.6 / 86400.0, "06.01.2026", "00:00:00"},
        {46027.0 + 0.4 / 86400.0, "05.01.2026", "00:00:00"},
        {46027.0 + 0.6 / 86400.0, "05.01.2026", "00:00:01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(FormatDate(c.value, '.'), c.date);
        EXPECT_EQ(FormatTime(c.value), c.time);
    }
    EXPECT_EQ(FormatDate(46027.0, ':'), "05:01:2026");
}

TEST(DateTime, CivilRoundTripAndTimeOfDay) {
    const CivilTime t = CivilFromDate(At(46027, 8, 30, 15));
    EXPECT_EQ(t.year, 2026);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 5);
    EXPECT_EQ(t.hour, 8);
    EXPECT_EQ(t.minute, 30);
    EXPECT_EQ(t.second, 15);
    EXPECT_DOUBLE_EQ(DateFromCivil(t), At(46027, 8, 30, 15));
    EXPECT_DOUBLE_EQ(DateFromCivil(CivilTime{2026, 1, 5, 0, 0, 0}), 46027.0);

    const double tod = TimeOfDay(At(46027, 18, 0, 0));
    EXPECT_DOUBLE_EQ(tod, 0.75);
    EXPECT_EQ(FormatDate(tod, '.'), "30.12.1899");
    EXPECT_EQ(FormatTime(tod), "18:00:00");
    // 86399.6 seconds round to 86400, a whole day, which has to wrap to 0.0 and not come out as
    // 1.0.
    EXPECT_DOUBLE_EQ(TimeOfDay(46027.0 + 86399.6 / 86400.0), 0.0);
}

}  // namespace
}  // namespace ravonel
