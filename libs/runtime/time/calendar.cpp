#include "runtime/time/calendar.hpp"

#include "runtime/time/time_units.hpp"
#include "runtime/time/timestamp.hpp"

namespace runtime::time {

const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const week_day_names[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

int64_t day_number(int day, int month, int year)
{
    // 64-bit throughout, so that unchecked fields cannot overflow.
    const int64_t y = year < 0 ? int64_t(year) + 1 : year;
    const int64_t m = month;
    const int64_t a = (m - 14) / 12;
    return int64_t(day) - 32076 + 1461 * (y + 4800 + a) / 4 + 367 * (m - 2 - 12 * a) / 12 -
        3 * ((y + 4900 + a) / 100) / 4 - 1721425;
}

void from_fields(int64_t& out, int seconds, int minutes, int hours, int day, int month, int year)
{
    if (year == 0) {
        int fields[3];
        split_date(timestamp_t::now().value, fields);
        year = fields[0];
    }
    from_dhms(out, seconds, minutes, hours, static_cast<int>(day_number(day, month, year)));
}

int64_t julian_day(const int64_t& ticks) { return ticks / ticks_per_day + julian_day_of_epoch; }

int week_day(const int64_t& ticks) { return static_cast<int>(julian_day(ticks) % 7); }

void split_day_number(int64_t days, int fields[3])
{
    int64_t l = days + julian_day_of_epoch + 68569;
    const int64_t n = 4 * l / 146097;
    l = l - (146097 * n + 3) / 4;
    const int64_t i = 4000 * (l + 1) / 1461001;
    l = l - 1461 * i / 4 + 31;
    const int64_t j = 80 * l / 2447;
    const int64_t day = l - 2447 * j / 80;
    const int64_t k = 80 * l / 26917;
    const int64_t month = j + 2 - 12 * k;
    int64_t year = 100 * (n - 49) + i + k;
    if (year <= 0)
        --year;
    fields[0] = static_cast<int>(year);
    fields[1] = static_cast<int>(month);
    fields[2] = static_cast<int>(day);
}

void split_date(const int64_t& ticks, int fields[3])
{
    if (ticks == 0) {
        fields[0] = fields[1] = fields[2] = 0;
        return;
    }
    split_day_number(ticks / ticks_per_day, fields);
}

void split_date(const int64_t& ticks, int* day, int* month, int* year)
{
    int fields[3];
    split_date(ticks, fields);
    if (year)
        *year = fields[0];
    if (month)
        *month = fields[1];
    if (day)
        *day = fields[2];
}

void time_of_day(const int64_t& ticks, int fields[4])
{
    fields[0] = static_cast<int>(ticks_to_units(ticks, unit_hour, 1));
    fields[1] = static_cast<int>(ticks_to_units(ticks, unit_minute, 1));
    fields[2] = static_cast<int>(ticks_to_units(ticks, unit_second, 1));
    fields[3] = static_cast<int>(ticks_to_units(ticks, unit_millisecond, 3));
}

void add_months(int pair[2], int months)
{
    const int64_t total = int64_t(pair[0]) * 12 + (pair[1] - 1) + months;
    int64_t year = total / 12;
    int64_t month = total % 12;
    if (month < 0) {
        month += 12;
        --year;
    }
    pair[0] = static_cast<int>(year);
    pair[1] = static_cast<int>(month + 1);
}

}  // namespace runtime::time
