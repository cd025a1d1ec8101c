#pragma once
// Interim timestamps, until the time module lands with the same names:
// runtime::timestamp_t (10-ns ticks since 0001-01-01 UTC) and
// runtime::localtime_t (utc and its zone bias, UTC minus local).

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace runtime {

class timestamp_t {
public:
    static constexpr int64_t unix_epoch = 0x563AFF9BAD170000LL;

    timestamp_t() = default;
    explicit timestamp_t(int64_t ticks) : value(ticks) {}

    static timestamp_t now()
    {
        struct timespec ts {};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        return timestamp_t(static_cast<int64_t>(ts.tv_sec) * 100000000LL + ts.tv_nsec / 10 + unix_epoch);
    }
    int64_t set_now() { return value = now().value; }

    int64_t value = 0;
};

class localtime_t {
public:
    localtime_t() : utc(timestamp_t::now().value) { update_bias(); }
    localtime_t(const timestamp_t& at, int64_t zone_bias) : utc(at.value), bias(zone_bias) {}

    void update_bias()
    {
        time_t seconds = static_cast<time_t>((utc - timestamp_t::unix_epoch) / 100000000LL);
        struct tm local {};
        ::localtime_r(&seconds, &local);
        bias = -static_cast<int64_t>(local.tm_gmtoff) * 100000000LL;
    }

    // YYYYMMDD.hhmmss.cc of the local value.
    std::string to_dotted_digits() const
    {
        const int64_t local = utc - bias - timestamp_t::unix_epoch;
        time_t seconds = static_cast<time_t>(local / 100000000LL);
        const int centis = static_cast<int>((local % 100000000LL) / 1000000LL);
        struct tm f {};
        ::gmtime_r(&seconds, &f);
        char text[64];
        std::snprintf(text, sizeof text, "%04d%02d%02d.%02d%02d%02d.%02d", f.tm_year + 1900, f.tm_mon + 1,
                      f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec, centis);
        return text;
    }

    int64_t utc = 0;
    int64_t bias = 0;
};

}  // namespace runtime
