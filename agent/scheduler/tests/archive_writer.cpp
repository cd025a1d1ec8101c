// Writes the scheduler's stored job sets with classes of its own, made from
// the stored layout alone (export keys, class versions, bases, fields in
// order) and nothing of the agent, so the agent's archives are checked
// against a writer that shares none of its code.
//
//     archive_writer DIR   writes DIR/<kind>.txt for every kind below

#include <boost/archive/text_oarchive.hpp>
#include <boost/date_time/gregorian/greg_serialize.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/date_time/posix_time/time_serialize.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/export.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/version.hpp>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;
using boost::serialization::base_object;

// The bases are abstract, as stored only as the base parts of their kinds:
// the library then never tracks them (no pointer to one is ever created).
struct task {
    virtual ~task() = default;
    virtual void kind() const = 0;
    std::string name, id;
    template <class A>
    void serialize(A& ar, unsigned)
    {
        ar & name & id;
    }
};
struct log_task : task {
    void kind() const override {}
    std::string message;
    template <class A>
    void serialize(A& ar, unsigned)
    {
        ar & base_object<task>(*this) & message;
    }
};
struct scan_task : task {
    void kind() const override {}
    std::string settings;
    template <class A>
    void serialize(A& ar, unsigned)
    {
        ar & base_object<task>(*this) & settings;
    }
};
struct run_task : task {
    void kind() const override {}
    std::string command;
    bool synchronous = false;
    template <class A>
    void serialize(A& ar, unsigned)
    {
        ar & base_object<task>(*this) & command & synchronous;
    }
};

// A pointer held by value, as a smart pointer holds it (set elements and
// the job's task): the holder itself gets the default class information.
template <class T>
struct held {
    T* p;
    bool operator<(const held& other) const { return p < other.p; }
    template <class A>
    void serialize(A& ar, unsigned)
    {
        ar & p;
    }
};

struct job {
    virtual ~job() { delete what.p; }
    virtual void kind() const = 0;
    held<task> what{nullptr};
    bool run_once = false;
    template <class A>
    void serialize(A& ar, unsigned)
    {
        ar & what & run_once;
    }
};
struct start_job : job {
    void kind() const override {}
    template <class A>
    void serialize(A& ar, unsigned)
    {
        ar & base_object<job>(*this);
    }
};
struct relative_job : job {
    void kind() const override {}
    std::string after;
    uint32_t in_minutes = 0;
    template <class A>
    void serialize(A& ar, unsigned)
    {
        ar & base_object<job>(*this) & after & in_minutes;
    }
};
struct periodic : job {
    virtual void period() const = 0;
    bool critical = false;
    pt::ptime next_launch;
    bool use_utc = false;
    template <class A>
    void serialize(A& ar, unsigned)
    {
        ar & base_object<job>(*this) & critical & next_launch & use_utc;
    }
};
struct every_n : periodic {
    void kind() const override {}
    void period() const override {}
    uint32_t minutes = 0;
    template <class A>
    void serialize(A& ar, unsigned)
    {
        ar & base_object<periodic>(*this) & minutes;
    }
};
struct hourly : periodic {
    void kind() const override {}
    void period() const override {}
    uint32_t minute = 0;
    template <class A>
    void serialize(A& ar, unsigned)
    {
        ar & base_object<periodic>(*this) & minute;
    }
};
struct daily : periodic {
    void kind() const override {}
    void period() const override {}
    pt::time_duration time_of_day;
    template <class A>
    void serialize(A& ar, unsigned)
    {
        ar & base_object<periodic>(*this) & time_of_day;
    }
};
struct weekly : periodic {
    void kind() const override {}
    void period() const override {}
    pt::time_duration time_of_day;
    gr::greg_weekday weekday{0};
    template <class A>
    void serialize(A& ar, unsigned)
    {
        ar & base_object<periodic>(*this) & time_of_day & weekday;
    }
};
struct monthly : periodic {
    void kind() const override {}
    void period() const override {}
    pt::time_duration time_of_day;
    uint32_t day = 1;
    template <class A>
    void serialize(A& ar, unsigned)
    {
        ar & base_object<periodic>(*this) & time_of_day & day;
    }
};

BOOST_CLASS_VERSION(task, 2)
BOOST_CLASS_VERSION(job, 2)
BOOST_CLASS_VERSION(periodic, 2)
BOOST_CLASS_VERSION(monthly, 2)
BOOST_CLASS_EXPORT_GUID(log_task, "log_task_t")
BOOST_CLASS_EXPORT_GUID(scan_task, "qeskan_task_t")
BOOST_CLASS_EXPORT_GUID(run_task, "run_task_t")
BOOST_CLASS_EXPORT_GUID(start_job, "at_start_job_t")
BOOST_CLASS_EXPORT_GUID(relative_job, "relative_job_t")
BOOST_CLASS_EXPORT_GUID(every_n, "every_n_mins_job_t")
BOOST_CLASS_EXPORT_GUID(hourly, "hourly_job_t")
BOOST_CLASS_EXPORT_GUID(daily, "daily_job_t")
BOOST_CLASS_EXPORT_GUID(weekly, "weekly_job_t")
BOOST_CLASS_EXPORT_GUID(monthly, "monthly_job_t")

namespace {

template <class T>
void write(const std::string& path, const T& object)
{
    std::ofstream out(path, std::ios::binary);
    {
        boost::archive::text_oarchive ar(out);
        ar << object;
    }
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

log_task* logged(const std::string& id, const std::string& message = "backup done")
{
    auto* t = new log_task;
    t->name = "job " + id;
    t->id = id;
    t->message = message;
    return t;
}

template <class J>
J* periodic_job(task* what, bool critical, const char* next_launch, bool use_utc)
{
    auto* j = new J;
    j->what.p = what;
    j->critical = critical;
    j->next_launch = pt::time_from_string(next_launch);
    j->use_utc = use_utc;
    return j;
}

// Writes the set of the one object, then frees it.
template <class T>
void write_one(const std::string& path, T* object)
{
    const std::unique_ptr<T> owned(object);
    write(path, std::set<held<T>>{{object}});
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: archive_writer DIR\n";
        return 2;
    }
    const std::string dir = argv[1];

    auto* start = new start_job;
    start->what.p = logged("1", "start message");
    start->run_once = true;
    write_one<start_job>(dir + "/start.txt", start);

    auto* run = new run_task;
    run->name = "run \"it\"";
    run->id = "2";
    run->command = "/bin/sh -c 'exit 3'";
    run->synchronous = true;
    auto* relative = new relative_job;
    relative->what.p = run;
    relative->after = "1";
    relative->in_minutes = 15;
    write_one<relative_job>(dir + "/relative.txt", relative);

    auto* every = periodic_job<every_n>(logged("3"), true, "2024-03-06 09:10:00", true);
    every->minutes = 10;
    write_one<periodic>(dir + "/every_n_mins.txt", every);

    auto* each_hour = periodic_job<hourly>(logged("4"), false, "2024-03-06 09:30:00", false);
    each_hour->minute = 30;
    write_one<periodic>(dir + "/hourly.txt", each_hour);

    auto* each_day = periodic_job<daily>(logged("5"), false, "2024-03-06 10:00:00", false);
    each_day->run_once = true;
    each_day->time_of_day = pt::hours(10);
    write_one<periodic>(dir + "/daily.txt", each_day);

    auto* each_week = periodic_job<weekly>(logged("6"), false, "2024-03-13 07:45:00", false);
    each_week->time_of_day = pt::hours(7) + pt::minutes(45);
    each_week->weekday = gr::greg_weekday(3);
    write_one<periodic>(dir + "/weekly.txt", each_week);

    auto* scan = new scan_task;
    scan->name = "scan";
    scan->id = "7";
    scan->settings = "ScanType=full";
    auto* each_month = periodic_job<monthly>(scan, false, "2024-03-15 23:59:00", false);
    each_month->time_of_day = pt::hours(23) + pt::minutes(59);
    each_month->day = 15;
    write_one<periodic>(dir + "/monthly.txt", each_month);

    write(dir + "/once_executed.txt", std::set<std::string>{"5", "7"});
    return 0;
}
