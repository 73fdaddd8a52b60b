// Date-time values: doubles counting days since 30 December 1899, the time of day in
// the fraction. The calendar arithmetic and the fixed text forms the control writes.
#pragma once

#include <string>

namespace ravonel {

struct CivilTime {
    int year = 1899;
    int month = 12;
    int day = 30;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The calendar date and time of a date-time value, rounded to the nearest second.
CivilTime CivilFromDate(double dateTime);
double DateFromCivil(const CivilTime& t);

// The time of day of a date-time value, with a zero date part.
double TimeOfDay(double dateTime);

// "dd:mm:yyyy" with the given separator between the parts.
std::string FormatDate(double dateTime, char separator);
// "hh:mm:ss", 24-hour clock.
std::string FormatTime(double dateTime);

}  // namespace ravonel
