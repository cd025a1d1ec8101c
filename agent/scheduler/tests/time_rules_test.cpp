#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <functional>
#include <string>

#include "agent/scheduler/job.hpp"
#include "network/timers/manual_time.hpp"
#include "scheduler_test_support.hpp"

namespace {

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

boost::intrusive_ptr<qe_task_t> task(const std::string& name = "backup")
{
    return new log_task_t(name, "17", "message");
}

pt::time_duration hm(int h, int m) { return pt::hours(h) + pt::minutes(m); }

using make_job_t = std::function<boost::intrusive_ptr<periodic_job_t>(bool use_utc)>;

make_job_t every(uint32_t minutes)
{
    return [=](bool utc) { return new every_n_mins_job_t(task(), false, false, utc, minutes); };
}
make_job_t hourly(uint32_t minute)
{
    return [=](bool utc) { return new hourly_job_t(task(), false, false, utc, minute); };
}
make_job_t daily(int h, int m)
{
    return [=](bool utc) { return new daily_job_t(task(), false, false, utc, hm(h, m)); };
}
make_job_t weekly(int weekday, int h, int m)
{
    return [=](bool utc) {
        return new weekly_job_t(task(), false, false, utc, hm(h, m), gr::greg_weekday(weekday));
    };
}
make_job_t monthly(uint32_t day, int h, int m)
{
    return [=](bool utc) { return new monthly_job_t(task(), false, false, utc, hm(h, m), day); };
}

// schedule_afresh of a local job at `now`: the next launch, or the failure.
std::string afresh(const make_job_t& make, const std::string& now)
{
    auto job = make(false);
    try {
        job->schedule_afresh(at(now));
    } catch (const std::exception& e) {
        return std::string("! ") + e.what();
    }
    return pt::to_iso_extended_string(job->next_launch);
}

TEST(TimeRules, ScheduleAfreshLocal)
{
    // 2024-03-06 is a Wednesday (date +%A).
    ASSERT_EQ(shell_output("date -d 2024-03-06 +%A"), "Wednesday\n");
    const std::string out_of_range = "! Day of month value is out of range 1..31";
    const struct {
        make_job_t job;
        std::string now, expected;
    } cases[] = {
        {every(10), "2024-03-06 09:12:44", "2024-03-06T09:22:44"},
        {every(1), "2024-03-06 23:59:30", "2024-03-07T00:00:30"},
        // A restored record of 0 minutes runs every minute, not at every wake-up.
        {every(0), "2024-03-06 09:12:44", "2024-03-06T09:13:44"},
        {hourly(30), "2024-03-06 09:10:00", "2024-03-06T09:30:00"},
        {hourly(30), "2024-03-06 09:30:00", "2024-03-06T10:30:00"},
        {hourly(30), "2024-03-06 09:45:00", "2024-03-06T10:30:00"},
        // Minutes past 59 carry into the next hours.
        {hourly(90), "2024-03-06 09:10:00", "2024-03-06T10:30:00"},
        {daily(10, 0), "2024-03-06 09:59:59", "2024-03-06T10:00:00"},
        {daily(10, 0), "2024-03-06 10:00:00", "2024-03-07T10:00:00"},
        {daily(25, 0), "2024-03-06 09:00:00", "2024-03-07T01:00:00"},
        {weekly(3, 10, 0), "2024-03-06 09:00:00", "2024-03-06T10:00:00"},
        {weekly(3, 10, 0), "2024-03-06 11:00:00", "2024-03-13T10:00:00"},
        {weekly(3, 10, 0), "2024-03-07 09:00:00", "2024-03-13T10:00:00"},
        {weekly(0, 8, 0), "2024-03-06 09:00:00", "2024-03-10T08:00:00"},
        {monthly(15, 10, 0), "2024-03-20 09:00:00", "2024-04-15T10:00:00"},
        {monthly(15, 10, 0), "2024-03-10 09:00:00", "2024-03-15T10:00:00"},
        {monthly(15, 10, 0), "2024-12-20 09:00:00", "2025-01-15T10:00:00"},
        // 30 April is April's last day, so one month on is May's last day.
        {monthly(30, 10, 0), "2024-04-30 11:00:00", "2024-05-31T10:00:00"},
        {monthly(31, 10, 0), "2024-01-31 11:00:00", "2024-02-29T10:00:00"},
        {monthly(31, 10, 0), "2024-04-10 09:00:00", "! Day of month is not valid for year"},
        {monthly(30, 10, 0), "2023-02-10 09:00:00", "! Day of month is not valid for year"},
        {monthly(29, 10, 0), "2024-02-10 09:00:00", "2024-02-29T10:00:00"},
        {monthly(0, 10, 0), "2024-03-10 09:00:00", out_of_range},
        {monthly(32, 10, 0), "2024-03-10 09:00:00", out_of_range},
        // A day that would wrap to 15 in 16 bits is still out of range.
        {monthly(65551, 10, 0), "2024-03-10 09:00:00", out_of_range},
        {every(10), "9999-12-31 23:55:00", "! Year is out of valid range: 1400..9999"},
    };
    tz_scope zone("UTC");
    for (const auto& c : cases)
        EXPECT_EQ(afresh(c.job, c.now), c.expected) << c.now;
}

// Launches of a monthly job one period after another.
std::vector<std::string> monthly_launches(uint32_t day, const std::string& now, int count)
{
    auto job = monthly(day, 10, 0)(false);
    job->schedule_afresh(at(now));
    std::vector<std::string> out{gr::to_iso_extended_string(job->next_launch.date())};
    while (static_cast<int>(out.size()) < count) {
        job->schedule_next(job->next_launch + pt::minutes(1));
        out.push_back(gr::to_iso_extended_string(job->next_launch.date()));
    }
    return out;
}

TEST(TimeRules, MonthEndsFollowBoostMonths)
{
    tz_scope zone("UTC");
    using dates = std::vector<std::string>;
    EXPECT_EQ(monthly_launches(30, "2024-04-30 11:00:00", 4),
              (dates{"2024-05-31", "2024-06-30", "2024-07-31", "2024-08-31"}));
    EXPECT_EQ(monthly_launches(29, "2023-01-20 11:00:00", 4),
              (dates{"2023-01-29", "2023-02-28", "2023-03-31", "2023-04-30"}));
    EXPECT_EQ(monthly_launches(31, "2024-01-20 11:00:00", 4),
              (dates{"2024-01-31", "2024-02-29", "2024-03-31", "2024-04-30"}));
    EXPECT_EQ(monthly_launches(31, "2023-01-20 11:00:00", 2), (dates{"2023-01-31", "2023-02-28"}));
    // Any time of day of the launch just made gives way to the job's own.
    auto job = monthly(15, 10, 0)(false);
    EXPECT_EQ(job->add_period(at("2024-01-15 23:59:00")), at("2024-02-15 10:00:00"));
}

TEST(TimeRules, ScheduleNextAndTimingLag)
{
    tz_scope zone("UTC");
    agent_log_capture log;
    auto job = every(5)(false);
    job->next_launch = at("2024-03-06 10:00:00");
    job->schedule_next(at("2024-03-06 10:03:00"));
    EXPECT_EQ(job->next_launch, at("2024-03-06 10:05:00"));
    EXPECT_TRUE(log.containing("Warning").empty());
    EXPECT_EQ(log.containing("next launch"),
              lines_t{"Debug: [Scheduler] Task next launch scheduled for 2024-Mar-06 10:05:00"});

    log.take();
    job->next_launch = at("2024-03-06 10:00:00");
    job->schedule_next(at("2024-03-06 10:07:00"));
    EXPECT_EQ(job->next_launch, at("2024-03-06 10:12:00"));
    EXPECT_EQ(log.lines(), (lines_t{
                               "Warning: [Scheduler] Task backup rescheduled due to timing lag",
                               "Debug: [Scheduler] Task scheduled afresh for 2024-Mar-06 10:12:00, now = 2024-Mar-06 "
                               "10:07:00",
                               "Debug: [Scheduler] Task next launch scheduled for 2024-Mar-06 10:12:00",
                           }));

    // Exactly one period late is a lag too.
    job->next_launch = at("2024-03-06 10:00:00");
    job->schedule_next(at("2024-03-06 10:05:00"));
    EXPECT_EQ(job->next_launch, at("2024-03-06 10:10:00"));

    // Above Debug and Warning nothing is composed.
    agent_log_capture quiet(cf_log_t::Error);
    job->next_launch = at("2024-03-06 10:00:00");
    job->schedule_next(at("2024-03-06 11:00:00"));
    EXPECT_TRUE(quiet.lines().empty());
}

TEST(TimeRules, FailedSchedulingKeepsNextLaunch)
{
    tz_scope zone("UTC");
    auto job = monthly(31, 10, 0)(false);
    job->next_launch = at("2024-03-31 10:00:00");
    EXPECT_THROW(job->schedule_afresh(at("2024-04-10 09:00:00")), std::out_of_range);
    EXPECT_EQ(job->next_launch, at("2024-03-31 10:00:00"));
}

TEST(TimeRules, UseUtcOnOtherZones)
{
    // Expected local times from date(1) in each zone.
    const struct {
        const char* zone;
        std::string now_local, expected_utc_launch;
    } cases[] = {
        {"Europe/Moscow", "2024-03-05 06:00:00", "2024-03-05 08:00 UTC"},
        {"Europe/Moscow", "2024-03-05 12:00:00", "2024-03-06 08:00 UTC"},
        {"Etc/GMT-3", "2024-03-05 06:00:00", "2024-03-05 08:00 UTC"},
        {"UTC", "2024-03-05 06:00:00", "2024-03-05 08:00 UTC"},
        // The day before Berlin's spring change at 09:00 CET; the launch after
        // it is at 10:00 CEST.
        {"Europe/Berlin", "2024-03-30 12:00:00", "2024-03-31 08:00 UTC"},
        {"Europe/Berlin", "2024-10-26 12:00:00", "2024-10-27 08:00 UTC"},
    };
    for (const auto& c : cases) {
        tz_scope zone(c.zone);
        auto job = daily(8, 0)(true);
        const pt::ptime now = at(c.now_local);
        job->schedule_afresh(to_job_zone(true, now));
        EXPECT_EQ(job->next_launch, date_in(c.zone, c.expected_utc_launch)) << c.zone << " " << c.now_local;
        // One period on stays at 08:00 UTC across the change.
        job->schedule_next(to_job_zone(true, job->next_launch + pt::minutes(1)));
        EXPECT_EQ(job->next_launch, date_in(c.zone, c.expected_utc_launch + " + 1 day")) << c.zone;
    }
}

// zdump: Berlin leaves summer time at 2024-10-27 03:00 CEST (01:00 UT).
bool berlin_leaves_summer_time_2024()
{
    return shell_output("zdump -v -c 2024,2025 Europe/Berlin")
               .find("Sun Oct 27 01:00:00 2024 UT = Sun Oct 27 02:00:00 2024 CET isdst=0") != std::string::npos;
}

TEST(TimeRules, UseUtcLaunchesStayInUtcThroughTheRepeatedHour)
{
    tz_scope zone("Europe/Berlin");
    // Berlin's 02:00-03:00 repeats on 2024-10-27.
    ASSERT_TRUE(berlin_leaves_summer_time_2024());
    auto job = daily(1, 30)(true);
    job->schedule_afresh(at("2024-10-25 12:00:00"));
    for (const char* day : {"2024-10-26", "2024-10-27", "2024-10-28", "2024-10-29"}) {
        const std::string launch = std::string(day) + " 01:30";
        EXPECT_EQ(job->next_launch, date_in("Europe/Berlin", launch + " UTC")) << launch;
        EXPECT_EQ(job->launch_in_zone(), at(launch + ":00")) << launch;
        job->schedule_next(at(launch + ":01"));
    }
    // Restored from local time only, the launch in the repeated hour is
    // read as local time can give it; the next ones are UTC again.
    auto restored = daily(1, 30)(true);
    restored->next_launch = date_in("Europe/Berlin", "2024-10-28 01:30 UTC");
    restored->schedule_next(at("2024-10-28 01:30:01"));
    EXPECT_EQ(restored->next_launch, date_in("Europe/Berlin", "2024-10-29 01:30 UTC"));
}

TEST(TimeRules, RestoredUseUtcLaunchInTheRepeatedHourKeepsItsRule)
{
    tz_scope zone("Europe/Berlin");
    ASSERT_TRUE(berlin_leaves_summer_time_2024());
    // A restored launch holds only local time: 02:30 on 2024-10-27 is both
    // 00:30 and 01:30 UTC. The job's rule picks one, the later one when both
    // fit, whatever an earlier conversion of the process resolved.
    const struct {
        const char* job;
        make_job_t make;
        const char* launch_utc;
        const char* next_utc;
    } cases[] = {
        {"daily 01:30", daily(1, 30), "2024-10-27 01:30", "2024-10-28 01:30"},
        {"daily 00:30", daily(0, 30), "2024-10-27 00:30", "2024-10-28 00:30"},
        {"hourly :30", hourly(30), "2024-10-27 01:30", "2024-10-27 02:30"},
    };
    for (const char* earlier : {"2024-07-01 12:00:00", "2024-01-01 12:00:00"}) {
        for (const auto& c : cases) {
            auto restored = c.make(true);
            restored->next_launch = date_in("Europe/Berlin", std::string(c.launch_utc) + " UTC");
            ASSERT_EQ(restored->next_launch, at("2024-10-27 02:30:00"));
            to_job_zone(true, at(earlier));
            EXPECT_EQ(restored->launch_in_zone(), at(std::string(c.launch_utc) + ":00")) << c.job << " after " << earlier;
            restored->schedule_next(at(std::string(c.launch_utc) + ":01"));
            EXPECT_EQ(restored->next_launch, date_in("Europe/Berlin", std::string(c.next_utc) + " UTC"))
                << c.job << " after " << earlier;
        }
    }
}

TEST(TimeRules, LocalJobKeepsWallClockAcrossDaylightSaving)
{
    tz_scope zone("Europe/Berlin");
    ASSERT_TRUE(berlin_leaves_summer_time_2024());
    auto job = daily(2, 30)(false);
    job->next_launch = at("2024-10-27 02:30:00");
    job->schedule_next(at("2024-10-27 02:31:00"));
    EXPECT_EQ(job->next_launch, at("2024-10-28 02:30:00"));
    job->next_launch = at("2024-03-31 02:30:00");
    job->schedule_next(at("2024-03-31 03:31:00"));
    EXPECT_EQ(job->next_launch, at("2024-04-01 02:30:00"));
}

TEST(TimeRules, ZoneConversions)
{
    tz_scope zone("Europe/Berlin");
    const pt::ptime summer = at("2024-07-01 12:00:00");
    EXPECT_EQ(to_job_zone(false, summer), summer);
    EXPECT_EQ(to_local_zone(false, summer), summer);
    EXPECT_EQ(to_job_zone(true, summer), at("2024-07-01 10:00:00"));
    EXPECT_EQ(to_local_zone(true, at("2024-07-01 10:00:00")), date_in("Europe/Berlin", "2024-07-01 10:00 UTC"));
    EXPECT_EQ(to_local_zone(true, at("2024-01-01 10:00:00.250")), at("2024-01-01 11:00:00.250"));
    // Fractions are dropped toward UTC.
    EXPECT_EQ(to_job_zone(true, at("2024-01-01 11:00:00.250")), at("2024-01-01 10:00:00"));

    const auto failure = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("<nothing raised>");
    };
    EXPECT_EQ(failure([] { to_job_zone(true, pt::ptime()); }), "tm unable to handle not-a-date-time value");
    EXPECT_EQ(failure([] { to_job_zone(true, pt::ptime(pt::pos_infin)); }), "tm unable to handle +infinity date value");
    EXPECT_EQ(failure([] { to_local_zone(true, at("1969-12-31 23:59:59")); }),
              "Cannot convert dates prior to Jan 1, 1970");
}

TEST(TimeRules, SchedulerClockIsLocalWallClock)
{
    network::timers::manual_time time;
    const int64_t epoch = epoch_of("2024-03-05 08:00:00 UTC");
    time.clock().set_realtime_ns(epoch * 1000000000 + 750000000);
    for (const char* zone : {"UTC", "Europe/Moscow", "Europe/Berlin", "America/New_York"}) {
        tz_scope scope(zone);
        EXPECT_EQ(scheduler_clock(), date_in(zone, "@" + std::to_string(epoch))) << zone;
    }
}

TEST(TimeRules, TimeTexts)
{
    EXPECT_EQ(time_text(at("2024-03-05 10:00:00")), "2024-Mar-05 10:00:00");
    EXPECT_EQ(time_text(at("2024-03-05 10:00:00.5")), "2024-Mar-05 10:00:00.500000");
    EXPECT_EQ(time_text(pt::ptime()), "not-a-date-time");
    EXPECT_EQ(time_text(pt::minutes(30)), "00:30:00");
}

}  // namespace
