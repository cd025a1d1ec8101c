#include "runtime/time/timestamp.hpp"

#include <atomic>
#include <ctime>
#include <mutex>

#include "runtime/time/calendar.hpp"
#include "runtime/time/clocks.hpp"
#include "runtime/detail/fixed_digits.hpp"

namespace runtime {

namespace {

using detail::put_digits;

std::atomic<char> date_delimiter_char{'-'};

struct fields_t {
    int date[3];  // year, month, day
    int time[4];  // hours, minutes, seconds, milliseconds
};

fields_t split(int64_t ticks)
{
    fields_t f;
    time::split_date(ticks, f.date);
    time::time_of_day(ticks, f.time);
    return f;
}

int64_t wrapping_subtract(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

std::string digits_text(int64_t ticks)
{
    const fields_t f = split(ticks);
    char buffer[17];
    char* p = put_digits(buffer, f.date[0], 4);
    p = put_digits(p, f.date[1], 2);
    p = put_digits(p, f.date[2], 2);
    p = put_digits(p, f.time[0], 2);
    p = put_digits(p, f.time[1], 2);
    p = put_digits(p, f.time[2], 2);
    put_digits(p, f.time[3], 3);
    return std::string(buffer, sizeof buffer);
}

std::string dotted_digits_text(int64_t ticks)
{
    const fields_t f = split(ticks);
    char buffer[18];
    char* p = put_digits(buffer, f.date[0], 4);
    p = put_digits(p, f.date[1], 2);
    p = put_digits(p, f.date[2], 2);
    *p++ = '.';
    p = put_digits(p, f.time[0], 2);
    p = put_digits(p, f.time[1], 2);
    p = put_digits(p, f.time[2], 2);
    *p++ = '.';
    put_digits(p, f.time[3] / 10, 2);
    return std::string(buffer, sizeof buffer);
}

std::string date_time_text(int64_t ticks, bool with_ms)
{
    const fields_t f = split(ticks);
    const char delimiter = time::date_delimiter();
    char buffer[23];
    char* p = put_digits(buffer, f.date[0], 4);
    *p++ = delimiter;
    p = put_digits(p, f.date[1], 2);
    *p++ = delimiter;
    p = put_digits(p, f.date[2], 2);
    *p++ = ' ';
    p = put_digits(p, f.time[0], 2);
    *p++ = ':';
    p = put_digits(p, f.time[1], 2);
    *p++ = ':';
    p = put_digits(p, f.time[2], 2);
    if (with_ms) {
        *p++ = '.';
        p = put_digits(p, f.time[3], 3);
    }
    return std::string(buffer, p);
}

char* put_name(char* out, const char* name)
{
    out[0] = name[0];
    out[1] = name[1];
    out[2] = name[2];
    return out + 3;
}

constexpr size_t rfc1123_length = 25;

// Www, DD Mon YYYY hh:mm:ss; the month outside 1 to 12 (that of "no time")
// prints as "Jan".
char* put_rfc1123(char* out, int64_t ticks)
{
    const fields_t f = split(ticks);
    const int month = f.date[1] >= 1 && f.date[1] <= 12 ? f.date[1] - 1 : 0;
    const int day = time::week_day(ticks);
    char* p = put_name(out, time::week_day_names[day >= 0 && day < 7 ? day : 0]);
    *p++ = ',';
    *p++ = ' ';
    p = put_digits(p, f.date[2], 2);
    *p++ = ' ';
    p = put_name(p, time::month_names[month]);
    *p++ = ' ';
    p = put_digits(p, f.date[0], 4);
    *p++ = ' ';
    p = put_digits(p, f.time[0], 2);
    *p++ = ':';
    p = put_digits(p, f.time[1], 2);
    *p++ = ':';
    return put_digits(p, f.time[2], 2);
}

int64_t decimal_of(int64_t ticks)
{
    const fields_t f = split(ticks);
    return f.date[0] * 10000000000000LL + f.date[1] * 100000000000LL + f.date[2] * 1000000000LL +
        f.time[0] * 10000000LL + f.time[1] * 100000LL + f.time[2] * 1000LL + f.time[3];
}

// The ticks that a broken-down time would have if read as UTC.
int64_t broken_down_ticks(const std::tm& t)
{
    int64_t out = 0;
    time::from_dhms(out, t.tm_sec, t.tm_min, t.tm_hour,
                    static_cast<int>(time::day_number(t.tm_mday, t.tm_mon + 1, t.tm_year + 1900)));
    return out;
}

// The last whole second whose bias was computed, and that bias. Stamping many
// log lines within one second then costs one comparison.
struct bias_cache_t {
    std::mutex lock;
    bool valid = false;
    time_t second = 0;
    int64_t bias = 0;
};

// Never destroyed, like the clock: records are stamped during exit too.
bias_cache_t& bias_cache()
{
    static bias_cache_t& cache = *new bias_cache_t();
    return cache;
}

}  // namespace

timestamp_t timestamp_t::now()
{
    timespec ts{};
    clock_source().realtime(ts);
    return timestamp_t(static_cast<int64_t>(ts.tv_sec) * time::ticks_per_second + ts.tv_nsec / 10 +
                       time::unix_epoch_ticks);
}

int64_t timestamp_t::set_now()
{
    value = now().value;
    return value;
}

int64_t timestamp_t::to_decimal() const { return decimal_of(value); }

int32_t timestamp_t::to_time_t() const
{
    if (value < time::unix_epoch_ticks)
        return 0;
    const int64_t seconds = (value - time::unix_epoch_ticks) / time::ticks_per_second;
    return seconds > INT32_MAX ? INT32_MAX : static_cast<int32_t>(seconds);
}

std::string timestamp_t::to_digits() const { return digits_text(value); }
std::string timestamp_t::to_dotted_digits() const { return dotted_digits_text(value); }
std::string timestamp_t::to_text(bool with_ms) const { return date_time_text(value, with_ms); }

void timestamp_t::append_rfc1123(std::string& out) const
{
    char buffer[rfc1123_length];
    out.append(buffer, put_rfc1123(buffer, value));
}

void timestamp_t::append_gmt_date(std::string& out) const
{
    char buffer[rfc1123_length + 4];
    char* p = put_rfc1123(buffer, value);
    *p++ = ' ';
    p = put_name(p, "GMT");
    out.append(buffer, p);
}

localtime_t::localtime_t() : utc(timestamp_t::now()) { update_bias(); }

localtime_t::localtime_t(const timestamp_t& utc_, const int64_t& bias_) : utc(utc_), bias(bias_)
{
    if (bias_ == compute_bias)
        update_bias();
}

void localtime_t::update_bias()
{
    const time_t second = utc.to_time_t();
    bias_cache_t& cache = bias_cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    if (cache.valid && cache.second == second) {
        bias = cache.bias;
        return;
    }
    std::tm local{}, universal{};
    ::localtime_r(&second, &local);
    ::gmtime_r(&second, &universal);
    bias = broken_down_ticks(universal) - broken_down_ticks(local);
    cache.second = second;
    cache.bias = bias;
    cache.valid = true;
}

void localtime_t::reset_bias_cache()
{
    bias_cache_t& cache = bias_cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    cache.valid = false;
}

int64_t localtime_t::local() const { return wrapping_subtract(utc.value, bias); }

localtime_t& localtime_t::operator+=(const int64_t& ticks)
{
    utc.value = wrapping_subtract(utc.value, wrapping_subtract(0, ticks));
    update_bias();
    return *this;
}

localtime_t& localtime_t::operator-=(const int64_t& ticks)
{
    utc.value = wrapping_subtract(utc.value, ticks);
    update_bias();
    return *this;
}

localtime_t localtime_t::operator+(const int64_t& ticks) const
{
    localtime_t moved(*this);
    return moved += ticks;
}

localtime_t localtime_t::operator-(const int64_t& ticks) const
{
    localtime_t moved(*this);
    return moved -= ticks;
}

int64_t localtime_t::operator-(const localtime_t& other) const { return wrapping_subtract(local(), other.local()); }

int64_t localtime_t::remaining() const
{
    if (utc.value == time::never)
        return time::never;
    return *this - localtime_t();
}

int64_t localtime_t::to_units(int unit, int span) const { return time::ticks_to_units(local(), unit, span); }

std::string localtime_t::to_digits() const { return digits_text(local()); }
std::string localtime_t::to_dotted_digits() const { return dotted_digits_text(local()); }
std::string localtime_t::to_text(bool with_ms) const { return date_time_text(local(), with_ms); }

void localtime_t::append_rfc2822(std::string& out) const
{
    char buffer[rfc1123_length + 6];
    char* p = put_rfc1123(buffer, local());
    *p++ = ' ';
    const int64_t offset = -(bias / time::ticks_per_minute);
    *p++ = offset >= 0 ? '+' : '-';
    p = put_digits(p, offset / 60, 2);
    p = put_digits(p, offset % 60, 2);
    out.append(buffer, p);
}

namespace time {

char date_delimiter() noexcept { return date_delimiter_char.load(std::memory_order_relaxed); }

void set_date_delimiter(char delimiter) noexcept { date_delimiter_char.store(delimiter, std::memory_order_relaxed); }

char date_delimiter_from(const char* value) noexcept { return value ? value[0] : '-'; }

int week_day(const localtime_t& time) { return week_day(time.local()); }

void split_date(const localtime_t& time, int fields[3]) { split_date(time.local(), fields); }

void split_date(const localtime_t& time, int date[3], int time_of_day_fields[4])
{
    const int64_t local = time.local();
    split_date(local, date);
    time_of_day(local, time_of_day_fields);
}

}  // namespace time

}  // namespace runtime
