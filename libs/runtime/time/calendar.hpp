#pragma once
// Calendar arithmetic on tick counts since 0001-01-01 00:00:00 UTC on the
// proleptic Gregorian calendar (day numbers after Fliegel and Van Flandern).
// Years count without a year 0: -1 is the year before 1. The tick count 0
// means "no time": its date and time fields are all 0.

#include <cstdint>

namespace runtime::time {

// Index 0 to 11: "Jan" ... "Dec"; index 0 to 6: "Mon" ... "Sun".
extern const char* const month_names[12];
extern const char* const week_day_names[7];

// The Julian day number of 0001-01-01.
inline constexpr int64_t julian_day_of_epoch = 1721426;

// Days since 0001-01-01 of a date; fields run through the formula unchecked.
// A negative year is moved up by one first (-1 is astronomical year 0).
int64_t day_number(int day, int month, int year);

// The ticks of a date and time (no milliseconds). Year 0 stands for the
// current year in UTC.
void from_fields(int64_t& out, int seconds, int minutes, int hours, int day, int month, int year);

int64_t julian_day(const int64_t& ticks);
// 0 = Monday.
int week_day(const int64_t& ticks);

// fields: year, month, day of the date `days` after 0001-01-01 (the inverse of
// day_number, for every day count, beyond the tick range included).
void split_day_number(int64_t days, int fields[3]);

// Tick counts reach from 0001-01-01 to 2923-04 (2^63 ticks of 10 ns).

// fields: year, month, day; all 0 for ticks 0.
void split_date(const int64_t& ticks, int fields[3]);
// The same into any of three outputs, each skipped when null.
void split_date(const int64_t& ticks, int* day, int* month, int* year);
// fields: hours, minutes, seconds, milliseconds.
void time_of_day(const int64_t& ticks, int fields[4]);

// pair: year, month; adds `months` with the carry into the year.
void add_months(int pair[2], int months);

}  // namespace runtime::time
