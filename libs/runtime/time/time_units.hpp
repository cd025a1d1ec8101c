#pragma once
// Time in the runtime is one signed 64-bit count of 10-nanosecond ticks.
// Units name decimal or calendar multiples of the second: -9 nanosecond,
// -8 one tick, -7 100 ns, ..., -3 millisecond, ..., 0 second, 1 minute,
// 2 hour, 3 day. Any other unit is an internal error raised as
// exceptions_namespace::invalid_time_unit_exception.

#include <cstdint>

namespace runtime::time {

inline constexpr int64_t ticks_per_second = 100000000;
inline constexpr int64_t ticks_per_minute = 60 * ticks_per_second;
inline constexpr int64_t ticks_per_hour = 60 * ticks_per_minute;
inline constexpr int64_t ticks_per_day = 24 * ticks_per_hour;

// 1970-01-01 00:00:00 UTC: 719,162 days after 0001-01-01.
inline constexpr int64_t unix_epoch_days = 719162;
inline constexpr int64_t unix_epoch_ticks = 0x563AFF9BAD170000;
static_assert(unix_epoch_ticks == unix_epoch_days * ticks_per_day);

// The largest tick count: "never" as a time, "no limit" as a duration.
inline constexpr int64_t never = INT64_MAX;

enum unit_t : int {
    unit_nanosecond = -9,
    unit_tick = -8,
    unit_microsecond = -6,
    unit_millisecond = -3,
    unit_second = 0,
    unit_minute = 1,
    unit_hour = 2,
    unit_day = 3,
};

// Ticks per unit for units -8 to 3, indexed by unit + 8.
extern const int64_t ticks_per_unit[12];

// Raises invalid_time_unit_exception "invalid time unit %d" unless -9 <= unit <= 3.
void check_unit(int unit);

// count units as ticks: unit -9 divides by 10 (toward zero), others multiply
// (no overflow test: a product beyond 64 bits wraps).
void units_to_ticks(int64_t& out, int64_t count, int unit);

// Span 0: the whole number of units in `value`. Span k: the value of the
// unit inside the enclosing unit unit + k (above 3, unit 3 + k means 10^k
// days), remainder with the sign of the value; 0 when unit + k is below -8.
// Only `unit` is checked.
int64_t ticks_to_units(const int64_t& value, int unit, int span);

// As ticks_to_units when `value` holds at least one whole unit, else the sign
// of the value (-1, 0 or 1).
int64_t ticks_to_units_or_sign(const int64_t& value, int unit, int span);

// seconds + minutes + hours + days, each widened to 64 bits, as ticks.
void from_dhms(int64_t& out, int seconds, int minutes, int hours, int days);

}  // namespace runtime::time
