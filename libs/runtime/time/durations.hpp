#pragma once
// Text forms of durations in ticks of 10 ns. They are meant for non-negative
// values; a negative one prints its fields' magnitudes.

#include <cstdint>
#include <string>

#include "runtime/time/timestamp.hpp"

namespace runtime {

namespace time {

// Appends hh:mm:ss.mmm (the time of day of the value).
void append_clock(const int64_t& ticks, std::string& out);

// Set `out` to hh:mm:ss.mmm, preceded by the day count and '-' when the value
// holds a whole day.
void duration_text(const int64_t& ticks, std::string& out);
// As duration_text with days; else the shortest of hh:mm:ss.mmm, mm:ss.mmm
// and ss.mmm that keeps every non-zero field.
void short_duration_text(const int64_t& ticks, std::string& out);

// The same on the local value.
void duration_text(const localtime_t& time, std::string& out);
void short_duration_text(const localtime_t& time, std::string& out);

}  // namespace time

// "never" for time::never; else [d-][hh:][mm:]ss[.mmm]: days only when not 0,
// hours and minutes from the first non-zero one, milliseconds unless 0 after
// a day, hour or minute part (0 gives 00.000, two hours 02:00:00).
std::string interval_text(const int64_t& ticks);
// interval_text of now minus `since`.
std::string elapsed_text(const timestamp_t& since);

// Appending forms: the interval text of a value, the date-time text with
// milliseconds of a timestamp.
void append_interval(std::string& out, const int64_t& ticks);
void append_time(std::string& out, const timestamp_t& time);

// Appends [dd-]hh:mm:ss: the day count (at least two digits) and '-' only with
// a whole day (the uptime of the system report).
void uptime_text(const int64_t& ticks, std::string& out);

}  // namespace runtime
