#include "runtime/time/time_units.hpp"

#include "runtime/errors/exceptions.hpp"

namespace runtime::time {

const int64_t ticks_per_unit[12] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, ticks_per_second, ticks_per_minute, ticks_per_hour,
    ticks_per_day,
};

namespace {

// Products that the contract leaves unchecked wrap instead of being undefined.
int64_t wrapping_multiply(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

int64_t wrapping_add(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Ticks of an enclosing unit, 0 when it exceeds 64 bits (10^7 days and more):
// every value then lies inside it.
int64_t enclosing_ticks(int unit)
{
    if (unit <= 3)
        return ticks_per_unit[unit + 8];
    int64_t ticks = ticks_per_day;
    for (int k = 3; k < unit; ++k) {
        if (ticks > INT64_MAX / 10)
            return 0;
        ticks *= 10;
    }
    return ticks;
}

}  // namespace

void check_unit(int unit)
{
    if (unit < -9 || unit > 3)
        exceptions_namespace::invalid_time_unit_exception::raise("invalid time unit %d", unit);
}

void units_to_ticks(int64_t& out, int64_t count, int unit)
{
    check_unit(unit);
    out = unit == unit_nanosecond ? count / 10 : wrapping_multiply(count, ticks_per_unit[unit + 8]);
}

int64_t ticks_to_units(const int64_t& value, int unit, int span)
{
    check_unit(unit);
    int64_t v = value;
    if (span != 0) {
        const int enclosing = unit + span;
        if (enclosing < -8)
            return 0;
        const int64_t ticks = enclosing_ticks(enclosing);
        if (ticks != 0)
            v %= ticks;
    }
    return unit == unit_nanosecond ? wrapping_multiply(v, 10) : v / ticks_per_unit[unit + 8];
}

int64_t ticks_to_units_or_sign(const int64_t& value, int unit, int span)
{
    check_unit(unit);
    const int64_t one = unit == unit_nanosecond ? 1 : ticks_per_unit[unit + 8];
    if (value >= one || value <= -one)
        return ticks_to_units(value, unit, span);
    return (value > 0) - (value < 0);
}

void from_dhms(int64_t& out, int seconds, int minutes, int hours, int days)
{
    out = wrapping_add(wrapping_add(wrapping_multiply(seconds, ticks_per_second),
                                    wrapping_multiply(minutes, ticks_per_minute)),
                       wrapping_add(wrapping_multiply(hours, ticks_per_hour), wrapping_multiply(days, ticks_per_day)));
}

}  // namespace runtime::time
