#include "agent/scheduler/job.hpp"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <ctime>
#include <stdexcept>
#include <utility>
#include <vector>

#include "agent/scheduler/detail/log.hpp"
#include "frame/log/agent_log.hpp"
#include "runtime/time/clocks.hpp"

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;
using scheduler_detail::loggable;

job_t::job_t(boost::intrusive_ptr<qe_task_t> task_, bool run_once_) : task(std::move(task_)), run_once(run_once_) {}

at_start_job_t::at_start_job_t(boost::intrusive_ptr<qe_task_t> task_, bool run_once_)
    : job_t(std::move(task_), run_once_)
{
}

instant_job_t::instant_job_t(boost::intrusive_ptr<qe_task_t> task_) : job_t(std::move(task_), false) {}

relative_job_t::relative_job_t(boost::intrusive_ptr<qe_task_t> task_, bool run_once_, std::string after_,
                               uint32_t in_minutes_, const pt::ptime& launch_time_)
    : job_t(std::move(task_), run_once_), after(std::move(after_)), in_minutes(in_minutes_), launch_time(launch_time_)
{
}

periodic_job_t::periodic_job_t(boost::intrusive_ptr<qe_task_t> task_, bool critical_, bool run_once_, bool use_utc_)
    : job_t(std::move(task_), run_once_), critical(critical_), use_utc(use_utc_)
{
}

void periodic_job_t::set_launch(const pt::ptime& in_zone)
{
    next_launch = to_local_zone(use_utc, in_zone);
    zone_launch_ = in_zone;
}

namespace {

// The UTC times that local time t can stand for, summer time's first: two in
// the hour that repeats when summer time ends, none in the hour skipped when
// it begins. Each reading asks mktime for one daylight-saving flag, so the
// answer does not depend on what earlier conversions of the process found.
std::vector<pt::ptime> utc_readings(const pt::ptime& t)
{
    const std::tm local = pt::to_tm(t);
    std::vector<pt::ptime> readings;
    for (const int dst : {1, 0}) {
        std::tm fields = local;
        fields.tm_isdst = dst;
        const std::time_t seconds = std::mktime(&fields);
        std::tm utc{};
        const bool same_wall_clock = fields.tm_isdst == dst && fields.tm_year == local.tm_year &&
                                     fields.tm_mon == local.tm_mon && fields.tm_mday == local.tm_mday &&
                                     fields.tm_hour == local.tm_hour && fields.tm_min == local.tm_min &&
                                     fields.tm_sec == local.tm_sec;
        if (same_wall_clock && gmtime_r(&seconds, &utc))
            readings.push_back(pt::ptime_from_tm(utc));
    }
    return readings;
}

}  // namespace

bool periodic_job_t::on_rule(const pt::ptime& in_zone) const
{
    try {
        return first_occurrence(in_zone) == in_zone;
    } catch (const std::exception&) {
        return false;
    }
}

pt::ptime periodic_job_t::launch_in_zone() const
{
    if (!use_utc)
        return next_launch;
    if (!zone_launch_.is_special() && to_local_zone(true, zone_launch_) == next_launch)
        return zone_launch_;
    // A restored launch: in the repeated hour, the reading that falls on the
    // job's rule; when both do (hourly, every N minutes), the later one, so
    // that a launch is never made before its time.
    const std::vector<pt::ptime> readings = utc_readings(next_launch);
    if (readings.empty())
        return to_job_zone(true, next_launch);
    if (readings.size() == 2 && on_rule(readings.front()) && !on_rule(readings.back()))
        return readings.front();
    return readings.back();
}

bool periodic_job_t::due(const scheduler_time_t& now) const
{
    if (next_launch.is_special())
        return false;
    return now.in_zone(use_utc) >= launch_in_zone();
}

pt::time_duration periodic_job_t::until_launch(const scheduler_time_t& now) const
{
    return launch_in_zone() - now.in_zone(use_utc);
}

void periodic_job_t::schedule_afresh(const pt::ptime& now)
{
    pt::ptime candidate = first_occurrence(now);
    if (now >= candidate)
        candidate = add_period(candidate);
    set_launch(candidate);
    cf_log(cf_log_t::Debug, "[Scheduler] ", [&] {
        return "Task scheduled afresh for " + time_text(next_launch) +
               ", now = " + time_text(to_local_zone(use_utc, now));
    });
}

void periodic_job_t::schedule_next(const pt::ptime& now)
{
    const pt::ptime candidate = add_period(launch_in_zone());
    if (now >= candidate) {
        cf_log(cf_log_t::Warning, "[Scheduler] ", [&] {
            return "Task " + loggable(task ? task->name : std::string()) + " rescheduled due to timing lag";
        });
        schedule_afresh(now);
    } else {
        set_launch(candidate);
    }
    cf_log(cf_log_t::Debug, "[Scheduler] ", [&] { return "Task next launch scheduled for " + time_text(next_launch); });
}

every_n_mins_job_t::every_n_mins_job_t(boost::intrusive_ptr<qe_task_t> task_, bool critical_, bool run_once_,
                                       bool use_utc_, uint32_t minutes_)
    : periodic_job_t(std::move(task_), critical_, run_once_, use_utc_), minutes(minutes_)
{
}

// A stored record of 0 minutes would be due at every wake-up; the schedule
// itself turns 0 into 1.
pt::ptime every_n_mins_job_t::add_period(const pt::ptime& t) const
{
    return t + pt::minutes(minutes == 0 ? 1 : minutes);
}
pt::ptime every_n_mins_job_t::first_occurrence(const pt::ptime& now) const { return now; }

hourly_job_t::hourly_job_t(boost::intrusive_ptr<qe_task_t> task_, bool critical_, bool run_once_, bool use_utc_,
                           uint32_t minute_)
    : periodic_job_t(std::move(task_), critical_, run_once_, use_utc_), minute(minute_)
{
}

pt::ptime hourly_job_t::add_period(const pt::ptime& t) const { return t + pt::hours(1); }
pt::ptime hourly_job_t::first_occurrence(const pt::ptime& now) const
{
    return pt::ptime(now.date(), pt::hours(now.time_of_day().hours()) + pt::minutes(minute));
}

daily_job_t::daily_job_t(boost::intrusive_ptr<qe_task_t> task_, bool critical_, bool run_once_, bool use_utc_,
                         const pt::time_duration& time_of_day_)
    : periodic_job_t(std::move(task_), critical_, run_once_, use_utc_), time_of_day(time_of_day_)
{
}

pt::ptime daily_job_t::add_period(const pt::ptime& t) const { return t + gr::days(1); }
pt::ptime daily_job_t::first_occurrence(const pt::ptime& now) const { return pt::ptime(now.date(), time_of_day); }

weekly_job_t::weekly_job_t(boost::intrusive_ptr<qe_task_t> task_, bool critical_, bool run_once_, bool use_utc_,
                           const pt::time_duration& time_of_day_, gr::greg_weekday weekday_)
    : periodic_job_t(std::move(task_), critical_, run_once_, use_utc_), time_of_day(time_of_day_), weekday(weekday_)
{
}

pt::ptime weekly_job_t::add_period(const pt::ptime& t) const { return t + gr::days(7); }
pt::ptime weekly_job_t::first_occurrence(const pt::ptime& now) const
{
    gr::date day = now.date();
    while (day.day_of_week() != weekday)
        day += gr::days(1);
    return pt::ptime(day, time_of_day);
}

monthly_job_t::monthly_job_t(boost::intrusive_ptr<qe_task_t> task_, bool critical_, bool run_once_, bool use_utc_,
                             const pt::time_duration& time_of_day_, uint32_t day_)
    : periodic_job_t(std::move(task_), critical_, run_once_, use_utc_), time_of_day(time_of_day_), day(day_)
{
}

pt::ptime monthly_job_t::add_period(const pt::ptime& t) const
{
    return pt::ptime(t.date() + gr::months(1), time_of_day);
}

namespace {

// Day `day` of the month; the calendar's errors. The day is tested before it
// narrows to the calendar's 16-bit type.
gr::date day_of_month(gr::greg_year year, gr::greg_month month, uint32_t day)
{
    if (day < 1 || day > 31)
        throw gr::bad_day_of_month();
    return gr::date(year, month, static_cast<unsigned short>(day));
}

}  // namespace

pt::ptime monthly_job_t::first_occurrence(const pt::ptime& now) const
{
    const gr::date today = now.date();
    return pt::ptime(day_of_month(today.year(), today.month(), day), time_of_day);
}

void monthly_job_t::schedule_in_month_with_day(const pt::ptime& now)
{
    const gr::date first = now.date().end_of_month() + gr::days(1);
    for (int ahead = 0;; ++ahead) {
        const gr::date month = first + gr::months(ahead);
        try {
            const pt::ptime candidate(day_of_month(month.year(), month.month(), day), time_of_day);
            set_launch(candidate);
            cf_log(cf_log_t::Debug, "[Scheduler] ", [&] {
                return "Task scheduled afresh for " + time_text(next_launch) +
                       ", now = " + time_text(to_local_zone(use_utc, now));
            });
            return;
        } catch (const gr::bad_day_of_month&) {
            if (day < 1 || day > 31 || ahead == 11)
                throw;
        }
    }
}

pt::ptime scheduler_clock() { return scheduler_time().local; }

scheduler_time_t scheduler_time()
{
    timespec now{};
    if (!runtime::clock_source().realtime(now))
        throw std::runtime_error("could not read the wall clock");
    const std::time_t seconds = now.tv_sec;
    std::tm fields{};
    if (!localtime_r(&seconds, &fields))
        throw std::runtime_error("could not convert calendar time to local time");
    std::tm utc{};
    if (!gmtime_r(&seconds, &utc))
        throw std::runtime_error("could not convert calendar time to UTC");
    return {pt::ptime_from_tm(fields), pt::ptime_from_tm(utc)};
}

pt::ptime to_job_zone(bool use_utc, const pt::ptime& t)
{
    if (!use_utc)
        return t;
    std::tm fields = pt::to_tm(t);
    fields.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&fields);
    std::tm utc{};
    if (!gmtime_r(&seconds, &utc))
        throw std::runtime_error("could not convert calendar time to UTC");
    return pt::ptime_from_tm(utc);
}

pt::ptime to_local_zone(bool use_utc, const pt::ptime& t)
{
    if (!use_utc)
        return t;
    return boost::date_time::c_local_adjustor<pt::ptime>::utc_to_local(t);
}

std::string time_text(const pt::ptime& t) { return pt::to_simple_string(t); }
std::string time_text(const pt::time_duration& d) { return pt::to_simple_string(d); }
