#pragma once
// Points in time: runtime::timestamp_t (ticks of 10 ns since 0001-01-01
// 00:00:00 UTC) and runtime::localtime_t (a point with the bias of the local
// zone in force at it), with their text forms and parsers. The value 0 means
// "no time" and prints as zeros. Text forms never depend on the process
// locale; parse failures raise exceptions_namespace::timestamp_format_exception.

#include <cstdint>
#include <string>

#include "runtime/text/lstr.hpp"
#include "runtime/time/time_units.hpp"

namespace runtime {

struct timestamp_t {
    int64_t value = 0;

    constexpr timestamp_t() = default;
    constexpr timestamp_t(int64_t ticks) : value(ticks) {}

    // The wall clock (of the installed clock source).
    static timestamp_t now();
    // Stores now() and returns the stored tick count.
    int64_t set_now();

    // YYYYMMDDhhmmssmmm as one decimal number.
    int64_t to_decimal() const;
    // Whole seconds since 1970-01-01 UTC, clamped to 0 ... 0x7FFFFFFF.
    int32_t to_time_t() const;

    std::string to_digits() const;          // YYYYMMDDhhmmssmmm
    std::string to_dotted_digits() const;   // YYYYMMDD.hhmmss.cc (centiseconds)
    std::string to_text(bool with_ms) const;  // YYYY-MM-DD hh:mm:ss[.mmm], date delimiter for '-'
    void append_rfc1123(std::string& out) const;   // Www, DD Mon YYYY hh:mm:ss
    void append_gmt_date(std::string& out) const;  // the same and " GMT"

    // Parsers: each stores its result into this object (0 for an all-zero
    // text) or raises timestamp_format_exception; from_digits sets 0 first,
    // the others leave the object unchanged on failure.
    timestamp_t& from_digits(const std::string& text);
    timestamp_t& from_text(const std::string& text);
    timestamp_t& from_rfc1123(const lstr_t& text);

    friend constexpr bool operator==(const timestamp_t&, const timestamp_t&) = default;
    friend constexpr auto operator<=>(const timestamp_t&, const timestamp_t&) = default;
};

// A point in time with `bias` = UTC minus local wall time in ticks for the
// zone in force at `utc` (UTC+3 gives -3 h). Splits, texts and differences
// work on the local value, utc - bias.
struct localtime_t {
    // As a bias argument: compute it for `utc`.
    static constexpr int64_t compute_bias = INT64_MAX;

    timestamp_t utc;
    int64_t bias = 0;

    // Now, with its bias.
    localtime_t();
    localtime_t(const timestamp_t& utc, const int64_t& bias = compute_bias);

    // Computes the bias for `utc` from the operating system's zone rules,
    // through a one-entry cache of the last whole second asked for.
    void update_bias();
    // Empties that cache, for a process whose zone (TZ) has changed.
    static void reset_bias_cache();

    int64_t local() const;

    // Moving recomputes the bias (a move across a daylight-saving change
    // changes it).
    localtime_t& operator+=(const int64_t& ticks);
    localtime_t& operator-=(const int64_t& ticks);
    localtime_t operator+(const int64_t& ticks) const;
    localtime_t operator-(const int64_t& ticks) const;
    // The difference of the local values.
    int64_t operator-(const localtime_t& other) const;

    // Ticks from now until this local time; never for never.
    int64_t remaining() const;
    int64_t to_units(int unit, int span) const;

    std::string to_digits() const;
    std::string to_dotted_digits() const;
    std::string to_text(bool with_ms) const;
    // The RFC 1123 form of the local value, a blank and the zone as +hhmm/-hhmm.
    void append_rfc2822(std::string& out) const;
};

namespace time {

// The character between year, month and day in the date-time text: '-'
// unless the start-up sets it from ZRVCSD_DATE_DELIMITER.
char date_delimiter() noexcept;
void set_date_delimiter(char delimiter) noexcept;
// The delimiter that an environment value gives: its first character, '-'
// when unset (null), NUL when set but empty.
char date_delimiter_from(const char* value) noexcept;

// Local twins of the calendar functions.
int week_day(const localtime_t& time);
void split_date(const localtime_t& time, int fields[3]);
// Date (year, month, day) and time of day (hours, minutes, seconds, ms).
void split_date(const localtime_t& time, int date[3], int time_of_day[4]);

}  // namespace time

}  // namespace runtime
