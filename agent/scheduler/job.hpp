#pragma once
// Jobs: a task with the rule of when it runs. Periodic jobs compute their
// launches from the time rules of their kind, in local time or, with
// use_utc, in UTC; next_launch always holds local time. io thread only.

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/intrusive_ptr.hpp>

#include <cstdint>
#include <string>

#include "agent/base/ref_counted.hpp"
#include "agent/scheduler/task.hpp"
#include "frame/app/persisted_keys.hpp"

class job_t : public ref_counted_t {
public:
    job_t() = default;
    job_t(boost::intrusive_ptr<qe_task_t> task, bool run_once);

    template <class Archive>
    void serialize(Archive& ar, unsigned version);

    boost::intrusive_ptr<qe_task_t> task;
    bool run_once = false;
};

class at_start_job_t : public job_t {
public:
    at_start_job_t() = default;
    at_start_job_t(boost::intrusive_ptr<qe_task_t> task, bool run_once);

    template <class Archive>
    void serialize(Archive& ar, unsigned version);
};

// Never stored.
class instant_job_t : public job_t {
public:
    explicit instant_job_t(boost::intrusive_ptr<qe_task_t> task);
};

class relative_job_t : public job_t {
public:
    relative_job_t() = default;
    relative_job_t(boost::intrusive_ptr<qe_task_t> task, bool run_once, std::string after, uint32_t in_minutes,
                   const boost::posix_time::ptime& launch_time);

    template <class Archive>
    void serialize(Archive& ar, unsigned version);

    std::string after;
    uint32_t in_minutes = 0;
    // Armed by a completion of the `after` job; not stored.
    boost::posix_time::ptime launch_time;
};

// One reading of the scheduler's clock, as local time and as UTC.
struct scheduler_time_t {
    boost::posix_time::ptime local, utc;
    const boost::posix_time::ptime& in_zone(bool use_utc) const { return use_utc ? utc : local; }
};

class periodic_job_t : public job_t {
public:
    periodic_job_t() = default;
    periodic_job_t(boost::intrusive_ptr<qe_task_t> task, bool critical, bool run_once, bool use_utc);

    // t plus one period; t and the result in the job's zone.
    virtual boost::posix_time::ptime add_period(const boost::posix_time::ptime& t) const = 0;
    // The first candidate launch seen from now, in the job's zone.
    virtual boost::posix_time::ptime first_occurrence(const boost::posix_time::ptime& now) const = 0;

    // now in the job's zone. Both leave next_launch unchanged when they fail.
    void schedule_afresh(const boost::posix_time::ptime& now);
    void schedule_next(const boost::posix_time::ptime& now);

    // The next launch in the job's zone: for a UTC job the UTC time it was
    // scheduled for, turned back from next_launch only when that is all
    // there is (a restored job). Local time repeats an hour in autumn.
    boost::posix_time::ptime launch_in_zone() const;
    // Whether the launch is due at `now`, and the time left until it; both
    // compare in the job's zone.
    bool due(const scheduler_time_t& now) const;
    boost::posix_time::time_duration until_launch(const scheduler_time_t& now) const;
    // next_launch from a launch in the job's zone.
    void set_launch(const boost::posix_time::ptime& in_zone);

    template <class Archive>
    void serialize(Archive& ar, unsigned version);

    // A monthly job restored from a record without its day; never scheduled.
    bool broken = false;
    bool critical = false;
    boost::posix_time::ptime next_launch;
    bool use_utc = false;

private:
    // Whether a time of the job's zone is one that first_occurrence gives.
    bool on_rule(const boost::posix_time::ptime& in_zone) const;

    boost::posix_time::ptime zone_launch_;  // the last set_launch; not stored
};

class every_n_mins_job_t : public periodic_job_t {
public:
    every_n_mins_job_t() = default;
    every_n_mins_job_t(boost::intrusive_ptr<qe_task_t> task, bool critical, bool run_once, bool use_utc,
                       uint32_t minutes);

    boost::posix_time::ptime add_period(const boost::posix_time::ptime& t) const override;
    boost::posix_time::ptime first_occurrence(const boost::posix_time::ptime& now) const override;

    template <class Archive>
    void serialize(Archive& ar, unsigned version);

    uint32_t minutes = 1;
};

class hourly_job_t : public periodic_job_t {
public:
    hourly_job_t() = default;
    hourly_job_t(boost::intrusive_ptr<qe_task_t> task, bool critical, bool run_once, bool use_utc, uint32_t minute);

    boost::posix_time::ptime add_period(const boost::posix_time::ptime& t) const override;
    boost::posix_time::ptime first_occurrence(const boost::posix_time::ptime& now) const override;

    template <class Archive>
    void serialize(Archive& ar, unsigned version);

    uint32_t minute = 0;
};

class daily_job_t : public periodic_job_t {
public:
    daily_job_t() = default;
    daily_job_t(boost::intrusive_ptr<qe_task_t> task, bool critical, bool run_once, bool use_utc,
                const boost::posix_time::time_duration& time_of_day);

    boost::posix_time::ptime add_period(const boost::posix_time::ptime& t) const override;
    boost::posix_time::ptime first_occurrence(const boost::posix_time::ptime& now) const override;

    template <class Archive>
    void serialize(Archive& ar, unsigned version);

    boost::posix_time::time_duration time_of_day;
};

class weekly_job_t : public periodic_job_t {
public:
    weekly_job_t() = default;
    weekly_job_t(boost::intrusive_ptr<qe_task_t> task, bool critical, bool run_once, bool use_utc,
                 const boost::posix_time::time_duration& time_of_day, boost::gregorian::greg_weekday weekday);

    boost::posix_time::ptime add_period(const boost::posix_time::ptime& t) const override;
    boost::posix_time::ptime first_occurrence(const boost::posix_time::ptime& now) const override;

    template <class Archive>
    void serialize(Archive& ar, unsigned version);

    boost::posix_time::time_duration time_of_day;
    boost::gregorian::greg_weekday weekday{0};
};

class monthly_job_t : public periodic_job_t {
public:
    monthly_job_t() = default;
    monthly_job_t(boost::intrusive_ptr<qe_task_t> task, bool critical, bool run_once, bool use_utc,
                  const boost::posix_time::time_duration& time_of_day, uint32_t day);

    // One month on keeps a month's last day on the last day (Boost's
    // months(1)), and always lands at time_of_day.
    boost::posix_time::ptime add_period(const boost::posix_time::ptime& t) const override;
    // Raises the calendar's errors for a day the month of now lacks.
    boost::posix_time::ptime first_occurrence(const boost::posix_time::ptime& now) const override;

    // For a day that the month of now lacks: the launch in the first of the
    // next twelve months that has it, in local time; the calendar's error
    // when none has.
    void schedule_in_month_with_day(const boost::posix_time::ptime& now);

    template <class Archive>
    void serialize(Archive& ar, unsigned version);

    boost::posix_time::time_duration time_of_day;
    uint32_t day = 1;
};

// The scheduler's clock: the wall clock of the runtime's clock source as
// local time, to the second.
boost::posix_time::ptime scheduler_clock();
// The same reading as local time and as UTC.
scheduler_time_t scheduler_time();

// Local time t in the job's zone: t itself, or its UTC time with use_utc.
boost::posix_time::ptime to_job_zone(bool use_utc, const boost::posix_time::ptime& t);
// A time of the job's zone as local time.
boost::posix_time::ptime to_local_zone(bool use_utc, const boost::posix_time::ptime& t);

// "2024-Mar-05 10:00:00", "not-a-date-time"; "00:30:00" for durations.
std::string time_text(const boost::posix_time::ptime& t);
std::string time_text(const boost::posix_time::time_duration& d);

// Export keys of the stored classes: a stored format.
ZV_PERSISTED_KEY(at_start_job_t)
ZV_PERSISTED_KEY(relative_job_t)
ZV_PERSISTED_KEY(every_n_mins_job_t)
ZV_PERSISTED_KEY(hourly_job_t)
ZV_PERSISTED_KEY(daily_job_t)
ZV_PERSISTED_KEY(weekly_job_t)
ZV_PERSISTED_KEY(monthly_job_t)
