// The job sets in field `scheduler` of the cache's State: one text archive
// of boost.serialization per set, with the classes' export keys and versions
// below. Both are a stored format: older records are read by their version.

#include <algorithm>
#include <boost/archive/text_oarchive.hpp>
#include <boost/date_time/gregorian/greg_serialize.hpp>
#include <boost/date_time/posix_time/time_serialize.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/version.hpp>
#include <boost/system/system_error.hpp>
#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "agent/scheduler/detail/log.hpp"
#include "agent/scheduler/detail/schedule_archive.hpp"
#include "agent/scheduler/scheduler.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/app/intrusive_ptr_serialization.hpp"
#include "frame/app/persisted_keys.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"

namespace {

// Whether the object behind `p` is a T: a damaged archive can name an object
// of another class by its object id, which the library hands out as a T*.
// Every class here has ref_counted_t as its first and only base chain.
template <class T>
bool really_is(const T* p)
{
    return p && dynamic_cast<const T*>(static_cast<const ref_counted_t*>(p)) != nullptr;
}

}  // namespace

template <class Archive>
void qe_task_t::serialize(Archive& ar, unsigned version)
{
    ar & name;
    if (version >= 2)
        ar & id;
}

template <class Archive>
void log_task_t::serialize(Archive& ar, unsigned)
{
    ar & boost::serialization::base_object<qe_task_t>(*this);
    ar & message;
}

template <class Archive>
void qeskan_task_t::serialize(Archive& ar, unsigned)
{
    ar & boost::serialization::base_object<qe_task_t>(*this);
    ar & settings;
}

template <class Archive>
void run_task_t::serialize(Archive& ar, unsigned)
{
    ar & boost::serialization::base_object<qe_task_t>(*this);
    ar & command;
    ar & synchronous;
}

template <class Archive>
void job_t::serialize(Archive& ar, unsigned version)
{
    ar & task;
    // A task pointer that names an object of another class (a job, itself
    // perhaps) is given back untaken.
    if (Archive::is_loading::value && task && !really_is(task.get())) {
        ref_counted_t::disown(task.detach());
        throw std::runtime_error("task of another class in scheduler archive");
    }
    if (version >= 2)
        ar & run_once;
}

template <class Archive>
void at_start_job_t::serialize(Archive& ar, unsigned)
{
    ar & boost::serialization::base_object<job_t>(*this);
}

template <class Archive>
void relative_job_t::serialize(Archive& ar, unsigned)
{
    ar & boost::serialization::base_object<job_t>(*this);
    ar & after;
    ar & in_minutes;
}

template <class Archive>
void periodic_job_t::serialize(Archive& ar, unsigned version)
{
    ar & boost::serialization::base_object<job_t>(*this);
    ar & critical;
    ar & next_launch;
    if (version >= 2)
        ar & use_utc;
}

template <class Archive>
void every_n_mins_job_t::serialize(Archive& ar, unsigned)
{
    ar & boost::serialization::base_object<periodic_job_t>(*this);
    ar & minutes;
}

template <class Archive>
void hourly_job_t::serialize(Archive& ar, unsigned)
{
    ar & boost::serialization::base_object<periodic_job_t>(*this);
    ar & minute;
}

template <class Archive>
void daily_job_t::serialize(Archive& ar, unsigned)
{
    ar & boost::serialization::base_object<periodic_job_t>(*this);
    ar & time_of_day;
}

template <class Archive>
void weekly_job_t::serialize(Archive& ar, unsigned)
{
    ar & boost::serialization::base_object<periodic_job_t>(*this);
    ar & time_of_day;
    ar & weekday;
}

template <class Archive>
void monthly_job_t::serialize(Archive& ar, unsigned version)
{
    ar & boost::serialization::base_object<periodic_job_t>(*this);
    ar & time_of_day;
    if (version >= 2)
        ar & day;
    else if constexpr (Archive::is_loading::value)
        broken = true;
}

BOOST_CLASS_VERSION(qe_task_t, 2)
BOOST_CLASS_VERSION(job_t, 2)
BOOST_CLASS_VERSION(periodic_job_t, 2)
BOOST_CLASS_VERSION(monthly_job_t, 2)

BOOST_CLASS_EXPORT_IMPLEMENT(log_task_t)
BOOST_CLASS_EXPORT_IMPLEMENT(qeskan_task_t)
BOOST_CLASS_EXPORT_IMPLEMENT(run_task_t)
BOOST_CLASS_EXPORT_IMPLEMENT(at_start_job_t)
BOOST_CLASS_EXPORT_IMPLEMENT(relative_job_t)
BOOST_CLASS_EXPORT_IMPLEMENT(every_n_mins_job_t)
BOOST_CLASS_EXPORT_IMPLEMENT(hourly_job_t)
BOOST_CLASS_EXPORT_IMPLEMENT(daily_job_t)
BOOST_CLASS_EXPORT_IMPLEMENT(weekly_job_t)
BOOST_CLASS_EXPORT_IMPLEMENT(monthly_job_t)

namespace {

const char* const start_file = "start";
const char* const periodic_file = "periodic";

// Numbers and texts of the archive never follow the process locale.
template <class Set>
std::string save_set(const Set& set)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    {
        boost::archive::text_oarchive archive(out);
        archive << set;
    }
    return out.str();
}

template <class Set>
void read_set(Set& set, const void* data, size_t size)
{
    ref_counted_t::orphan_guard orphans;
    schedule_iarchive archive(std::string_view(static_cast<const char*>(data), size));
    archive >> set;
}

// Keeps the jobs of a set that are jobs and hold a task; the others are
// dropped, also when the read fails half-way, with their task pointer let go
// first (a damaged archive can make a job its own task).
template <class Set>
void keep_sound_jobs(Set& set)
{
    for (auto it = set.begin(); it != set.end();) {
        const auto& job = *it;
        if (really_is(job.get()) && really_is(job->task.get())) {
            ++it;
            continue;
        }
        if (really_is(job.get()))
            job->task.reset();
        it = set.erase(it);
    }
}

template <class Set>
void read_jobs(Set& set, const void* data, size_t size)
{
    struct guard_t {
        Set& set;
        ~guard_t() { keep_sound_jobs(set); }
    } guard{set};
    read_set(set, data, size);
}

}  // namespace

std::string scheduler_t::save_start() const { return save_set(start_); }
std::string scheduler_t::save_periodic() const { return save_set(periodic_); }
std::string scheduler_t::save_once_executed() const { return save_set(once_executed_); }
std::string scheduler_t::save_relative() const { return save_set(relative_); }

void scheduler_t::read_start(const void* data, size_t size) { read_jobs(start_, data, size); }
void scheduler_t::read_periodic(const void* data, size_t size) { read_jobs(periodic_, data, size); }
void scheduler_t::read_once_executed(const void* data, size_t size) { read_set(once_executed_, data, size); }
void scheduler_t::read_relative(const void* data, size_t size) { read_jobs(relative_, data, size); }

void scheduler_t::serialize()
{
    cf_log(cf_log_t::Debug, "[Scheduler] ", "Scheduler: serializing scheduler jobs");
    scheduler_record_t record;
    record.version = 1;
    record.start = save_start();
    record.periodic = save_periodic();
    record.once_executed = save_once_executed();
    record.relative = save_relative();
    owner_.get_cache_manager().write_scheduler(&record);
}

void scheduler_t::load()
{
    scheduler_cache_link_t& cache = owner_.get_cache_manager();
    const std::optional<scheduler_record_t> record = cache.scheduler();
    if (!record) {
        load_deprecated();
        return;
    }
    try {
        if (record->version != 1u || !record->start || !record->periodic)
            throw cf_system_error_t(zv::make_error_code(zv::EC_DATA_CORRUPTED), "scheduler");
        read_start(record->start->data(), record->start->size());
        read_periodic(record->periodic->data(), record->periodic->size());
        if (record->once_executed)
            read_once_executed(record->once_executed->data(), record->once_executed->size());
        if (record->relative)
            read_relative(record->relative->data(), record->relative->size());
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, "[Scheduler] ",
               [&] { return std::string("Cannot load scheduler jobs: ") + current_exception_text(e); });
        cache.write_scheduler(nullptr);
    }
}

void scheduler_t::load_deprecated()
{
    scheduler_cache_link_t& cache = owner_.get_cache_manager();
    const struct {
        const char* file;
        void (scheduler_t::*read)(const void*, size_t);
        const char* converted;
        const char* failed;
    } files[] = {
        {start_file, &scheduler_t::read_start, "Converted scheduler start jobs cache",
         "Cannot load start jobs from deprecated cache: "},
        {periodic_file, &scheduler_t::read_periodic, "Converted scheduler periodic jobs cache",
         "Cannot load periodic jobs from deprecated cache: "},
    };
    for (const auto& f : files) {
        try {
            if (cache.deprecated_exists(f.file)) {
                cache.deprecated_read(f.file, [&](const void* data, unsigned size) { (this->*f.read)(data, size); });
                serialize();
                cf_log(cf_log_t::Debug, "[Scheduler] ", f.converted);
            }
        } catch (const std::exception& e) {
            cf_log(cf_log_t::Error, "[Scheduler] ", [&] { return f.failed + std::string(current_exception_text(e)); });
        }
        // A file that stays is read again at the next start; the jobs
        // converted from it are kept all the same.
        try {
            cache.deprecated_remove(f.file);
        } catch (const std::exception& e) {
            cf_log(cf_log_t::Error, "[Scheduler] ", [&] {
                return std::string("Cannot remove deprecated scheduler file \"") + f.file +
                       "\": " + current_exception_text(e);
            });
        }
    }
}
