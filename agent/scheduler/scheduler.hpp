#pragma once
// The scheduler service: the jobs of the server's schedule, launched at agent
// start, by one wake-up timer or at the server's order, every launch reported
// to the server as a job result, the jobs kept in the state cache.
//
// Made by create() and held by a boost::shared_ptr; the owner keeps it for the
// agent's life. Every member runs on the owner's io thread; timer handlers and
// task completions hold a shared reference. set_schedule and
// execute_instant_job are for the authenticated server session only (see
// scheduler_links.hpp).

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <map>
#include <set>
#include <string>

#include "agent/scheduler/job.hpp"
#include "agent/scheduler/schedule_value.hpp"
#include "agent/scheduler/scheduler_links.hpp"
#include "agent/scheduler/task.hpp"
#include "network/timers/steady.hpp"

using launch_times_t = std::map<std::string, boost::posix_time::ptime>;

class scheduler_t : public boost::enable_shared_from_this<scheduler_t> {
public:
    using periodic_set_t = std::set<boost::intrusive_ptr<periodic_job_t>>;
    using start_set_t = std::set<boost::intrusive_ptr<at_start_job_t>>;
    using relative_set_t = std::set<boost::intrusive_ptr<relative_job_t>>;
    using running_set_t = std::set<boost::intrusive_ptr<job_t>>;
    using id_set_t = std::set<std::string>;

    static boost::shared_ptr<scheduler_t> create(scheduler_owner_link_t& owner);
    ~scheduler_t();
    scheduler_t(const scheduler_t&) = delete;
    scheduler_t& operator=(const scheduler_t&) = delete;

    // Called by every configuration pass; the first call with true restores
    // the jobs, launches the start jobs and starts scheduling, once per
    // process.
    void start(bool first_pass);
    // Ends scheduling and saves the jobs once started (a failed save is
    // logged); running tasks finish on their own.
    void stop();
    // Cancels the scans of running scan tasks.
    void cancel_qeskan_tasks();

    // SCHEDULE: replaces the schedule. A text that does not decode or parse
    // leaves the current jobs as they are (Error line).
    void set_schedule(const std::string& text);
    // EXECUTEJOB: runs the text's one job at once; failures are logged.
    void execute_instant_job(const std::string& text);

    // Splits the schedule text into records and groups their values;
    // raises std::exception's kinds on malformed text.
    static void decode_schedule(std::string text, schedule_items_t& items);
    // Builds the jobs of every item into the sets and renews the
    // once-executed set.
    void parse_schedule(const schedule_items_t& items, const launch_times_t& launch_times);
    // The item's task, null for a task class not supported.
    boost::intrusive_ptr<qe_task_t> parse_task(const std::string& id, const schedule_section_t& action);
    void parse_job(const schedule_section_t& time, bool critical, bool run_once,
                   const boost::posix_time::ptime& launch_time, boost::intrusive_ptr<qe_task_t> task);

    void start_scheduling();
    void arm_timer(const scheduler_time_t& now);
    // Posts the job's task; never runs it inline.
    void execute(const boost::intrusive_ptr<job_t>& job);
    void on_job_finished(boost::intrusive_ptr<job_t> job, const boost::system::error_code& ec);
    launch_times_t relative_times() const;

    // The persisted schedule: writes the four sets into the cache, restores
    // them, converts the deprecated files.
    void serialize();
    void load();
    void load_deprecated();

    const periodic_set_t& periodic_jobs() const { return periodic_; }
    const start_set_t& start_jobs() const { return start_; }
    const relative_set_t& relative_jobs() const { return relative_; }
    const running_set_t& running_jobs() const { return running_; }
    const id_set_t& once_executed() const { return once_executed_; }
    bool stopped() const { return stopped_; }
    // Whether a wake-up is pending, and the ticks until it (0 when it is due
    // or none is pending).
    bool wait_pending() const { return wait_pending_; }
    int64_t wakeup_in() const;

    // Archives of the sets, the stored form of each byte field.
    std::string save_start() const;
    std::string save_periodic() const;
    std::string save_once_executed() const;
    std::string save_relative() const;
    void read_start(const void* data, size_t size);
    void read_periodic(const void* data, size_t size);
    void read_once_executed(const void* data, size_t size);
    void read_relative(const void* data, size_t size);

private:
    explicit scheduler_t(scheduler_owner_link_t& owner);

    void on_scheduler_timer(const boost::system::error_code& ec);
    // schedule_afresh / schedule_next with the failure of one job logged and
    // contained, so that the other jobs are scheduled and the wait re-armed.
    void schedule_job_afresh(periodic_job_t& job, const scheduler_time_t& now);
    void schedule_job_next(periodic_job_t& job, const scheduler_time_t& now);
    void report_still_running(const job_t& job);
    // Run-once ids are saved as soon as they change.
    void save_after_change();

    scheduler_owner_link_t& owner_;
    network::timers::sh_steady timer_;
    bool stopped_ = false;
    bool started_ = false;
    bool wait_pending_ = false;
    periodic_set_t periodic_;
    id_set_t once_executed_;
    running_set_t running_;
    start_set_t start_;
    relative_set_t relative_;
};
