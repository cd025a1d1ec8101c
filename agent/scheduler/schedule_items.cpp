// The items of a decoded schedule turned into jobs and tasks, and the two
// entry points of the server's schedule commands.

#include <boost/date_time/posix_time/posix_time.hpp>
#include <stdexcept>

#include "agent/scheduler/detail/log.hpp"
#include "agent/scheduler/scheduler.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/log/agent_log.hpp"

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;
using scheduler_detail::loggable;

namespace {

constexpr uint32_t state_enabled = 1;
constexpr uint32_t state_critical = 2;
constexpr uint32_t state_run_once = 4;

const std::string& text_of(const schedule_section_t& section, const char* key)
{
    return get_value<std::string>(section, key);
}
uint32_t number_of(const schedule_section_t& section, const char* key) { return get_value<uint32_t>(section, key); }

pt::time_duration time_of_day(const schedule_section_t& time)
{
    const uint32_t hour = number_of(time, "Hour");
    const uint32_t minute = number_of(time, "Minute");
    return pt::minutes(static_cast<int64_t>(hour) * 60 + minute);
}

// The server counts 0 = Monday .. 6 = Sunday, the calendar 0 = Sunday.
gr::greg_weekday server_weekday(uint32_t day)
{
    if (day > 6)
        throw std::out_of_range("Weekday is out of range 0..6");
    return gr::greg_weekday(static_cast<unsigned short>(day == 6 ? 0 : day + 1));
}

}  // namespace

boost::intrusive_ptr<qe_task_t> scheduler_t::parse_task(const std::string& id, const schedule_section_t& action)
{
    const std::string& task_class = text_of(action, "Class");
    const std::string& name = text_of(action, "Name");
    if (task_class == "log_job_t")
        return new log_task_t(name, id, text_of(action, "Log"));
    if (task_class == "qeskan_job_t")
        return new qeskan_task_t(name, id, text_of(action, "ScanMode"));
    if (task_class == "run_job_t") {
        const std::string& args = text_of(action, "Args");
        const std::string& path = text_of(action, "Path");
        const bool synchronous = get_value<bool>(action, "Synchronous");
        return new run_task_t(name, id, path + " " + args, synchronous);
    }
    cf_log(cf_log_t::Debug, "[Scheduler] ",
           [&] { return "Task class \"" + loggable(task_class) + "\" is not supported, skipped"; });
    return nullptr;
}

void scheduler_t::parse_job(const schedule_section_t& time, bool critical, bool run_once,
                            const pt::ptime& launch_time, boost::intrusive_ptr<qe_task_t> task)
{
    const std::string& job_class = text_of(time, "Class");
    if (job_class == "at_start_job_t") {
        start_.insert(new at_start_job_t(task, run_once));
        return;
    }
    if (job_class == "in_N_mins_after_job_t") {
        const std::string& after = text_of(time, "After");
        const uint32_t in = number_of(time, "In");
        relative_.insert(new relative_job_t(task, run_once, after, in, launch_time));
        return;
    }
    const auto utc = time.find("UseUTC");
    const bool use_utc = utc != time.end() && boost::get<bool>(utc->second);
    boost::intrusive_ptr<periodic_job_t> job;
    if (job_class == "every_N_mins_job_t") {
        const uint32_t every = number_of(time, "Every");
        job = new every_n_mins_job_t(task, critical, run_once, use_utc, every == 0 ? 1 : every);
    } else if (job_class == "hourly_job_t") {
        job = new hourly_job_t(task, critical, run_once, use_utc, number_of(time, "Minute"));
    } else if (job_class == "daily_job_t") {
        job = new daily_job_t(task, critical, run_once, use_utc, time_of_day(time));
    } else if (job_class == "weekly_job_t") {
        const gr::greg_weekday weekday = server_weekday(number_of(time, "Day"));
        job = new weekly_job_t(task, critical, run_once, use_utc, time_of_day(time), weekday);
    } else if (job_class == "monthly_job_t") {
        const uint32_t day = number_of(time, "Day");
        job = new monthly_job_t(task, critical, run_once, use_utc, time_of_day(time), day);
    } else {
        cf_log(cf_log_t::Error, "[Scheduler] ",
               [&] { return "Scheduling policy \"" + loggable(job_class) + "\" is not supported"; });
        return;
    }
    periodic_.insert(job);
}

void scheduler_t::parse_schedule(const schedule_items_t& items, const launch_times_t& launch_times)
{
    id_set_t executed;
    for (const auto& [id, item] : items) {
        if (id == "%Z" || id == "0")
            continue;
        try {
            const uint32_t state = number_of(find_section(item, "Job"), "State");
            if (!(state & state_enabled)) {
                cf_log(cf_log_t::Debug, "[Scheduler] ",
                       [&] { return "Skipping disabled job with id " + loggable(id); });
                continue;
            }
            if ((state & state_run_once) && once_executed_.count(id)) {
                executed.insert(id);
                cf_log(cf_log_t::Debug, "[Scheduler] ",
                       [&] { return "Skipping once executed job with id " + loggable(id); });
                continue;
            }
            auto task = parse_task(id, find_section(item, "Action"));
            if (!task)
                continue;
            const auto inherited = launch_times.find(id);
            const pt::ptime launch_time = inherited == launch_times.end() ? pt::ptime() : inherited->second;
            parse_job(find_section(item, "Time"), (state & state_critical) != 0, (state & state_run_once) != 0,
                      launch_time, task);
        } catch (const std::exception& e) {
            cf_log(cf_log_t::Error, "[Scheduler] ",
                   [&] { return "Skipping unparsable item with id " + loggable(id) + ": " + loggable(e.what()); });
        }
    }
    once_executed_.swap(executed);
}

void scheduler_t::set_schedule(const std::string& text)
{
    // Decoded and parsed into fresh sets: a schedule that fails leaves the
    // current one in force.
    const launch_times_t launch_times = relative_times();
    periodic_set_t old_periodic;
    start_set_t old_start;
    relative_set_t old_relative;
    id_set_t old_executed = once_executed_;
    old_periodic.swap(periodic_);
    old_start.swap(start_);
    old_relative.swap(relative_);
    try {
        schedule_items_t items;
        decode_schedule(text, items);
        parse_schedule(items, launch_times);
    } catch (const std::exception& e) {
        periodic_.swap(old_periodic);
        start_.swap(old_start);
        relative_.swap(old_relative);
        once_executed_.swap(old_executed);
        cf_log(cf_log_t::Error, "[Scheduler] ",
               [&] { return std::string("Schedule parse failed: ") + loggable(e.what()); });
        return;
    }
    start_scheduling();
    serialize();
}

void scheduler_t::execute_instant_job(const std::string& text)
{
    try {
        schedule_items_t items;
        decode_schedule(text, items);
        if (items.size() != 1)
            throw std::runtime_error("Unexpected number of tasks");
        const auto& [id, item] = *items.begin();
        auto task = parse_task(id, find_section(item, "Action"));
        if (!task)
            throw std::runtime_error("Unsupported task class");
        execute(new instant_job_t(task));
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, "[Scheduler] ",
               [&] { return std::string("Cannot execute instant job: ") + loggable(e.what()); });
    }
}
