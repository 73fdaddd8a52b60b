/*
 * Converts between date-time doubles and civil dates with integer calendar arithmetic. A double
 * first becomes whole seconds since 30 December 1899, which split into a day number and a second
 * of the day; the day number, shifted to count from a 1 March, yields year, month and day. The
 * time of day and both text forms take the same path, so they agree on the rounding.
 */
#include "outside/DateTime.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace ravonel {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Days from 0000-03-01 (proleptic Gregorian) to 1899-12-30.
constexpr std::int64_t kEpochShift = 693899;

// Days since 0000-03-01 of a civil date (Howard Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
    y -= m <= 2;
    // Integer division truncates towards zero, so the shift by 399 makes it round down: year -1
    // falls in era -1 with yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // With March as month 0 the leap day comes last in the year: 1 March gives 0, 1 January gives
    // 306.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe;
}

// Undoes DaysFromCivil: 693899 gives era 4, yoe 299 and doy 304, hence 30 December 1899.
void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// Seconds since 1899-12-30 00:00:00. Negative date-time values count their date part
// backwards and their time part forwards, as such values always have.
std::int64_t SecondsOf(double dateTime) {
    if (!std::isfinite(dateTime)) return 0;
    const double days = std::trunc(dateTime);
    const double fraction = std::fabs(dateTime - days);
    // Rounding can reach 86400, which carries into the next day: 0.999999 becomes 31 December
    // 1899, 00:00:00.
    std::int64_t seconds = static_cast<std::int64_t>(std::llround(fraction * kSecondsPerDay));
    return static_cast<std::int64_t>(days) * kSecondsPerDay + seconds;
}

}  // namespace

CivilTime CivilFromDate(double dateTime) {
    const std::int64_t total = SecondsOf(dateTime);
    std::int64_t days = total / kSecondsPerDay;
    std::int64_t secs = total % kSecondsPerDay;
    // The value -1.25 arrives as -64800 seconds and splits into day 0 and -64800; the borrow makes
    // it day -1 at 06:00:00.
    if (secs < 0) {
        secs += kSecondsPerDay;
        days -= 1;
    }
    CivilTime t;
    CivilFromDays(days + kEpochShift, t.year, t.month, t.day);
    t.hour = static_cast<int>(secs / 3600);
    t.minute = static_cast<int>(secs / 60 % 60);
    t.second = static_cast<int>(secs % 60);
    return t;
}

double DateFromCivil(const CivilTime& t) {
    const double days = static_cast<double>(DaysFromCivil(t.year, t.month, t.day) - kEpochShift);
    const double time = (t.hour * 3600.0 + t.minute * 60.0 + t.second) / kSecondsPerDay;
    return days + time;
}

double TimeOfDay(double dateTime) {
    const CivilTime t = CivilFromDate(dateTime);
    return (t.hour * 3600.0 + t.minute * 60.0 + t.second) / kSecondsPerDay;
}

std::string FormatDate(double dateTime, char separator) {
    const CivilTime t = CivilFromDate(dateTime);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02d%c%02d%c%04d", t.day, separator, t.month,
                  separator, t.year);
    return buffer;
}

std::string FormatTime(double dateTime) {
    const CivilTime t = CivilFromDate(dateTime);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    return buffer;
}

}  // namespace ravonel
