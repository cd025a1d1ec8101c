#include "agent/scheduler/scheduler.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <utility>

#include "agent/scheduler/detail/log.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/log/agent_log.hpp"

namespace pt = boost::posix_time;
using scheduler_detail::loggable;

namespace {

std::string job_name(const job_t& job) { return "\"" + loggable(job.task ? job.task->name : std::string()) + "\""; }

int64_t to_ticks(const pt::time_duration& d) { return d.total_microseconds() * 100; }

}  // namespace

boost::shared_ptr<scheduler_t> scheduler_t::create(scheduler_owner_link_t& owner)
{
    return boost::shared_ptr<scheduler_t>(new scheduler_t(owner));
}

scheduler_t::scheduler_t(scheduler_owner_link_t& owner)
    : owner_(owner), timer_(network::timers::make_steady(owner.get_io_context().get_executor()))
{
}

scheduler_t::~scheduler_t() { timer_->cancel(); }

void scheduler_t::start(bool first_pass)
{
    // At-start jobs run once per process, also when a failed first pass is
    // repeated.
    if (!first_pass || started_)
        return;
    // A load that fails leaves the scheduler unstarted and empty: the
    // repeated pass loads again.
    try {
        load();
    } catch (...) {
        start_.clear();
        periodic_.clear();
        relative_.clear();
        once_executed_.clear();
        throw;
    }
    started_ = true;
    cf_log(cf_log_t::Debug, "[Scheduler] ",
           [&] { return "Have " + std::to_string(start_.size()) + " jobs to run at start"; });
    for (const auto& job : start_)
        execute(job);
    start_scheduling();
}

void scheduler_t::stop()
{
    stopped_ = true;
    timer_->cancel();
    wait_pending_ = false;
    // Before the first start, with no schedule set since, nothing was loaded:
    // saving would replace the stored jobs with empty sets (and, without a
    // cache directory yet, fail the stop sequence).
    const bool holds_jobs = !start_.empty() || !periodic_.empty() || !relative_.empty() || !once_executed_.empty();
    if (started_ || holds_jobs)
        save_after_change();
}

void scheduler_t::cancel_qeskan_tasks()
{
    for (const auto& job : running_)
        if (const auto* scan = dynamic_cast<const qeskan_task_t*>(job->task.get()); scan && scan->scan_task)
            owner_.get_scanner().cancel_scantask(*scan->scan_task);
}

void scheduler_t::schedule_job_afresh(periodic_job_t& job, const scheduler_time_t& now)
{
    try {
        job.schedule_afresh(now.in_zone(job.use_utc));
        return;
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, "[Scheduler] ",
               [&] { return "Cannot schedule task " + job_name(job) + ": " + current_exception_text(e); });
    }
    // A monthly day that this month lacks: the first month that has it.
    if (auto* monthly = dynamic_cast<monthly_job_t*>(&job)) {
        try {
            monthly->schedule_in_month_with_day(now.in_zone(job.use_utc));
            return;
        } catch (const std::exception&) {
        }
    }
    // Never due until scheduling starts again.
    job.next_launch = pt::not_a_date_time;
}

void scheduler_t::schedule_job_next(periodic_job_t& job, const scheduler_time_t& now)
{
    try {
        job.schedule_next(now.in_zone(job.use_utc));
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, "[Scheduler] ",
               [&] { return "Cannot schedule task " + job_name(job) + ": " + current_exception_text(e); });
        // next_launch is still the launch just made: start over, so that the
        // job cannot stay due.
        schedule_job_afresh(job, now);
    }
}

void scheduler_t::start_scheduling()
{
    const scheduler_time_t now = scheduler_time();
    cf_log(cf_log_t::Debug, "[Scheduler] ", [&] { return "Starting scheduling, now: " + time_text(now.local); });
    for (const auto& job : periodic_) {
        if (job->broken) {
            cf_log(cf_log_t::Warning, "[Scheduler] ", [&] { return "Skip broken task " + job_name(*job); });
            continue;
        }
        if (job->critical && !job->next_launch.is_not_a_date_time() && job->due(now)) {
            cf_log(cf_log_t::Debug, "[Scheduler] ",
                   [&] { return "Critical task " + job_name(*job) + " missed, will be run now"; });
            execute(job);
        }
        schedule_job_afresh(*job, now);
    }
    arm_timer(now);
}

void scheduler_t::arm_timer(const scheduler_time_t& now)
{
    if (stopped_ || (periodic_.empty() && relative_.empty()))
        return;
    // Each launch is compared in its job's zone.
    pt::time_duration wait = pt::minutes(30);
    const auto skipped = [this](const boost::intrusive_ptr<job_t>& job) {
        return job->run_once && running_.count(job) != 0;
    };
    for (const auto& job : periodic_)
        if (!job->broken && !skipped(job) && !job->next_launch.is_special())
            wait = std::min(wait, job->until_launch(now));
    for (const auto& job : relative_)
        if (!job->launch_time.is_special() && !skipped(job))
            wait = std::min(wait, job->launch_time - now.local);
    if (wait < pt::seconds(1))
        wait = pt::seconds(1);
    cf_log(cf_log_t::Debug, "[Scheduler] ", [&] { return "Time until next scheduler wakeup: " + time_text(wait); });
    timer_->expires_after(to_ticks(wait));
    wait_pending_ = true;
    auto self = shared_from_this();
    timer_->async_wait([self](const boost::system::error_code& ec) { self->on_scheduler_timer(ec); });
}

int64_t scheduler_t::wakeup_in() const { return wait_pending_ ? timer_->expires_from_now() : 0; }

void scheduler_t::report_still_running(const job_t& job)
{
    cf_log(cf_log_t::Warning, "[Scheduler] ", [&] { return "Job " + job_name(job) + " is still running, skipping"; });
    owner_.get_msg_queue().add_jobx_cmd({false, job.task->name, job.task->id, "Job is still running"});
}

void scheduler_t::on_scheduler_timer(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    wait_pending_ = false;
    const scheduler_time_t now = scheduler_time();
    cf_log(cf_log_t::Debug, "[Scheduler] ",
           [&] { return "Timer expired, will check jobs, now: " + time_text(now.local); });
    // Launches only post their tasks, so the sets stay as they are while
    // they are walked. Whatever one job raises, the wait is armed again.
    try {
        for (const auto& job : periodic_) {
            if (job->broken || !job->due(now))
                continue;
            if (running_.count(job)) {
                report_still_running(*job);
            } else {
                cf_log(cf_log_t::Debug, "[Scheduler] ", [&] {
                    return "Job " + job_name(*job) + " scheduled to " + time_text(job->next_launch) +
                           " has to be run now";
                });
                execute(job);
            }
            schedule_job_next(*job, now);
        }
        for (const auto& job : relative_) {
            if (job->launch_time.is_special() || now.local < job->launch_time)
                continue;
            const pt::ptime due = std::exchange(job->launch_time, pt::not_a_date_time);
            if (running_.count(job)) {
                report_still_running(*job);
            } else {
                cf_log(cf_log_t::Debug, "[Scheduler] ", [&] {
                    return "Job " + job_name(*job) + " scheduled to " + time_text(due) + " has to be run now";
                });
                execute(job);
            }
        }
    } catch (...) {
        arm_timer(now);
        throw;
    }
    arm_timer(now);
}

void scheduler_t::execute(const boost::intrusive_ptr<job_t>& job)
{
    // Exactly one completion per launch, also when the task raises after it
    // has completed.
    auto done = std::make_shared<bool>(false);
    auto self = shared_from_this();
    task_done_t on_done = [self, job, done](const boost::system::error_code& ec) {
        if (std::exchange(*done, true))
            return;
        self->on_job_finished(job, ec);
    };
    running_.insert(job);
    boost::asio::post(owner_.get_io_context(), [self, job, on_done]() {
        try {
            job->task->run(on_done, self->owner_);
        } catch (const std::exception& e) {
            on_done(exception_to_error_code(e));
        } catch (...) {
            on_done(exception_ptr_to_error_code(std::current_exception()));
        }
    });
}

void scheduler_t::on_job_finished(boost::intrusive_ptr<job_t> job, const boost::system::error_code& ec)
{
    running_.erase(job);
    const qe_task_t& task = *job->task;
    const std::string text = task.has_status() ? task.status() : ec.message();
    owner_.get_msg_queue().add_jobx_cmd({!ec, task.name, task.id, text});
    if (job->run_once) {
        const std::string id = task.id;
        once_executed_.insert(id);
        const auto same_item = [&id](const auto& other) { return other->task && other->task->id == id; };
        std::erase_if(periodic_, same_item);
        std::erase_if(start_, same_item);
        std::erase_if(relative_, same_item);
        save_after_change();
    }
    const scheduler_time_t now = scheduler_time();
    bool armed = false;
    for (const auto& relative : relative_)
        if (relative->after == task.id) {
            relative->launch_time = now.local + pt::minutes(relative->in_minutes);
            armed = true;
        }
    if (armed)
        arm_timer(now);
}

void scheduler_t::save_after_change()
{
    try {
        serialize();
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, "[Scheduler] ",
               [&] { return std::string("Cannot save scheduler jobs: ") + current_exception_text(e); });
    }
}

launch_times_t scheduler_t::relative_times() const
{
    launch_times_t times;
    for (const auto& job : relative_)
        if (!job->launch_time.is_special())
            times.emplace(job->task->id, job->launch_time);
    return times;
}
