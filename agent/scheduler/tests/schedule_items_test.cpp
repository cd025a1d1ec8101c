#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <string>

#include "agent/scheduler/scheduler.hpp"
#include "network/timers/manual_time.hpp"
#include "scheduler_test_support.hpp"

namespace {

namespace pt = boost::posix_time;

class ScheduleItems : public ::testing::Test {
protected:
    ScheduleItems() { time.clock().set_realtime_ns(epoch_of("2024-03-06 09:00:00 UTC") * 1000000000); }

    // parse_schedule of the text's items, with no launch times.
    void parse(const schedule_text_t& text, const launch_times_t& times = {})
    {
        schedule_items_t items;
        scheduler_t::decode_schedule(text.str(), items);
        scheduler->parse_schedule(items, times);
    }

    template <class Job, class Set>
    static const Job* only(const Set& set)
    {
        EXPECT_EQ(set.size(), 1u);
        return set.empty() ? nullptr : dynamic_cast<const Job*>(set.begin()->get());
    }

    tz_scope zone{"UTC"};
    network::timers::manual_time time;
    agent_log_capture log;
    fake_owner_t owner;
    boost::shared_ptr<scheduler_t> scheduler = scheduler_t::create(owner);

    // Records `id` as executed, as the completion of its run-once job does.
    void executed(const std::string& id)
    {
        scheduler->on_job_finished(new at_start_job_t(new log_task_t("n", id, "m"), true), {});
    }

    lines_t debug_and_errors()
    {
        lines_t out;
        for (const auto& line : log.take())
            if (line.find("Skipping") != std::string::npos || line.find("not supported") != std::string::npos ||
                line.find("failed") != std::string::npos || line.find("Cannot") != std::string::npos)
                out.push_back(line);
        return out;
    }
};

TEST_F(ScheduleItems, StatesOnceExecutedAndSkippedIds)
{
    executed("5");
    executed("6");
    executed("gone");
    log.take();
    schedule_text_t text;
    text.log_item("0", 1, "daily_job_t").log_item("%Z", 1, "daily_job_t");
    text.log_item("3", 0, "at_start_job_t").log_item("4", 4, "at_start_job_t");
    text.log_item("5", 5, "at_start_job_t").log_item("6", 1, "at_start_job_t").log_item("7", 3, "at_start_job_t");
    parse(text);
    EXPECT_EQ(debug_and_errors(), (lines_t{
                                      "Debug: [Scheduler] Skipping disabled job with id 3",
                                      "Debug: [Scheduler] Skipping disabled job with id 4",
                                      "Debug: [Scheduler] Skipping once executed job with id 5",
                                  }));
    // 5 stays executed; 6 lost its run-once bit and "gone" left the schedule.
    EXPECT_EQ(scheduler->once_executed(), scheduler_t::id_set_t{"5"});
    std::set<std::string> ids;
    for (const auto& job : scheduler->start_jobs())
        ids.insert(job->task->id);
    EXPECT_EQ(ids, (std::set<std::string>{"6", "7"}));
}

TEST_F(ScheduleItems, UnparsableItems)
{
    schedule_text_t text;
    text.text("1", "Action", "Class", "log_job_t");  // no "Job"
    text.text("2", "Job", "State", "1");              // State as text
    // A task class not supported: its missing "Time" is never read.
    text.number("3", "Job", "State", 1).text("3", "Action", "Class", "mail_job_t").text("3", "Action", "Name", "n");
    // Without a Name even such an item is unparsable.
    text.number("4", "Job", "State", 1).text("4", "Action", "Class", "mail_job_t");
    text.log_item("5", 1, "yearly_job_t");
    text.log_item("6", 1, "yearly_job_t").number("6", "Time", "UseUTC", 1);
    text.log_item("7", 1, "weekly_job_t").number("7", "Time", "Day", 7).number("7", "Time", "Hour", 1);
    text.number("7", "Time", "Minute", 0);
    text.log_item("8", 1, "daily_job_t").number("8", "Time", "Hour", 10);  // no Minute
    text.number("9", "Job", "State", 1).text("9", "Action", "Class", "run_job_t").text("9", "Action", "Name", "r");
    text.text("9", "Action", "Args", "").text("9", "Action", "Path", "/bin/true");
    text.number("9", "Action", "Synchronous", 1).text("9", "Time", "Class", "at_start_job_t");
    text.log_item("10", 1, "at_start_job_t");
    parse(text);
    const std::string bad_get = "boost::bad_get: failed value get using boost::get";
    EXPECT_EQ(debug_and_errors(),
              (lines_t{
                  "Error: [Scheduler] Skipping unparsable item with id 1: cannot find item \"Job\"",
                  "Error: [Scheduler] Skipping unparsable item with id 2: " + bad_get,
                  "Debug: [Scheduler] Task class \"mail_job_t\" is not supported, skipped",
                  "Error: [Scheduler] Skipping unparsable item with id 4: cannot find item \"Name\"",
                  "Error: [Scheduler] Scheduling policy \"yearly_job_t\" is not supported",
                  "Error: [Scheduler] Skipping unparsable item with id 6: " + bad_get,
                  "Error: [Scheduler] Skipping unparsable item with id 7: Weekday is out of range 0..6",
                  "Error: [Scheduler] Skipping unparsable item with id 8: cannot find item \"Minute\"",
                  "Error: [Scheduler] Skipping unparsable item with id 9: " + bad_get,
              }));
    // Jobs of the other items stay.
    ASSERT_EQ(scheduler->start_jobs().size(), 1u);
    EXPECT_EQ((*scheduler->start_jobs().begin())->task->id, "10");
    EXPECT_TRUE(scheduler->periodic_jobs().empty());
}

TEST_F(ScheduleItems, JobAndTaskFields)
{
    schedule_text_t text;
    text.log_item("1", 1 | 2 | 4, "every_N_mins_job_t").number("1", "Time", "Every", 0);
    text.flag("1", "Time", "UseUTC", true);
    parse(text);
    const auto* every = only<every_n_mins_job_t>(scheduler->periodic_jobs());
    ASSERT_TRUE(every);
    EXPECT_EQ(every->minutes, 1u);
    EXPECT_TRUE(every->critical && every->run_once && every->use_utc);
    EXPECT_FALSE(every->broken);
    EXPECT_TRUE(every->next_launch.is_not_a_date_time());
    const auto* log_task = dynamic_cast<const log_task_t*>(every->task.get());
    ASSERT_TRUE(log_task);
    EXPECT_EQ(log_task->name, "job 1");
    EXPECT_EQ(log_task->id, "1");
    EXPECT_EQ(log_task->message, "backup done");

    // The server's weekdays count from Monday.
    const struct {
        uint32_t day;
        int weekday;
    } weekdays[] = {{0, 1}, {5, 6}, {6, 0}};
    for (const auto& w : weekdays) {
        parse(schedule_text_t()
                  .log_item("2", 1, "weekly_job_t")
                  .number("2", "Time", "Day", w.day)
                  .number("2", "Time", "Hour", 25)
                  .number("2", "Time", "Minute", 70));
        // parse_schedule adds; the sets are emptied by set_schedule.
        const weekly_job_t* weekly = nullptr;
        for (const auto& job : scheduler->periodic_jobs())
            if (auto* candidate = dynamic_cast<const weekly_job_t*>(job.get());
                candidate && candidate->weekday.as_number() == w.weekday)
                weekly = candidate;
        ASSERT_TRUE(weekly) << w.day;
        EXPECT_EQ(weekly->time_of_day, pt::hours(26) + pt::minutes(10));
        EXPECT_FALSE(weekly->critical || weekly->run_once || weekly->use_utc);
    }

    scheduler->set_schedule(schedule_text_t()
                                .log_item("3", 1, "monthly_job_t")
                                .number("3", "Time", "Day", 31)
                                .number("3", "Time", "Hour", 10)
                                .number("3", "Time", "Minute", 5)
                                .log_item("4", 1, "hourly_job_t")
                                .number("4", "Time", "Minute", 30)
                                .number("5", "Job", "State", 1)
                                .text("5", "Action", "Class", "run_job_t")
                                .text("5", "Action", "Name", "r")
                                .text("5", "Action", "Args", "")
                                .text("5", "Action", "Path", "a")
                                .flag("5", "Action", "Synchronous", true)
                                .text("5", "Time", "Class", "at_start_job_t")
                                .number("6", "Job", "State", 1)
                                .text("6", "Action", "Class", "qeskan_job_t")
                                .text("6", "Action", "Name", "scan")
                                .text("6", "Action", "ScanMode", "ScanType=fast")
                                .text("6", "Time", "Class", "in_N_mins_after_job_t")
                                .text("6", "Time", "After", "5")
                                .number("6", "Time", "In", 15)
                                .str());
    ASSERT_EQ(scheduler->periodic_jobs().size(), 2u);
    for (const auto& job : scheduler->periodic_jobs()) {
        if (const auto* monthly = dynamic_cast<const monthly_job_t*>(job.get())) {
            EXPECT_EQ(monthly->day, 31u);
            EXPECT_EQ(monthly->time_of_day, pt::hours(10) + pt::minutes(5));
        } else {
            const auto* hourly = dynamic_cast<const hourly_job_t*>(job.get());
            ASSERT_TRUE(hourly);
            EXPECT_EQ(hourly->minute, 30u);
        }
    }
    const auto* start = only<at_start_job_t>(scheduler->start_jobs());
    ASSERT_TRUE(start);
    const auto* run = dynamic_cast<const run_task_t*>(start->task.get());
    ASSERT_TRUE(run);
    EXPECT_EQ(run->command, "a ");
    EXPECT_TRUE(run->synchronous);
    const auto* relative = only<relative_job_t>(scheduler->relative_jobs());
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->after, "5");
    EXPECT_EQ(relative->in_minutes, 15u);
    EXPECT_TRUE(relative->launch_time.is_not_a_date_time());
    const auto* scan = dynamic_cast<const qeskan_task_t*>(relative->task.get());
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->settings, "ScanType=fast");
    EXPECT_FALSE(scan->scan_task);
}

TEST_F(ScheduleItems, RelativeJobsInheritTheirLaunchTime)
{
    const pt::ptime armed = at("2024-03-06 09:30:00");
    const auto relative = [](const std::string& after, uint32_t in) {
        return schedule_text_t()
            .log_item("21", 1, "in_N_mins_after_job_t")
            .text("21", "Time", "After", after)
            .number("21", "Time", "In", in);
    };
    parse(relative("17", 5), {{"21", armed}, {"99", armed}});
    EXPECT_EQ(only<relative_job_t>(scheduler->relative_jobs())->launch_time, armed);
    EXPECT_EQ(scheduler->relative_times(), (launch_times_t{{"21", armed}}));

    // A new schedule keeps the time even when After and In change.
    scheduler->set_schedule(relative("18", 9).str());
    const auto* kept = only<relative_job_t>(scheduler->relative_jobs());
    EXPECT_EQ(kept->launch_time, armed);
    EXPECT_EQ(kept->after, "18");
    // An item of that id of another class ignores it.
    scheduler->set_schedule(schedule_text_t().log_item("21", 1, "at_start_job_t").str());
    EXPECT_TRUE(scheduler->relative_jobs().empty());
    EXPECT_EQ(scheduler->start_jobs().size(), 1u);
}

TEST_F(ScheduleItems, MalformedScheduleKeepsTheJobs)
{
    scheduler->set_schedule(schedule_text_t().log_item("1", 1, "hourly_job_t").number("1", "Time", "Minute", 5).str());
    ASSERT_EQ(scheduler->periodic_jobs().size(), 1u);
    const auto job = *scheduler->periodic_jobs().begin();
    const int writes = owner.cache.writes;
    log.take();
    for (const std::string bad : {"", "2 Job State 1 1 %Z 1", "1 Action Log 1 0 %4 0"}) {
        scheduler->set_schedule(bad);
        EXPECT_EQ(log.containing("Schedule parse failed: ").size(), 1u) << bad;
        log.take();
        ASSERT_EQ(scheduler->periodic_jobs().size(), 1u);
        EXPECT_EQ(*scheduler->periodic_jobs().begin(), job);
    }
    EXPECT_EQ(owner.cache.writes, writes);
    scheduler->set_schedule("0");
    EXPECT_TRUE(scheduler->periodic_jobs().empty());
    EXPECT_EQ(owner.cache.writes, writes + 1);
}

TEST_F(ScheduleItems, InstantJobs)
{
    const auto failures = [&](const std::string& text) {
        log.take();
        scheduler->execute_instant_job(text);
        return log.containing("instant job");
    };
    EXPECT_EQ(failures("0"), lines_t{"Error: [Scheduler] Cannot execute instant job: Unexpected number of tasks"});
    EXPECT_EQ(failures(schedule_text_t().log_item("1", 1, "x").log_item("2", 1, "x").str()),
              lines_t{"Error: [Scheduler] Cannot execute instant job: Unexpected number of tasks"});
    EXPECT_EQ(failures("1 Action Class 1 0 mail_job_t 0"),
              lines_t{"Error: [Scheduler] Cannot execute instant job: cannot find item \"Name\""});
    log.take();
    scheduler->execute_instant_job(
        schedule_text_t().text("1", "Action", "Class", "mail_job_t").text("1", "Action", "Name", "n").str());
    EXPECT_EQ(log.take(), (lines_t{
                              "Debug: [Scheduler] Task class \"mail_job_t\" is not supported, skipped",
                              "Error: [Scheduler] Cannot execute instant job: Unsupported task class",
                          }));
    EXPECT_EQ(failures("1 Action Class 1 0 a%"),
              lines_t{"Error: [Scheduler] Cannot execute instant job: invalid number of tokens"});

    // Id "0", no Job or Time section: it still runs, and it joins no set.
    scheduler->execute_instant_job(schedule_text_t()
                                       .text("0", "Action", "Class", "log_job_t")
                                       .text("0", "Action", "Name", "now")
                                       .text("0", "Action", "Log", "instant")
                                       .str());
    EXPECT_EQ(scheduler->running_jobs().size(), 1u);
    EXPECT_TRUE(owner.queue.results.empty());
    owner.io.run();
    EXPECT_EQ(owner.queue.results, (std::vector<job_result_t>{{true, "now", "0", "Success"}}));
    EXPECT_TRUE(scheduler->running_jobs().empty());
    EXPECT_TRUE(scheduler->periodic_jobs().empty() && scheduler->start_jobs().empty());
}

TEST_F(ScheduleItems, ServerTextsCannotForgeLogLines)
{
    parse(schedule_text_t().log_item("1\nError:forged", 0, "x"));
    EXPECT_EQ(log.containing("Skipping disabled"),
              lines_t{"Debug: [Scheduler] Skipping disabled job with id 1\\nError:forged"});
    EXPECT_TRUE(log.containing("forged").size() == 1);
}

}  // namespace
