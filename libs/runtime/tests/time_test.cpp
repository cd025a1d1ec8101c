#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "german_locale.hpp"
#include "runtime/time/calendar.hpp"
#include "runtime/time/clocks.hpp"
#include "runtime/time/durations.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/time/time_units.hpp"
#include "runtime/time/timestamp.hpp"

using namespace runtime;
using exceptions_namespace::BUG_exception;
using exceptions_namespace::invalid_time_unit_exception;
using exceptions_namespace::number_format_exception;
using exceptions_namespace::timestamp_format_exception;
using time::ticks_per_day;
using time::ticks_per_hour;
using time::ticks_per_minute;
using time::ticks_per_second;

namespace {

constexpr int64_t ms = 100000;

int64_t at(int year, int month, int day, int h = 0, int m = 0, int s = 0)
{
    int64_t out = 0;
    time::from_fields(out, s, m, h, day, month, year);
    return out;
}

int64_t unix_ticks(int64_t seconds) { return seconds * ticks_per_second + time::unix_epoch_ticks; }

std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// The message of the timestamp_format_exception that `f` raises, "" when none.
std::string timestamp_error(const std::function<void()>& f, std::string* reason = nullptr)
{
    try {
        f();
    } catch (const timestamp_format_exception::shell& e) {
        if (reason && e.impl->reason)
            *reason = e.impl->reason->name();
        return e.what();
    }
    return "";
}

// Sets the process zone for one test and restores UTC after it.
class zone_t {
public:
    explicit zone_t(const char* tz) { apply(tz); }
    ~zone_t() { apply("UTC"); }

private:
    static void apply(const char* tz)
    {
        ::setenv("TZ", tz, 1);
        ::tzset();
        localtime_t::reset_bias_cache();
    }
};

std::string rfc2822(const localtime_t& t)
{
    std::string s;
    t.append_rfc2822(s);
    return s;
}

}  // namespace

TEST(TimeUnits, EpochAndTicksPerUnit)
{
    EXPECT_EQ(time::unix_epoch_ticks, 6213559680000000000);
    EXPECT_EQ(at(1970, 1, 1), time::unix_epoch_ticks);
    EXPECT_EQ(time::day_number(1, 1, 1970), 719162);
    const int64_t expected[] = {1,         10,          100,          1000,           10000,          100000,
                                1000000,   10000000,    100000000,    6000000000,     360000000000,   8640000000000};
    for (int unit = -8; unit <= 3; ++unit) {
        SCOPED_TRACE(unit);
        EXPECT_EQ(time::ticks_per_unit[unit + 8], expected[unit + 8]);
        int64_t ticks = 0;
        time::units_to_ticks(ticks, 7, unit);
        EXPECT_EQ(ticks, 7 * expected[unit + 8]);
        EXPECT_EQ(time::ticks_to_units(ticks, unit, 0), 7);
    }
    int64_t ticks = 0;
    time::units_to_ticks(ticks, 15, time::unit_nanosecond);
    EXPECT_EQ(ticks, 1);
    time::units_to_ticks(ticks, -15, time::unit_nanosecond);
    EXPECT_EQ(ticks, -1);
    EXPECT_EQ(time::ticks_to_units(1, time::unit_nanosecond, 0), 10);
    time::from_dhms(ticks, 4, 3, 2, 1);
    EXPECT_EQ(ticks, ticks_per_day + 2 * ticks_per_hour + 3 * ticks_per_minute + 4 * ticks_per_second);
}

TEST(TimeUnits, FieldsInsideEnclosingUnits)
{
    const int64_t d1h5m7 = ticks_per_day + 5 * ticks_per_hour + 7 * ticks_per_minute;
    const int64_t s2345 = 2345 * ms;
    struct {
        int64_t value;
        int unit, span;
        int64_t expected;
    } const cases[] = {
        {d1h5m7, 2, 1, 5},
        {d1h5m7, 1, 1, 7},
        {d1h5m7, 1, 2, 5 * 60 + 7},
        {s2345, -3, 3, 345},
        {s2345, -1, 1, 3},
        {-s2345, -3, 3, -345},
        {123 * ticks_per_day, 3, 2, 23},       // inside 100 days
        {123 * ticks_per_day, 3, 20, 123},     // beyond 64 bits: the whole value
        {s2345, -8, -1, 0},                    // enclosing unit below one tick
        {12345, -9, 1, 0},                     // no nanoseconds inside a tick
    };
    for (const auto& c : cases)
        EXPECT_EQ(time::ticks_to_units(c.value, c.unit, c.span), c.expected) << c.unit << " " << c.span;

    EXPECT_EQ(time::ticks_to_units_or_sign(3 * ticks_per_second, 0, 0), 3);
    EXPECT_EQ(time::ticks_to_units_or_sign(5, 0, 0), 1);
    EXPECT_EQ(time::ticks_to_units_or_sign(-5, 0, 0), -1);
    EXPECT_EQ(time::ticks_to_units_or_sign(0, 0, 0), 0);
}

TEST(TimeUnits, InvalidUnitsRaiseTheirNumber)
{
    for (int unit : {4, -10, 100}) {
        int64_t out = 0;
        try {
            time::units_to_ticks(out, 1, unit);
            FAIL() << unit;
        } catch (const invalid_time_unit_exception::shell& e) {
            EXPECT_EQ(std::string(e.what()), "invalid time unit " + std::to_string(unit));
        }
        EXPECT_THROW(time::ticks_to_units(1, unit, 0), BUG_exception::shell);
        EXPECT_THROW(time::check_unit(unit), invalid_time_unit_exception::shell);
    }
    EXPECT_NO_THROW(time::ticks_to_units(1, 0, 40));  // only the unit is checked
}

TEST(Calendar, AgreesWithPythonDatetime)
{
    const std::string fixture = run("/usr/bin/python3 '" TEST_DATA_DIR "/date_fixture.py'");
    std::istringstream lines(fixture);
    int y, mo, d, h, mi, s, milli, weekday;
    int64_t ordinal;
    int count = 0;
    while (lines >> y >> mo >> d >> h >> mi >> s >> milli >> ordinal >> weekday) {
        SCOPED_TRACE(std::to_string(y) + "-" + std::to_string(mo) + "-" + std::to_string(d));
        ASSERT_EQ(time::day_number(d, mo, y), ordinal - 1);
        int date[3];
        time::split_day_number(ordinal - 1, date);
        EXPECT_EQ(date[0], y);
        EXPECT_EQ(date[1], mo);
        EXPECT_EQ(date[2], d);
        ++count;
        if (y >= 2922)  // beyond the tick range
            continue;
        const int64_t midnight = at(y, mo, d);
        ASSERT_EQ(midnight, (ordinal - 1) * ticks_per_day);
        EXPECT_EQ(time::julian_day(midnight), ordinal - 1 + time::julian_day_of_epoch);
        EXPECT_EQ(time::week_day(midnight), weekday);
        const timestamp_t t(at(y, mo, d, h, mi, s) + milli * ms);
        if (t.value == 0)
            continue;
        time::split_date(t.value, date);
        EXPECT_EQ(date[0], y);
        EXPECT_EQ(date[1], mo);
        EXPECT_EQ(date[2], d);
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, milli);
        EXPECT_EQ(t.to_text(true), text);
        EXPECT_EQ(timestamp_t().from_text(text), t);
        EXPECT_EQ(timestamp_t().from_digits(t.to_digits()), t);
    }
    EXPECT_GT(count, 3000) << "fixture generator failed";
}

TEST(Calendar, ZeroIsNoTimeAndOtherEdges)
{
    int date[3] = {9, 9, 9}, tod[4] = {9, 9, 9, 9};
    time::split_date(0, date);
    time::time_of_day(0, tod);
    EXPECT_EQ(date[0] + date[1] + date[2], 0);
    EXPECT_EQ(tod[0] + tod[1] + tod[2] + tod[3], 0);
    EXPECT_EQ(timestamp_t(0).to_text(false), "0000-00-00 00:00:00");
    EXPECT_EQ(timestamp_t(0).to_digits(), "00000000000000000");
    EXPECT_EQ(at(1, 1, 1), 0);
    time::split_date(ms, date);
    EXPECT_EQ(date[0], 1);
    EXPECT_EQ(date[1], 1);
    EXPECT_EQ(date[2], 1);
    int day = 0, year = 0;
    time::split_date(at(2024, 2, 29), &day, nullptr, &year);
    EXPECT_EQ(day, 29);
    EXPECT_EQ(year, 2024);
    EXPECT_EQ(time::week_day(at(2024, 1, 1)), 0);

    const timestamp_t t(at(2024, 2, 29, 23, 59, 58) + 987 * ms);
    EXPECT_EQ(t.to_digits(), "20240229235958987");
    EXPECT_EQ(t.to_dotted_digits(), "20240229.235958.98");
    EXPECT_EQ(t.to_decimal(), 20240229235958987);
    EXPECT_EQ(t.to_text(false), "2024-02-29 23:59:58");
    // Day numbers reach beyond the tick range.
    int far[3];
    time::split_day_number(time::day_number(7, 6, 12345), far);
    EXPECT_EQ(far[0], 12345);

    int pair[2] = {2024, 11};
    time::add_months(pair, 3);
    EXPECT_EQ(pair[0], 2025);
    EXPECT_EQ(pair[1], 2);
    time::add_months(pair, -2);
    EXPECT_EQ(pair[0], 2024);
    EXPECT_EQ(pair[1], 12);
    time::add_months(pair, -25);
    EXPECT_EQ(pair[0], 2022);
    EXPECT_EQ(pair[1], 11);
}

TEST(Calendar, YearZeroMeansTheCurrentYear)
{
    manual_clock_t clock((at(2031, 7, 1) - time::unix_epoch_ticks) * 10);
    scoped_clock_source_t installed(clock);
    EXPECT_EQ(at(0, 3, 4), at(2031, 3, 4));
}

TEST(Clocks, ManualSourceDrivesEveryReading)
{
    manual_clock_t clock(0, 5000);
    {
        scoped_clock_source_t installed(clock);
        EXPECT_EQ(timestamp_t::now().value, time::unix_epoch_ticks);
        EXPECT_EQ(timestamp_t::now().to_time_t(), 0);
        EXPECT_EQ(uptime_ns(), 5000);
        clock.advance_ns(1500000000);
        timestamp_t t;
        EXPECT_EQ(t.set_now(), time::unix_epoch_ticks + 150000000);
        EXPECT_EQ(uptime_ns(), 1500005000);
        EXPECT_EQ(elapsed_text(time::unix_epoch_ticks), "01.500");
        EXPECT_EQ(thread_cpu_ticks(), 0);
        clock.set_realtime_ns(-1000000000);
        EXPECT_EQ(timestamp_t::now().value, time::unix_epoch_ticks - ticks_per_second);
    }
    // Restored: the system clock again, within a few seconds of time().
    const int64_t system_now = unix_ticks(std::time(nullptr));
    EXPECT_LT(std::llabs(timestamp_t::now().value - system_now), 5 * ticks_per_second);
    const int64_t before = uptime_ns();
    EXPECT_GE(uptime_ns(), before);
    volatile double sink = 0;
    for (int i = 0; i < 2000000; ++i)
        sink = sink + i;
    EXPECT_GT(thread_cpu_ticks(), 0);
    EXPECT_GT(process_cpu_ticks(), 0);
}

TEST(Clocks, FailingCpuClocksReadZero)
{
    struct failing_t : clock_source_t {
        bool thread_cpu(timespec&) const override { return false; }
        bool process_cpu(timeval&, timeval&) const override { return false; }
    } failing;
    scoped_clock_source_t installed(failing);
    EXPECT_EQ(thread_cpu_ticks(), 0);
    EXPECT_EQ(process_cpu_ticks(), 0);
}

TEST(Timestamp, TimeTIsClampedTo32Bits)
{
    EXPECT_EQ(timestamp_t(time::unix_epoch_ticks).to_time_t(), 0);
    EXPECT_EQ(timestamp_t(time::unix_epoch_ticks - 1).to_time_t(), 0);
    EXPECT_EQ(timestamp_t(0).to_time_t(), 0);
    EXPECT_EQ(timestamp_t(unix_ticks(0x7FFFFFFF)).to_time_t(), 0x7FFFFFFF);
    EXPECT_EQ(timestamp_t(unix_ticks(0x7FFFFFFF) + ticks_per_second).to_time_t(), 0x7FFFFFFF);
    EXPECT_EQ(timestamp_t(at(2024, 1, 1)).to_time_t(), 1704067200);
}

TEST(Timestamp, Rfc1123AgreesWithDate)
{
    std::mt19937 rng(1123);
    std::vector<int64_t> seconds = {0, 784111777, 951782400, 0x7FFFFFFF};
    for (int i = 0; i < 200; ++i)
        seconds.push_back(static_cast<int64_t>(rng() % 0x7FFFFFFF));
    const std::string input = std::string(TEST_BINARY_DIR) + "/rfc1123_dates.txt";
    {
        std::ofstream out(input);
        for (int64_t s : seconds)
            out << '@' << s << '\n';
    }
    const std::string expected = run("LC_ALL=C date -u -f '" + input + "' '+%a, %d %b %Y %H:%M:%S'");
    std::string ours, gmt;
    for (int64_t s : seconds) {
        timestamp_t(unix_ticks(s)).append_rfc1123(ours);
        ours += '\n';
    }
    EXPECT_EQ(ours, expected);
    timestamp_t(unix_ticks(784111777)).append_gmt_date(gmt);
    EXPECT_EQ(gmt, "Sun, 06 Nov 1994 08:49:37 GMT");
    std::string zero;
    timestamp_t(0).append_rfc1123(zero);
    EXPECT_EQ(zero, "Mon, 00 Jan 0000 00:00:00");
    // Every text reads back to its second.
    for (int64_t s : seconds) {
        std::string text;
        timestamp_t(unix_ticks(s)).append_gmt_date(text);
        EXPECT_EQ(timestamp_t().from_rfc1123(text).value, unix_ticks(s)) << text;
    }
}

TEST(Timestamp, TextParserMessages)
{
    const int64_t leap = at(2024, 2, 29, 23, 59, 59) + 999 * ms;
    EXPECT_EQ(timestamp_t().from_text("2024-02-29 23:59:59.999").value, leap);
    EXPECT_EQ(timestamp_t(leap).to_text(true), "2024-02-29 23:59:59.999");
    EXPECT_EQ(timestamp_t().from_text("2024-02-29 23:59:59").value, leap - 999 * ms);
    EXPECT_EQ(timestamp_t(5).from_text("0000-00-00 00:00:00").value, 0);
    EXPECT_EQ(timestamp_t().from_text("+024-02-29 23:59:59").value, at(24, 2, 29, 23, 59, 59));

    std::string reason;
    struct {
        const char* text;
        const char* message;
        const char* reason;
    } const cases[] = {
        {"2024-02-29 23:59:59.", "unable convert string \"2024-02-29 23:59:59.\" to timestamp because of is has invalid length", ""},
        {"", "unable convert string \"\" to timestamp because of is has invalid length", ""},
        {"2024/02/29 23:59:59", "unable convert string \"2024/02/29 23:59:59\" to timestamp because of unknown delimiter /",
         "exceptions_namespace::timestamp_format_exception"},
        {"2024-02-29 23:59:59x999",
         "unable convert string \"2024-02-29 23:59:59x999\" to timestamp because of unknown delimiter x",
         "exceptions_namespace::timestamp_format_exception"},
        {"2024-02-2x 23:59:59",
         "unable convert string \"2024-02-2x 23:59:59\" to timestamp because of invalid character 'x' (0x78) in \"int\" "
         "number \"2x\" at position 2",
         "exceptions_namespace::number_format_exception"},
    };
    for (const auto& c : cases) {
        reason.clear();
        timestamp_t t(42);
        EXPECT_EQ(timestamp_error([&] { t.from_text(c.text); }, &reason), c.message);
        EXPECT_EQ(reason, c.reason) << c.text;
        EXPECT_EQ(t.value, 42);
    }
}

TEST(Timestamp, DateDelimiterIsProcessWide)
{
    EXPECT_EQ(time::date_delimiter_from(nullptr), '-');
    EXPECT_EQ(time::date_delimiter_from(""), '\0');
    EXPECT_EQ(time::date_delimiter_from("./"), '.');
    time::set_date_delimiter('.');
    const timestamp_t t(at(2024, 5, 6, 7, 8, 9));
    EXPECT_EQ(t.to_text(false), "2024.05.06 07:08:09");
    EXPECT_EQ(timestamp_t().from_text("2024.05.06 07:08:09"), t);
    EXPECT_NE(timestamp_error([] { timestamp_t().from_text("2024-05-06 07:08:09"); }), "");
    time::set_date_delimiter('-');
}

TEST(Timestamp, DigitsParserMessages)
{
    timestamp_t t(7);
    EXPECT_EQ(t.from_digits(std::string(17, '0')).value, 0);
    EXPECT_EQ(timestamp_t(7).from_digits("0").value, 0);
    EXPECT_EQ(timestamp_t(7).from_digits("").value, 0);
    EXPECT_EQ(timestamp_t().from_digits("00010101000000001").value, ms);
    EXPECT_EQ(timestamp_error([] { timestamp_t().from_digits("12345"); }),
              "not timestamp \"12345\" because of 17 digits expected, not 5");
    EXPECT_EQ(timestamp_error([] { timestamp_t().from_digits("2024010100000000x"); }),
              "not timestamp \"2024010100000000x\" because of digits expected, not \"x\" (0x78) at position #16");
    EXPECT_EQ(timestamp_error([] { timestamp_t().from_digits("-2024010100000000"); }),
              "not timestamp \"-2024010100000000\" because of digits expected, not \"-\" (0x2d) at position #0");
}

TEST(Timestamp, Rfc1123ParserMessages)
{
    const int64_t expected = unix_ticks(784111777);
    EXPECT_EQ(timestamp_t().from_rfc1123("Sun, 06 Nov 1994 08:49:37 GMT").value, expected);
    EXPECT_EQ(timestamp_t().from_rfc1123("Sun, 06 Nov 1994 08:49:37").value, expected);
    EXPECT_EQ(timestamp_t().from_rfc1123("Xyz,   06 Nov 1994 08:49:37 ").value, expected);  // week day unchecked
    EXPECT_EQ(timestamp_t().from_rfc1123("Sun, 06 Ju 1994 08:49:37").value, at(1994, 6, 6, 8, 49, 37));
    // Only the view's bytes are read.
    EXPECT_EQ(timestamp_t().from_rfc1123(lstr_t("Sun, 06 Nov 1994 08:49:37 GMTXYZ", 29)).value, expected);

    std::string reason;
    struct {
        const char* text;
        const char* message;
    } const cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 UTC",
         "expected word \"GMT\" or nothing at \"UTC\" in \"Sun, 06 Nov 1994 08:49:37 UTC\""},
        {"Sun 06 Nov 1994", "expected week day at \"Sun 06 Nov 1994\" in \"Sun 06 Nov 1994\""},
        {"Sun, 06 Nov", "expected month at \"Nov\" in \"Sun, 06 Nov\""},
        {"Sun, 06 Xyz 1994 08:49:37", "invalid month at \"Xyz 1994 08:49:37\" in \"Sun, 06 Xyz 1994 08:49:37\""},
        {"Sun, 06", "expected day number at \"06\" in \"Sun, 06\""},
        {"Sun, 06 Nov 1994 08:49", "expected minutes number at \"49\" in \"Sun, 06 Nov 1994 08:49\""},
        {"Sun, x6 Nov 1994 08:49:37",
         "invalid day number \"x6\" before \"Nov 1994 08:49:37\" in \"Sun, x6 Nov 1994 08:49:37\" because of invalid "
         "character 'x' (0x78) in \"int\" number \"x6\" at position 1"},
        {"Sun, 06 Nov 1994 08:-9:37",
         "invalid minutes number \"-9\" before \"37\" in \"Sun, 06 Nov 1994 08:-9:37\" because of invalid character "
         "'-' (0x2d) in \"int\" number \"-9\" at position 1"},
        {"Sun, 06 Nov 99999999999 08:49:37",
         "invalid year number \"99999999999\" before \"08:49:37\" in \"Sun, 06 Nov 99999999999 08:49:37\" because of "
         "number \"99999999999\" is out of range of \"int\""},
    };
    for (const auto& c : cases) {
        reason.clear();
        EXPECT_EQ(timestamp_error([&] { timestamp_t().from_rfc1123(c.text); }, &reason), c.message);
    }
    timestamp_error([] { timestamp_t().from_rfc1123("Sun, x6 Nov 1994 08:49:37"); }, &reason);
    EXPECT_EQ(reason, "exceptions_namespace::number_format_exception");
}

TEST(LocalTime, BiasAndZoneInKolkata)
{
    zone_t zone("Asia/Kolkata");
    // The very first bias asked for is that of 1970-01-01: a cache that
    // started at second 0 with bias 0 would answer 0 here.
    const localtime_t epoch{timestamp_t(time::unix_epoch_ticks)};
    EXPECT_EQ(epoch.bias, -1980000000000);
    const localtime_t t(timestamp_t(at(2024, 3, 10, 20, 0, 0)));
    EXPECT_EQ(t.bias, -1980000000000);
    EXPECT_EQ(t.to_text(false), "2024-03-11 01:30:00");
    EXPECT_EQ(t.to_digits(), "20240311013000000");
    EXPECT_EQ(t.to_dotted_digits(), "20240311.013000.00");
    EXPECT_EQ(rfc2822(t), "Mon, 11 Mar 2024 01:30:00 +0530");
    EXPECT_EQ(time::week_day(t), 0);
    int date[3], tod[4];
    time::split_date(t, date, tod);
    EXPECT_EQ(date[2], 11);
    EXPECT_EQ(tod[1], 30);
    EXPECT_EQ(t.to_units(2, 1), 1);
    EXPECT_EQ(t - localtime_t(t.utc, 0), 1980000000000);  // local values differ by the bias
}

TEST(LocalTime, BiasFollowsDaylightSavingInSaoPaulo)
{
    zone_t zone("America/Sao_Paulo");
    localtime_t t(timestamp_t(at(2024, 6, 1, 12, 0, 0)));
    EXPECT_EQ(t.bias, 3 * ticks_per_hour);
    EXPECT_EQ(rfc2822(t), "Sat, 01 Jun 2024 09:00:00 -0300");
    // Summer time ended on 2018-02-18: moving across it changes the bias.
    localtime_t summer(timestamp_t(at(2018, 2, 10, 12, 0, 0)));
    EXPECT_EQ(summer.bias, 2 * ticks_per_hour);
    EXPECT_EQ(rfc2822(summer), "Sat, 10 Feb 2018 10:00:00 -0200");
    const localtime_t winter = summer + 10 * ticks_per_day;
    EXPECT_EQ(winter.bias, 3 * ticks_per_hour);
    EXPECT_EQ(winter - summer, 10 * ticks_per_day - ticks_per_hour);
    summer -= 0;
    EXPECT_EQ(summer.bias, 2 * ticks_per_hour);
    summer += 10 * ticks_per_day;
    EXPECT_EQ(summer.bias, 3 * ticks_per_hour);
    EXPECT_EQ((winter - 10 * ticks_per_day).bias, 2 * ticks_per_hour);
}

TEST(LocalTime, BiasCacheIsSharedSafelyBetweenThreads)
{
    zone_t zone("America/Sao_Paulo");
    const int64_t summer = at(2018, 2, 10, 12, 0, 0), winter = at(2018, 6, 10, 12, 0, 0);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&, k] {
            for (int i = 0; i < 2000; ++i) {
                // Alternating seconds make every thread miss the cache often.
                const bool is_summer = (i + k) % 2 == 0;
                const localtime_t t(timestamp_t((is_summer ? summer : winter) + i * ticks_per_second));
                if (t.bias != (is_summer ? 2 : 3) * ticks_per_hour)
                    ++wrong;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(LocalTime, RemainingUntilALocalTime)
{
    zone_t zone("Asia/Kolkata");
    manual_clock_t clock((at(2024, 3, 10, 20, 0, 0) - time::unix_epoch_ticks) * 10);
    scoped_clock_source_t installed(clock);
    const localtime_t later(timestamp_t::now().value + 90 * ticks_per_second);
    EXPECT_EQ(later.remaining(), 90 * ticks_per_second);
    EXPECT_EQ(localtime_t(timestamp_t(time::never), 0).remaining(), time::never);
    EXPECT_EQ(localtime_t().bias, -1980000000000);
}

TEST(Durations, IntervalUptimeAndDurationTexts)
{
    struct {
        int64_t ticks;
        const char* text;
    } const intervals[] = {
        {0, "00.000"},
        {90 * ticks_per_second + 500 * ms, "01:30.500"},
        {2 * ticks_per_hour, "02:00:00"},
        {ticks_per_day + 5 * ticks_per_second, "1-00:00:05"},
        {time::never, "never"},
        {5 * ms, "00.005"},
        {ticks_per_minute, "01:00"},
        {2 * ticks_per_hour + 500 * ms, "02:00:00.500"},
        {12 * ticks_per_day + ticks_per_minute + 7 * ms, "12-00:01:00.007"},
    };
    for (const auto& c : intervals)
        EXPECT_EQ(interval_text(c.ticks), c.text);
    std::string s = "t=";
    append_interval(s, 5 * ms);
    append_time(s, timestamp_t(at(2024, 1, 2, 3, 4, 5)));
    EXPECT_EQ(s, "t=00.0052024-01-02 03:04:05.000");

    const int64_t d1h2m3s4 = ticks_per_day + 2 * ticks_per_hour + 3 * ticks_per_minute + 4 * ticks_per_second;
    struct {
        int64_t ticks;
        const char* text;
    } const uptimes[] = {
        {d1h2m3s4, "01-02:03:04"},
        {d1h2m3s4 - ticks_per_day, "02:03:04"},
        {123 * ticks_per_day + 59 * ticks_per_second, "123-00:00:59"},
    };
    for (const auto& c : uptimes) {
        std::string out = ">";
        uptime_text(c.ticks, out);
        EXPECT_EQ(out, std::string(">") + c.text);
    }

    struct {
        int64_t ticks;
        const char* full;
        const char* shortest;
    } const durations[] = {
        {0, "00:00:00.000", "00.000"},
        {5500 * ms, "00:00:05.500", "05.500"},
        {3 * ticks_per_minute, "00:03:00.000", "03:00.000"},
        {ticks_per_hour + 1 * ms, "01:00:00.001", "01:00:00.001"},
        {ticks_per_day, "1-00:00:00.000", "1-00:00:00.000"},
    };
    for (const auto& c : durations) {
        std::string out = "stale";
        time::duration_text(c.ticks, out);
        EXPECT_EQ(out, c.full);
        time::short_duration_text(c.ticks, out);
        EXPECT_EQ(out, c.shortest);
    }
    std::string clock = "@";
    time::append_clock(ticks_per_day + 13 * ticks_per_hour + 7 * ms, clock);
    EXPECT_EQ(clock, "@13:00:00.007");
    std::string local;
    time::duration_text(localtime_t(timestamp_t(5 * ticks_per_hour), ticks_per_hour), local);
    EXPECT_EQ(local, "04:00:00.000");
}

TEST(TimeTexts, DoNotFollowTheProcessLocale)
{
    zone_t zone("Asia/Kolkata");
    const timestamp_t sunday(unix_ticks(784111777) + 250 * ms);
    const localtime_t local(sunday);
    auto texts = [&] {
        std::string all = sunday.to_text(true) + "|" + sunday.to_digits() + "|" + interval_text(90 * ticks_per_second + 5 * ms);
        sunday.append_gmt_date(all);
        all += "|" + rfc2822(local) + "|" + local.to_text(true);
        return all;
    };
    const std::string in_c = texts();
    if (!testing_support::use_german_locale("time"))
        GTEST_SKIP() << "no German locale could be generated";
    char check[64];
    std::tm tm{};
    tm.tm_wday = 0;
    std::strftime(check, sizeof check, "%a", &tm);
    EXPECT_STREQ(check, "So");  // the locale is really in force
    EXPECT_EQ(texts(), in_c);
    EXPECT_EQ(in_c,
              "1994-11-06 08:49:37.250|19941106084937250|01:30.005Sun, 06 Nov 1994 08:49:37 GMT|"
              "Sun, 06 Nov 1994 14:19:37 +0530|1994-11-06 14:19:37.250");
    EXPECT_EQ(timestamp_t().from_rfc1123("Sun, 06 Nov 1994 08:49:37 GMT").value, unix_ticks(784111777));
    testing_support::restore_c_locale();
}
