#include "runtime/time/durations.hpp"

#include "runtime/time/calendar.hpp"
#include "runtime/detail/fixed_digits.hpp"
#include "runtime/text/numbers.hpp"

namespace runtime {

namespace {

using detail::put_digits;

struct span_fields_t {
    int64_t days;
    int64_t hours, minutes, seconds, milliseconds;
};

span_fields_t span_fields(int64_t ticks)
{
    int t[4];
    time::time_of_day(ticks, t);
    return {time::ticks_to_units(ticks, time::unit_day, 0), t[0], t[1], t[2], t[3]};
}

// Appends the days in decimal and '-'.
void append_days(int64_t days, std::string& out, int min_width)
{
    char buffer[24];
    const uint64_t magnitude = days < 0 ? uint64_t(0) - static_cast<uint64_t>(days) : static_cast<uint64_t>(days);
    const size_t n = format_dec(buffer, magnitude);
    if (n < static_cast<size_t>(min_width))
        out.append(static_cast<size_t>(min_width) - n, '0');
    out.append(buffer, n);
    out += '-';
}

// Appends the fields from `first` on: 0 hours, 1 minutes, 2 seconds; always
// the milliseconds.
void append_from(const span_fields_t& f, int first, std::string& out)
{
    char buffer[12];
    char* p = buffer;
    if (first <= 0) {
        p = put_digits(p, f.hours, 2);
        *p++ = ':';
    }
    if (first <= 1) {
        p = put_digits(p, f.minutes, 2);
        *p++ = ':';
    }
    p = put_digits(p, f.seconds, 2);
    *p++ = '.';
    p = put_digits(p, f.milliseconds, 3);
    out.append(buffer, p);
}

}  // namespace

namespace time {

void append_clock(const int64_t& ticks, std::string& out) { append_from(span_fields(ticks), 0, out); }

void duration_text(const int64_t& ticks, std::string& out)
{
    out.clear();
    const span_fields_t f = span_fields(ticks);
    if (f.days != 0)
        append_days(f.days, out, 1);
    append_from(f, 0, out);
}

void short_duration_text(const int64_t& ticks, std::string& out)
{
    const span_fields_t f = span_fields(ticks);
    if (f.days != 0) {
        duration_text(ticks, out);
        return;
    }
    out.clear();
    append_from(f, f.hours != 0 ? 0 : f.minutes != 0 ? 1 : 2, out);
}

void duration_text(const localtime_t& time, std::string& out) { duration_text(time.local(), out); }
void short_duration_text(const localtime_t& time, std::string& out) { short_duration_text(time.local(), out); }

}  // namespace time

void append_interval(std::string& out, const int64_t& ticks)
{
    if (ticks == time::never) {
        out += "never";
        return;
    }
    const span_fields_t f = span_fields(ticks);
    bool written = false;
    if (f.days != 0) {
        append_days(f.days, out, 1);
        written = true;
    }
    char buffer[16];
    char* p = buffer;
    if (written || f.hours != 0) {
        p = put_digits(p, f.hours, 2);
        *p++ = ':';
        written = true;
    }
    if (written || f.minutes != 0) {
        p = put_digits(p, f.minutes, 2);
        *p++ = ':';
        written = true;
    }
    p = put_digits(p, f.seconds, 2);
    if (f.milliseconds != 0 || !written) {
        *p++ = '.';
        p = put_digits(p, f.milliseconds, 3);
    }
    out.append(buffer, p);
}

std::string interval_text(const int64_t& ticks)
{
    std::string out;
    append_interval(out, ticks);
    return out;
}

std::string elapsed_text(const timestamp_t& since)
{
    const uint64_t elapsed = static_cast<uint64_t>(timestamp_t::now().value) - static_cast<uint64_t>(since.value);
    return interval_text(static_cast<int64_t>(elapsed));
}

void append_time(std::string& out, const timestamp_t& time) { out += time.to_text(true); }

void uptime_text(const int64_t& ticks, std::string& out)
{
    const span_fields_t f = span_fields(ticks);
    if (f.days != 0)
        append_days(f.days, out, 2);
    char buffer[8];
    char* p = put_digits(buffer, f.hours, 2);
    *p++ = ':';
    p = put_digits(p, f.minutes, 2);
    *p++ = ':';
    p = put_digits(p, f.seconds, 2);
    out.append(buffer, p);
}

}  // namespace runtime
