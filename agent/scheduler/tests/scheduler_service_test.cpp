#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "agent/scheduler/scheduler.hpp"
#include "frame/app/error_category.hpp"
#include "network/timers/manual_time.hpp"
#include "scheduler_test_support.hpp"

namespace {

namespace pt = boost::posix_time;
using std::chrono::minutes;
using std::chrono::seconds;

// A task that raises from run, after completing when asked to.
class throwing_task_t : public qe_task_t {
public:
    throwing_task_t(bool complete_first) : qe_task_t("thrower", "66"), complete_first_(complete_first) {}
    void run(task_done_t on_done, scheduler_owner_link_t&) override
    {
        ++runs;
        if (complete_first_)
            on_done({});
        throw std::logic_error("task broke");
    }
    int runs = 0;

private:
    bool complete_first_;
};

class SchedulerService : public ::testing::Test {
protected:
    SchedulerService()
    {
        time.clock().set_realtime_ns(epoch_of("2024-03-06 09:00:00 UTC") * 1000000000);
        // Run tasks never end on their own: the test ends them.
        owner.starter = [this](boost::asio::io_context&, scheduler_owner_link_t::exit_handler_t handler,
                               const std::string&) {
            exits.push_back(std::move(handler));
            return 4321;
        };
    }

    // Moves the clock and runs what falls due.
    void advance(std::chrono::seconds d)
    {
        time.advance(d);
        settle();
    }
    // Runs the wake-up that fell due, if any, then every handler that is ready.
    void settle()
    {
        network::timers::run_until(owner.io,
                                   [&] { return !scheduler->wait_pending() || scheduler->wakeup_in() > 0; });
        owner.io.restart();
        while (owner.io.poll() > 0) {
        }
    }

    pt::ptime now() const { return scheduler_clock(); }
    std::vector<job_result_t>& results() { return owner.queue.results; }
    lines_t wakeups() { return log.containing("Time until next scheduler wakeup"); }

    periodic_job_t& only_periodic()
    {
        EXPECT_EQ(scheduler->periodic_jobs().size(), 1u);
        return **scheduler->periodic_jobs().begin();
    }

    static job_result_t ok(const std::string& name, const std::string& id) { return {true, name, id, "Success"}; }

    tz_scope zone{"UTC"};
    network::timers::manual_time time;
    agent_log_capture log;
    fake_owner_t owner;
    std::vector<scheduler_owner_link_t::exit_handler_t> exits;
    boost::shared_ptr<scheduler_t> scheduler = scheduler_t::create(owner);
};

TEST_F(SchedulerService, StartRunsStartJobsOncePerProcess)
{
    owner.cache.field = scheduler_record_t{};
    {
        auto source = scheduler_t::create(owner);
        source->set_schedule(schedule_text_t().log_item("1", 1, "at_start_job_t").str());
    }
    log.take();
    scheduler->start(false);
    EXPECT_TRUE(log.lines().empty());
    scheduler->start(true);
    EXPECT_EQ(log.containing("jobs to run at start"), lines_t{"Debug: [Scheduler] Have 1 jobs to run at start"});
    EXPECT_EQ(log.containing("Starting scheduling"),
              lines_t{"Debug: [Scheduler] Starting scheduling, now: 2024-Mar-06 09:00:00"});
    // Nothing periodic: no wait.
    EXPECT_TRUE(wakeups().empty());
    EXPECT_EQ(scheduler->wakeup_in(), 0);
    // Launches are posted, not run inside start.
    EXPECT_TRUE(results().empty());
    settle();
    EXPECT_EQ(results(), std::vector<job_result_t>{ok("job 1", "1")});
    // A repeated first pass and later passes launch nothing again.
    scheduler->start(true);
    scheduler->start(false);
    settle();
    EXPECT_EQ(results().size(), 1u);
}

TEST_F(SchedulerService, AFailedLoadLeavesItUnstartedForTheRepeatedPass)
{
    // The start set reads, the periodic set does not, and the field cannot
    // be cleared: the first pass fails.
    {
        auto source = scheduler_t::create(owner);
        source->set_schedule(schedule_text_t().log_item("1", 1, "at_start_job_t").str());
    }
    owner.cache.field->periodic = "damaged";
    owner.cache.fail_writes = true;
    EXPECT_THROW(scheduler->start(true), boost::system::system_error);
    EXPECT_TRUE(scheduler->start_jobs().empty());
    settle();
    EXPECT_TRUE(results().empty());
    // The repeated first pass loads, launches the start job once and schedules.
    owner.cache.fail_writes = false;
    log.take();
    scheduler->start(true);
    EXPECT_EQ(log.containing("jobs to run at start"), lines_t{"Debug: [Scheduler] Have 1 jobs to run at start"});
    EXPECT_EQ(log.containing("Starting scheduling").size(), 1u);
    settle();
    EXPECT_EQ(results(), std::vector<job_result_t>{ok("job 1", "1")});
}

TEST_F(SchedulerService, WaitIsClampedToOneSecondAndThirtyMinutes)
{
    scheduler->set_schedule(schedule_text_t().log_item("1", 1, "daily_job_t").number("1", "Time", "Hour", 12).number(
        "1", "Time", "Minute", 0).str());
    EXPECT_EQ(wakeups(), lines_t{"Debug: [Scheduler] Time until next scheduler wakeup: 00:30:00"});
    EXPECT_EQ(scheduler->wakeup_in(), 30LL * 60 * 100000000);
    log.take();
    advance(minutes(30));
    EXPECT_EQ(log.containing("Timer expired"),
              lines_t{"Debug: [Scheduler] Timer expired, will check jobs, now: 2024-Mar-06 09:30:00"});
    EXPECT_EQ(wakeups(), lines_t{"Debug: [Scheduler] Time until next scheduler wakeup: 00:30:00"});
    EXPECT_TRUE(results().empty());

    // Due now or overdue: one second, never zero.
    only_periodic().next_launch = now() - pt::hours(1);
    log.take();
    scheduler->arm_timer(scheduler_time());
    EXPECT_EQ(wakeups(), lines_t{"Debug: [Scheduler] Time until next scheduler wakeup: 00:00:01"});
    only_periodic().next_launch = now();
    scheduler->arm_timer(scheduler_time());
    EXPECT_EQ(log.containing("wakeup").back(), "Debug: [Scheduler] Time until next scheduler wakeup: 00:00:01");
    only_periodic().next_launch = now() + pt::minutes(7);
    scheduler->arm_timer(scheduler_time());
    EXPECT_EQ(log.containing("wakeup").back(), "Debug: [Scheduler] Time until next scheduler wakeup: 00:07:00");
    // The replaced wait logs nothing and launches nothing.
    log.take();
    advance(minutes(6));
    EXPECT_TRUE(log.containing("Timer expired").empty());
    advance(seconds(61));
    EXPECT_EQ(log.containing("has to be run now"),
              lines_t{"Debug: [Scheduler] Job \"job 1\" scheduled to 2024-Mar-06 09:37:00 has to be run now"});
    EXPECT_EQ(results(), std::vector<job_result_t>{ok("job 1", "1")});
}

TEST_F(SchedulerService, DueJobStillRunningIsSkipped)
{
    scheduler->set_schedule(schedule_text_t()
                                .number("1", "Job", "State", 1)
                                .text("1", "Action", "Class", "run_job_t")
                                .text("1", "Action", "Name", "long")
                                .text("1", "Action", "Args", "420")
                                .text("1", "Action", "Path", "sleep")
                                .flag("1", "Action", "Synchronous", true)
                                .text("1", "Time", "Class", "every_N_mins_job_t")
                                .number("1", "Time", "Every", 5)
                                .log_item("2", 1, "every_N_mins_job_t")
                                .number("2", "Time", "Every", 5)
                                .str());
    advance(minutes(5));
    // Both due at the same second are launched at the same wake-up.
    EXPECT_EQ(owner.commands, std::vector<std::string>{"sleep 420"});
    EXPECT_EQ(results(), std::vector<job_result_t>{ok("job 2", "2")});
    EXPECT_EQ(scheduler->running_jobs().size(), 1u);
    log.take();
    advance(minutes(5));
    EXPECT_EQ(log.containing("still running"), lines_t{"Warning: [Scheduler] Job \"long\" is still running, skipping"});
    EXPECT_EQ(results().at(1), (job_result_t{false, "long", "1", "Job is still running"}));
    EXPECT_EQ(owner.commands.size(), 1u);
    // Planned as usual.
    for (const auto& job : scheduler->periodic_jobs())
        EXPECT_EQ(job->next_launch, at("2024-03-06 09:15:00"));
    ASSERT_EQ(exits.size(), 1u);
    exits[0]({}, 0);
    EXPECT_EQ(results().back(), (job_result_t{true, "long", "1", "Process exit code is #0"}));
    EXPECT_TRUE(scheduler->running_jobs().empty());
    advance(minutes(5));
    EXPECT_EQ(owner.commands.size(), 2u);
}

TEST_F(SchedulerService, CriticalJobsMissedWhileDown)
{
    const auto restored = [&](bool critical, const pt::ptime& next_launch) {
        auto s = scheduler_t::create(owner);
        s->set_schedule(schedule_text_t()
                            .log_item("1", critical ? 3 : 1, "daily_job_t")
                            .number("1", "Time", "Hour", 10)
                            .number("1", "Time", "Minute", 0)
                            .str());
        auto& job = **s->periodic_jobs().begin();
        job.next_launch = next_launch;
        s->stop();
        settle();
        results().clear();
        log.take();
        auto back = scheduler_t::create(owner);
        back->start(true);
        settle();
        return back;
    };
    time.clock().set_realtime_ns(epoch_of("2024-03-06 11:00:00 UTC") * 1000000000);
    auto critical = restored(true, at("2024-03-06 10:00:00"));
    EXPECT_EQ(log.containing("missed"), lines_t{"Debug: [Scheduler] Critical task \"job 1\" missed, will be run now"});
    EXPECT_EQ(results(), std::vector<job_result_t>{ok("job 1", "1")});
    EXPECT_EQ((*critical->periodic_jobs().begin())->next_launch, at("2024-03-07 10:00:00"));

    // A launch planned for this very second is made up too.
    auto exact = restored(true, at("2024-03-06 11:00:00"));
    EXPECT_EQ(results().size(), 1u);

    auto plain = restored(false, at("2024-03-06 10:00:00"));
    EXPECT_TRUE(log.containing("missed").empty());
    EXPECT_TRUE(results().empty());
    EXPECT_EQ((*plain->periodic_jobs().begin())->next_launch, at("2024-03-07 10:00:00"));
}

TEST_F(SchedulerService, RelativeJobsFollowCompletions)
{
    scheduler->set_schedule(schedule_text_t()
                                .log_item("17", 1, "hourly_job_t")
                                .number("17", "Time", "Minute", 0)
                                .log_item("18", 1, "in_N_mins_after_job_t")
                                .text("18", "Time", "After", "17")
                                .number("18", "Time", "In", 5)
                                .str());
    const auto& relative = **scheduler->relative_jobs().begin();
    advance(minutes(60) + seconds(7));
    // Item 17 ran at 10:00:07 (woken a little late).
    EXPECT_EQ(results(), std::vector<job_result_t>{ok("job 17", "17")});
    EXPECT_EQ(relative.launch_time, at("2024-03-06 10:05:07"));
    EXPECT_EQ(wakeups().back(), "Debug: [Scheduler] Time until next scheduler wakeup: 00:05:00");
    log.take();
    advance(minutes(5));
    EXPECT_EQ(log.containing("has to be run now"),
              lines_t{"Debug: [Scheduler] Job \"job 18\" scheduled to 2024-Mar-06 10:05:07 has to be run now"});
    EXPECT_EQ(results().back(), ok("job 18", "18"));
    EXPECT_TRUE(relative.launch_time.is_not_a_date_time());

    // A failed completion of item 17 (here an instant job of that id) arms it too.
    scheduler->on_job_finished(new instant_job_t(new throwing_task_t(false)), zv::make_error_code(zv::EC_NOT_READY));
    EXPECT_EQ(results().back().success, false);
    EXPECT_TRUE(relative.launch_time.is_not_a_date_time());  // id 66, not 17
    auto task = boost::intrusive_ptr<qe_task_t>(new log_task_t("x", "17", "m"));
    scheduler->on_job_finished(new instant_job_t(task), zv::make_error_code(zv::EC_NOT_READY));
    EXPECT_EQ(results().back(), (job_result_t{false, "x", "17", zv::make_error_code(zv::EC_NOT_READY).message()}));
    EXPECT_EQ(relative.launch_time, now() + pt::minutes(5));
}

TEST_F(SchedulerService, RunOnceJobsLeaveEverySetAndAreSaved)
{
    scheduler->set_schedule(schedule_text_t()
                                .log_item("4", 1 | 4, "every_N_mins_job_t")
                                .number("4", "Time", "Every", 1)
                                .log_item("4b", 1, "at_start_job_t")
                                .str());
    const int writes = owner.cache.writes;
    advance(minutes(1));
    EXPECT_EQ(results(), std::vector<job_result_t>{ok("job 4", "4")});
    EXPECT_TRUE(scheduler->periodic_jobs().empty());
    EXPECT_EQ(scheduler->once_executed(), scheduler_t::id_set_t{"4"});
    // The id is saved at once: a crash must not run it again.
    EXPECT_EQ(owner.cache.writes, writes + 1);
    auto back = scheduler_t::create(owner);
    back->load();
    EXPECT_EQ(back->once_executed(), scheduler_t::id_set_t{"4"});
    EXPECT_TRUE(back->periodic_jobs().empty());
    advance(minutes(5));
    EXPECT_EQ(results().size(), 1u);
}

TEST_F(SchedulerService, StopCancelsTheWaitAndSaves)
{
    scheduler->set_schedule(schedule_text_t()
                                .number("1", "Job", "State", 1)
                                .text("1", "Action", "Class", "run_job_t")
                                .text("1", "Action", "Name", "long")
                                .text("1", "Action", "Args", "")
                                .text("1", "Action", "Path", "work")
                                .flag("1", "Action", "Synchronous", true)
                                .text("1", "Time", "Class", "every_N_mins_job_t")
                                .number("1", "Time", "Every", 5)
                                .log_item("2", 1, "in_N_mins_after_job_t")
                                .text("2", "Time", "After", "1")
                                .number("2", "Time", "In", 1)
                                .str());
    advance(minutes(5));
    ASSERT_EQ(exits.size(), 1u);
    const int writes = owner.cache.writes;
    log.take();
    scheduler->stop();
    EXPECT_TRUE(scheduler->stopped());
    EXPECT_EQ(owner.cache.writes, writes + 1);
    EXPECT_EQ(log.take(), lines_t{"Debug: [Scheduler] Scheduler: serializing scheduler jobs"});
    advance(minutes(30));
    EXPECT_TRUE(log.lines().empty());
    // A completion after the stop still reports and arms, but waits no more.
    exits[0]({}, 2);
    EXPECT_EQ(results().back(), (job_result_t{true, "long", "1", "Process exit code is #2"}));
    EXPECT_FALSE((*scheduler->relative_jobs().begin())->launch_time.is_not_a_date_time());
    EXPECT_TRUE(wakeups().empty());
    EXPECT_EQ(scheduler->wakeup_in(), 0);
}

// A stop before the first start keeps the stored jobs as they are; a save
// that fails at stop is logged and the stop completes.
TEST_F(SchedulerService, StopBeforeStartKeepsTheStoredJobsAndAFailedSaveIsLogged)
{
    owner.cache.field = scheduler_record_t{};
    owner.cache.field->version = 1;
    owner.cache.field->start = "kept";
    scheduler->stop();
    EXPECT_TRUE(scheduler->stopped());
    EXPECT_EQ(owner.cache.writes, 0);
    EXPECT_EQ(owner.cache.field->start, std::optional<std::string>("kept"));

    auto started = scheduler_t::create(owner);
    owner.cache.field.reset();
    started->start(true);
    owner.cache.fail_writes = true;
    log.take();
    started->stop();
    EXPECT_TRUE(started->stopped());
    EXPECT_EQ(log.containing("Cannot save scheduler jobs: ").size(), 1u) << testing::PrintToString(log.lines());
}

TEST_F(SchedulerService, CancelOnlyScanTasks)
{
    scheduler->cancel_qeskan_tasks();
    scheduler->execute_instant_job(schedule_text_t()
                                       .text("9", "Action", "Class", "qeskan_job_t")
                                       .text("9", "Action", "Name", "scan")
                                       .text("9", "Action", "ScanMode", "full")
                                       .str());
    scheduler->execute_instant_job(schedule_text_t()
                                       .text("8", "Action", "Class", "run_job_t")
                                       .text("8", "Action", "Name", "run")
                                       .text("8", "Action", "Args", "")
                                       .text("8", "Action", "Path", "x")
                                       .flag("8", "Action", "Synchronous", true)
                                       .str());
    settle();
    ASSERT_EQ(scheduler->running_jobs().size(), 2u);
    ASSERT_EQ(owner.scanner.running.size(), 1u);
    const auto handle = owner.scanner.running.begin()->first;
    scheduler->cancel_qeskan_tasks();
    EXPECT_EQ(owner.scanner.cancelled, std::vector<scan_task_handle_t>{handle});
    EXPECT_EQ(scheduler->running_jobs().size(), 2u);
    owner.scanner.finish(handle, zv::make_error_code(zv::EC_NOT_READY));
    EXPECT_EQ(results().back().success, false);
    EXPECT_EQ(results().back().id, "9");
    // A finished scan is not cancelled again.
    scheduler->cancel_qeskan_tasks();
    EXPECT_EQ(owner.scanner.cancelled.size(), 1u);
}

TEST_F(SchedulerService, TasksThatRaiseStillComplete)
{
    for (const bool complete_first : {false, true}) {
        results().clear();
        boost::intrusive_ptr<throwing_task_t> task(new throwing_task_t(complete_first));
        scheduler->execute(new instant_job_t(task));
        // execute returns before run is entered.
        EXPECT_EQ(task->runs, 0);
        settle();
        EXPECT_EQ(task->runs, 1);
        ASSERT_EQ(results().size(), 1u) << complete_first;
        EXPECT_EQ(results()[0].success, complete_first);
        if (!complete_first) {
            EXPECT_EQ(results()[0].text, zv::make_error_code(zv::EC_UNEXPECTED_ERROR).message());
        }
        EXPECT_TRUE(scheduler->running_jobs().empty());
    }
}

TEST_F(SchedulerService, UseUtcJobsLaunchInUtcOverTheAutumnChange)
{
    // A daily 01:30 UTC job in Berlin the night local 02:00-03:00 repeats:
    // its launch is 02:30 CET, not the first 02:30 (CEST, 00:30 UTC).
    tz_scope berlin("Europe/Berlin");
    time.clock().set_realtime_ns(epoch_of("2024-10-26 12:00:00 UTC") * 1000000000);
    scheduler->set_schedule(schedule_text_t()
                                .log_item("1", 1, "daily_job_t")
                                .number("1", "Time", "Hour", 1)
                                .number("1", "Time", "Minute", 30)
                                .flag("1", "Time", "UseUTC", true)
                                .str());
    int64_t at_epoch = epoch_of("2024-10-26 12:00:00 UTC");
    // The launches so far, once the clock has run to `utc` in steps of at
    // most ten minutes.
    const auto launches = [&](const std::string& utc) {
        for (const int64_t target = epoch_of(utc + " UTC"); at_epoch < target;) {
            const int64_t step = std::min<int64_t>(600, target - at_epoch);
            advance(seconds(step));
            at_epoch += step;
        }
        return results().size();
    };
    EXPECT_EQ(launches("2024-10-27 00:31:00"), 0u);
    EXPECT_EQ(launches("2024-10-27 01:29:00"), 0u);
    EXPECT_EQ(launches("2024-10-27 01:30:30"), 1u);
    EXPECT_EQ(only_periodic().next_launch, date_in("Europe/Berlin", "2024-10-28 01:30 UTC"));
    EXPECT_EQ(launches("2024-10-28 00:31:00"), 1u);
    EXPECT_EQ(launches("2024-10-28 01:30:30"), 2u);
}

TEST_F(SchedulerService, RestoredUseUtcLaunchInTheRepeatedHour)
{
    // Critical daily UTC jobs stored with next_launch 02:30 local on the night
    // Berlin's 02:00-03:00 repeats: 01:30 UTC is not yet missed at 00:45 UTC,
    // 00:30 UTC is missed at 01:10 UTC, whatever an earlier conversion of the
    // process resolved.
    tz_scope berlin("Europe/Berlin");
    const struct {
        int hour;
        const char* start_utc;
        bool missed;
    } cases[] = {{1, "2024-10-27 00:45:00", false}, {0, "2024-10-27 01:10:00", true}};
    for (const char* earlier : {"2024-07-01 12:00:00", "2024-01-01 12:00:00"}) {
        for (const auto& c : cases) {
            time.clock().set_realtime_ns(epoch_of("2024-10-26 12:00:00 UTC") * 1000000000);
            auto source = scheduler_t::create(owner);
            source->set_schedule(schedule_text_t()
                                     .log_item("1", 3, "daily_job_t")
                                     .number("1", "Time", "Hour", c.hour)
                                     .number("1", "Time", "Minute", 30)
                                     .flag("1", "Time", "UseUTC", true)
                                     .str());
            ASSERT_EQ((*source->periodic_jobs().begin())->next_launch, at("2024-10-27 02:30:00"));
            source->stop();
            results().clear();
            time.clock().set_realtime_ns(epoch_of(std::string(c.start_utc) + " UTC") * 1000000000);
            auto back = scheduler_t::create(owner);
            to_job_zone(true, at(earlier));
            back->start(true);
            settle();
            EXPECT_EQ(results().size(), c.missed ? 1u : 0u) << c.start_utc << " after " << earlier;
            back->stop();
        }
    }
}

TEST_F(SchedulerService, MonthlyDayMissingThisMonth)
{
    time.clock().set_realtime_ns(epoch_of("2024-04-10 09:00:00 UTC") * 1000000000);
    const auto monthly = [](const std::string& id, uint32_t day) {
        return schedule_text_t()
            .log_item(id, 1, "monthly_job_t")
            .number(id, "Time", "Day", day)
            .number(id, "Time", "Hour", 10)
            .number(id, "Time", "Minute", 0);
    };
    schedule_text_t text = monthly("1", 31);
    for (const auto& item : {monthly("2", 32), monthly("3", 12)})
        for (const auto& record : item.records())
            text.add(record);
    scheduler->set_schedule(text.str());
    std::map<std::string, pt::ptime> next;
    for (const auto& job : scheduler->periodic_jobs())
        next[job->task->id] = job->next_launch;
    EXPECT_EQ(next.at("1"), at("2024-05-31 10:00:00"));
    EXPECT_TRUE(next.at("2").is_not_a_date_time());
    EXPECT_EQ(next.at("3"), at("2024-04-12 10:00:00"));
    // The periodic set is walked in the order of its pointers, which carries
    // no meaning: the lines may come in either order.
    lines_t refused = log.containing("Cannot schedule");
    std::sort(refused.begin(), refused.end());
    EXPECT_EQ(refused,
              (lines_t{"Error: [Scheduler] Cannot schedule task \"job 1\": Day of month is not valid for year",
                       "Error: [Scheduler] Cannot schedule task \"job 2\": Day of month value is out of range 1..31"}));
    EXPECT_EQ(wakeups().size(), 1u);
    EXPECT_GT(scheduler->wakeup_in(), 0);
}

}  // namespace
