#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <fstream>
#include <locale>
#include <map>
#include <set>
#include <tuple>
#include <string>

#include "agent/scheduler/scheduler.hpp"
#include "frame/app/persisted_keys.hpp"
#include "network/timers/manual_time.hpp"
#include "scheduler_test_support.hpp"
#include "temp_dir.hpp"

namespace {

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(TEST_DATA_DIR) + "/fixtures/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The archives of the separate writer (tests/archive_writer.cpp), by file
// name.
std::map<std::string, std::string> separate_writer_archives()
{
    temp_dir_t dir;
    int status = 0;
    const std::string out = shell_output(std::string("'") + ARCHIVE_WRITER + "' '" + dir.path() + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    std::map<std::string, std::string> archives;
    for (const char* name : {"start.txt", "relative.txt", "every_n_mins.txt", "hourly.txt", "daily.txt", "weekly.txt",
                             "monthly.txt", "once_executed.txt"}) {
        std::ifstream in(dir / name, std::ios::binary);
        EXPECT_TRUE(in) << name;
        archives[name] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return archives;
}

class PersistedSchedule : public ::testing::Test {
protected:
    PersistedSchedule() { time.clock().set_realtime_ns(epoch_of("2024-03-06 09:00:00 UTC") * 1000000000); }

    boost::shared_ptr<scheduler_t> fresh() { return scheduler_t::create(owner); }

    // The items of one job of every stored kind, with every field away from
    // its default.
    static std::vector<schedule_text_t> items()
    {
        std::vector<schedule_text_t> out(7);
        out[0].log_item("1", 1 | 4, "at_start_job_t", "start message");
        out[1]
            .number("2", "Job", "State", 1)
            .text("2", "Action", "Class", "run_job_t")
            .text("2", "Action", "Name", "run \"it\"")
            .text("2", "Action", "Args", "-c 'exit 3'")
            .text("2", "Action", "Path", "/bin/sh")
            .flag("2", "Action", "Synchronous", true)
            .text("2", "Time", "Class", "in_N_mins_after_job_t")
            .text("2", "Time", "After", "1")
            .number("2", "Time", "In", 15);
        out[2].log_item("3", 1 | 2, "every_N_mins_job_t").number("3", "Time", "Every", 10).flag("3", "Time", "UseUTC", true);
        out[3].log_item("4", 1, "hourly_job_t").number("4", "Time", "Minute", 30);
        out[4].log_item("5", 1 | 4, "daily_job_t").number("5", "Time", "Hour", 10).number("5", "Time", "Minute", 0);
        out[5]
            .log_item("6", 1, "weekly_job_t")
            .number("6", "Time", "Day", 2)
            .number("6", "Time", "Hour", 7)
            .number("6", "Time", "Minute", 45);
        out[6]
            .number("7", "Job", "State", 1)
            .text("7", "Action", "Class", "qeskan_job_t")
            .text("7", "Action", "Name", "scan")
            .text("7", "Action", "ScanMode", "ScanType=full")
            .text("7", "Time", "Class", "monthly_job_t")
            .number("7", "Time", "Day", 15)
            .number("7", "Time", "Hour", 23)
            .number("7", "Time", "Minute", 59);
        return out;
    }

    // All of them in one schedule.
    static std::string all_items()
    {
        schedule_text_t all;
        for (const auto& item : items())
            for (const auto& record : item.records())
                all.add(record);
        return all.str();
    }

    tz_scope zone{"UTC"};
    network::timers::manual_time time;
    agent_log_capture log;
    fake_owner_t owner;
};

const char* const kinds[] = {"start", "relative", "every_n_mins", "hourly", "daily", "weekly", "monthly"};

TEST_F(PersistedSchedule, GoldenArchives)
{
    // The archives never follow the process locale (Turkish groups digits).
    const std::locale previous = std::locale::global(std::locale("tr_TR.utf8"));
    std::vector<std::string> saved;
    for (const auto& item : items()) {
        auto s = fresh();
        s->set_schedule(item.str());
        const size_t i = saved.size();
        saved.push_back(i == 0 ? s->save_start() : i == 1 ? s->save_relative() : s->save_periodic());
    }
    auto s = fresh();
    s->set_schedule(schedule_text_t().log_item("5", 5, "x").log_item("7", 5, "x").str());
    s->on_job_finished(new at_start_job_t(new log_task_t("n", "7", "m"), true), {});
    s->on_job_finished(new at_start_job_t(new log_task_t("n", "5", "m"), true), {});
    const std::string ids = s->save_once_executed();
    std::locale::global(previous);

    // The fixtures and a writer of its own with no code of the agent.
    const auto written = separate_writer_archives();
    const auto written_file = [&](const std::string& name) { return written.at(name); };
    for (size_t i = 0; i < saved.size(); ++i) {
        EXPECT_EQ(saved[i].rfind("22 serialization::archive 19 ", 0), 0u) << saved[i];
        EXPECT_EQ(saved[i], fixture(std::string(kinds[i]) + ".txt")) << kinds[i];
        EXPECT_EQ(saved[i], written_file(std::string(kinds[i]) + ".txt")) << kinds[i];
    }
    EXPECT_EQ(ids, "22 serialization::archive 19 0 0 2 0 1 5 1 7\n");
    EXPECT_EQ(ids, written_file("once_executed.txt"));
}

TEST_F(PersistedSchedule, ArchivesOfASeparateWriterAreRead)
{
    const auto written = separate_writer_archives();
    const auto archive = [&](const std::string& kind) { return written.at(kind + ".txt"); };
    auto s = fresh();
    const std::string start = archive("start"), relative = archive("relative"), ids = archive("once_executed");
    s->read_start(start.data(), start.size());
    s->read_relative(relative.data(), relative.size());
    s->read_once_executed(ids.data(), ids.size());
    ASSERT_EQ(s->start_jobs().size(), 1u);
    const auto& at_start = **s->start_jobs().begin();
    EXPECT_TRUE(at_start.run_once);
    const auto* message = dynamic_cast<const log_task_t*>(at_start.task.get());
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(std::make_tuple(message->name, message->id, message->message),
              std::make_tuple(std::string("job 1"), std::string("1"), std::string("start message")));
    ASSERT_EQ(s->relative_jobs().size(), 1u);
    const auto& after = **s->relative_jobs().begin();
    EXPECT_EQ(std::make_tuple(after.after, after.in_minutes), std::make_tuple(std::string("1"), 15u));
    const auto* run = dynamic_cast<const run_task_t*>(after.task.get());
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(std::make_tuple(run->name, run->command, run->synchronous),
              std::make_tuple(std::string("run \"it\""), std::string("/bin/sh -c 'exit 3'"), true));
    EXPECT_EQ(s->once_executed(), (std::set<std::string>{"5", "7"}));

    // One periodic archive of each kind.
    std::map<std::string, boost::intrusive_ptr<periodic_job_t>> held;
    std::map<std::string, const periodic_job_t*> by_id;
    for (const char* kind : {"every_n_mins", "hourly", "daily", "weekly", "monthly"}) {
        const std::string periodic = archive(kind);
        auto one = fresh();
        one->read_periodic(periodic.data(), periodic.size());
        ASSERT_EQ(one->periodic_jobs().size(), 1u) << kind;
        const auto& job = *one->periodic_jobs().begin();
        held[job->task->id] = job;
        by_id[job->task->id] = job.get();
    }
    ASSERT_EQ(by_id.size(), 5u);
    const auto* every = dynamic_cast<const every_n_mins_job_t*>(by_id.at("3"));
    ASSERT_NE(every, nullptr);
    EXPECT_EQ(std::make_tuple(every->critical, every->use_utc, every->minutes, every->next_launch),
              std::make_tuple(true, true, 10u, at("2024-03-06 09:10:00")));
    const auto* hourly = dynamic_cast<const hourly_job_t*>(by_id.at("4"));
    ASSERT_NE(hourly, nullptr);
    EXPECT_EQ(hourly->minute, 30u);
    const auto* daily = dynamic_cast<const daily_job_t*>(by_id.at("5"));
    ASSERT_NE(daily, nullptr);
    EXPECT_EQ(std::make_tuple(daily->run_once, daily->time_of_day), std::make_tuple(true, pt::time_duration(10, 0, 0)));
    const auto* weekly = dynamic_cast<const weekly_job_t*>(by_id.at("6"));
    ASSERT_NE(weekly, nullptr);
    EXPECT_EQ(std::make_tuple(weekly->time_of_day, weekly->weekday.as_number()),
              std::make_tuple(pt::time_duration(7, 45, 0), 3));
    const auto* monthly = dynamic_cast<const monthly_job_t*>(by_id.at("7"));
    ASSERT_NE(monthly, nullptr);
    EXPECT_EQ(std::make_tuple(monthly->day, monthly->time_of_day, monthly->broken, monthly->next_launch),
              std::make_tuple(15u, pt::time_duration(23, 59, 0), false, at("2024-03-15 23:59:00")));
    const auto* scan = dynamic_cast<const qeskan_task_t*>(monthly->task.get());
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(scan->settings, "ScanType=full");
}

TEST(PersistedScheduleKeys, KeysAreTheSharedTable)
{
    namespace bs = boost::serialization;
    const char* const registered[] = {
        bs::guid<log_task_t>(),     bs::guid<qeskan_task_t>(),      bs::guid<run_task_t>(),
        bs::guid<at_start_job_t>(), bs::guid<relative_job_t>(),     bs::guid<every_n_mins_job_t>(),
        bs::guid<hourly_job_t>(),   bs::guid<daily_job_t>(),        bs::guid<weekly_job_t>(),
        bs::guid<monthly_job_t>(),
    };
    ASSERT_EQ(std::size(registered), std::size(persisted_keys::schedule));
    for (size_t i = 0; i < std::size(registered); ++i)
        EXPECT_STREQ(registered[i], persisted_keys::schedule[i]);
    // Base parts and instant jobs travel under no key of their own.
    EXPECT_EQ(bs::guid<instant_job_t>(), nullptr);
    EXPECT_EQ(bs::guid<periodic_job_t>(), nullptr);
}

TEST_F(PersistedSchedule, SaveRestoreEveryKind)
{
    auto first = fresh();
    first->set_schedule(all_items());
    first->on_job_finished(new at_start_job_t(new log_task_t("n", "9", "m"), true), {});
    // A relative launch time is not stored.
    first->on_job_finished(new at_start_job_t(new log_task_t("n", "1", "m"), false), {});
    ASSERT_FALSE(first->relative_times().empty());
    first->stop();
    ASSERT_TRUE(owner.cache.field);
    EXPECT_EQ(owner.cache.field->version, 1u);

    auto second = fresh();
    log.take();
    second->load();
    EXPECT_TRUE(log.containing("Cannot").empty()) << log.containing("Cannot")[0];
    EXPECT_EQ(second->save_start(), first->save_start());
    EXPECT_EQ(second->save_relative(), first->save_relative());
    EXPECT_EQ(second->save_once_executed(), first->save_once_executed());
    EXPECT_EQ(second->once_executed(), scheduler_t::id_set_t{"9"});
    ASSERT_EQ(second->periodic_jobs().size(), 5u);
    std::map<std::string, const periodic_job_t*> by_id;
    for (const auto& job : second->periodic_jobs()) {
        EXPECT_FALSE(job->broken);
        by_id[job->task->id] = job.get();
    }
    for (const auto& job : first->periodic_jobs()) {
        const periodic_job_t* back = by_id.at(job->task->id);
        EXPECT_EQ(typeid(*back), typeid(*job));
        EXPECT_EQ(back->next_launch, job->next_launch);
        EXPECT_EQ(back->critical, job->critical);
        EXPECT_EQ(back->use_utc, job->use_utc);
        EXPECT_EQ(back->run_once, job->run_once);
        EXPECT_EQ(back->task->name, job->task->name);
        EXPECT_EQ(typeid(*back->task), typeid(*job->task));
    }
    EXPECT_EQ(dynamic_cast<const every_n_mins_job_t&>(*by_id.at("3")).minutes, 10u);
    EXPECT_EQ(dynamic_cast<const hourly_job_t&>(*by_id.at("4")).minute, 30u);
    EXPECT_EQ(dynamic_cast<const daily_job_t&>(*by_id.at("5")).time_of_day, pt::hours(10));
    const auto& weekly = dynamic_cast<const weekly_job_t&>(*by_id.at("6"));
    EXPECT_EQ(weekly.weekday, gr::Wednesday);
    EXPECT_EQ(weekly.time_of_day, pt::hours(7) + pt::minutes(45));
    const auto& monthly = dynamic_cast<const monthly_job_t&>(*by_id.at("7"));
    EXPECT_EQ(monthly.day, 15u);
    EXPECT_EQ(dynamic_cast<const qeskan_task_t&>(*monthly.task).settings, "ScanType=full");
    const auto& relative = **second->relative_jobs().begin();
    EXPECT_TRUE(relative.launch_time.is_not_a_date_time());
    EXPECT_EQ(relative.after, "1");
    EXPECT_EQ(relative.in_minutes, 15u);
    const auto& run = dynamic_cast<const run_task_t&>(*relative.task);
    EXPECT_EQ(run.command, "/bin/sh -c 'exit 3'");
    EXPECT_TRUE(run.synchronous);
    EXPECT_EQ(run.name, "run \"it\"");
}

TEST_F(PersistedSchedule, OlderClassVersions)
{
    auto s = fresh();
    s->read_start(fixture("task_v1.txt").data(), fixture("task_v1.txt").size());
    ASSERT_EQ(s->start_jobs().size(), 1u);
    const auto& task_v1 = **s->start_jobs().begin();
    EXPECT_EQ(task_v1.task->name, "job 1");
    EXPECT_EQ(task_v1.task->id, "");
    EXPECT_EQ(dynamic_cast<const log_task_t&>(*task_v1.task).message, "start message");
    EXPECT_TRUE(task_v1.run_once);

    s->read_start(fixture("job_v1.txt").data(), fixture("job_v1.txt").size());
    ASSERT_EQ(s->start_jobs().size(), 1u);
    EXPECT_FALSE((*s->start_jobs().begin())->run_once);
    EXPECT_EQ((*s->start_jobs().begin())->task->id, "1");

    s->read_periodic(fixture("periodic_v1.txt").data(), fixture("periodic_v1.txt").size());
    ASSERT_EQ(s->periodic_jobs().size(), 1u);
    const auto& every = dynamic_cast<const every_n_mins_job_t&>(**s->periodic_jobs().begin());
    EXPECT_FALSE(every.use_utc);
    EXPECT_TRUE(every.critical);
    EXPECT_EQ(every.minutes, 10u);
    EXPECT_EQ(every.next_launch, at("2024-03-06 09:10:00"));

    s->read_periodic(fixture("monthly_v1.txt").data(), fixture("monthly_v1.txt").size());
    ASSERT_EQ(s->periodic_jobs().size(), 1u);
    EXPECT_TRUE((*s->periodic_jobs().begin())->broken);
    // A broken job is logged at every start of scheduling and never waited for.
    log.take();
    s->start_scheduling();
    s->start_scheduling();
    EXPECT_EQ(log.containing("Skip broken"),
              (lines_t{"Warning: [Scheduler] Skip broken task \"scan\"", "Warning: [Scheduler] Skip broken task \"scan\""}));
    EXPECT_TRUE((*s->periodic_jobs().begin())->next_launch == at("2024-03-15 23:59:00"));
    EXPECT_EQ(log.containing("Time until next scheduler wakeup: "),
              (lines_t{"Debug: [Scheduler] Time until next scheduler wakeup: 00:30:00",
                       "Debug: [Scheduler] Time until next scheduler wakeup: 00:30:00"}));
}

TEST_F(PersistedSchedule, DamagedFieldsAreDropped)
{
    auto source = fresh();
    source->set_schedule(all_items());
    const std::string start = source->save_start(), periodic = source->save_periodic();
    const std::string corrupted = "Error: [Scheduler] Cannot load scheduler jobs: scheduler: " +
                                  zv::make_error_code(zv::EC_DATA_CORRUPTED).message();
    const struct {
        const char* what;
        scheduler_record_t record;
        std::string line;
        size_t start_jobs;
    } cases[] = {
        {"version 2", {2, start, periodic, std::nullopt, std::nullopt}, corrupted, 0},
        {"no version", {std::nullopt, start, periodic, std::nullopt, std::nullopt}, corrupted, 0},
        {"no periodic", {1, start, std::nullopt, std::nullopt, std::nullopt}, corrupted, 0},
        {"no start", {1, std::nullopt, periodic, std::nullopt, std::nullopt}, corrupted, 0},
        {"unknown key", {1, start, fixture("unknown_key.txt"), std::nullopt, std::nullopt},
         "Error: [Scheduler] Cannot load scheduler jobs: unregistered class", 1},
        {"truncated", {1, start, periodic.substr(0, periodic.size() / 2), std::nullopt, std::nullopt},
         "Error: [Scheduler] Cannot load scheduler jobs: ", 1},
        // A length or a count beyond the rest of the record is refused
        // before memory is taken.
        {"huge length", {1, fixture("start.txt").replace(fixture("start.txt").find("5 job 1"), 1, "99999999999999"),
                         periodic, std::nullopt, std::nullopt},
         "Error: [Scheduler] Cannot load scheduler jobs: string length beyond the text left in scheduler archive", 0},
        {"huge count", {1, start, "22 serialization::archive 19 0 0 4294967296 0", std::nullopt, std::nullopt},
         "Error: [Scheduler] Cannot load scheduler jobs: count beyond the text left in scheduler archive", 1},
        // The record ends inside its last string: well short of its length,
        // or one character short once the blank after the length is counted.
        {"last id broken off", {1, start, periodic, "22 serialization::archive 19 0 0 1 0 5 ab", std::nullopt},
         "Error: [Scheduler] Cannot load scheduler jobs: string length beyond the text left in scheduler archive", 1},
        {"last id one short", {1, start, periodic, "22 serialization::archive 19 0 0 1 0 3 ab", std::nullopt},
         "Error: [Scheduler] Cannot load scheduler jobs: input stream error", 1},
        // The task's object id names the job itself.
        {"job as its task", {1, fixture("start.txt").replace(fixture("start.txt").find("\n1 0 2 5 job"), 3, "\n"),
                             periodic, std::nullopt, std::nullopt},
         "Error: [Scheduler] Cannot load scheduler jobs: task of another class in scheduler archive", 0},
        // A class id beyond those read so far (the library would index its
        // class table with it).
        {"class id ahead", {1, fixture("start.txt").replace(fixture("start.txt").find(" 5 10 log_task_t"), 2, " 9"),
                            periodic, std::nullopt, std::nullopt},
         "Error: [Scheduler] Cannot load scheduler jobs: unregistered class", 0},
        {"negative class id", {1, fixture("start.txt").replace(fixture("start.txt").find(" 5 10 log_task_t"), 2, " -7"),
                               periodic, std::nullopt, std::nullopt},
         "Error: [Scheduler] Cannot load scheduler jobs: unregistered class", 0},
        // The element pointer, read into a temporary, claims to be tracked,
        // and the task pointer names that temporary.
        {"tracked temporary", {1, fixture("tracked_temporary.txt"), periodic, std::nullopt, std::nullopt},
         "Error: [Scheduler] Cannot load scheduler jobs: tracking flag unlike the class's", 0},
        // A new class id under the name of a class numbered already: the
        // library would write past the end of its class table.
        {"class named twice", {1, start, fixture("class_named_twice.txt"), std::nullopt, std::nullopt},
         "Error: [Scheduler] Cannot load scheduler jobs: unregistered class", 1},
        {"no header", {1, "1 0 0", periodic, std::nullopt, std::nullopt},
         "Error: [Scheduler] Cannot load scheduler jobs: invalid signature", 0},
    };
    for (const auto& c : cases) {
        owner.cache.field = c.record;
        auto s = fresh();
        log.take();
        s->load();
        const auto lines = log.containing("Cannot load");
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << c.what << ": " << lines[0];
        EXPECT_FALSE(owner.cache.field) << c.what;
        EXPECT_EQ(s->start_jobs().size(), c.start_jobs) << c.what;
    }

    // Only the three required fields: the other sets stay empty.
    owner.cache.field = scheduler_record_t{1, start, periodic, std::nullopt, std::nullopt};
    auto s = fresh();
    log.take();
    s->load();
    EXPECT_TRUE(log.containing("Cannot").empty());
    EXPECT_EQ(s->periodic_jobs().size(), 5u);
    EXPECT_TRUE(s->relative_jobs().empty() && s->once_executed().empty());
    EXPECT_TRUE(owner.cache.field);
}

TEST_F(PersistedSchedule, DeprecatedFiles)
{
    // Neither file: nothing is written, nothing logged.
    fresh()->load();
    EXPECT_EQ(owner.cache.writes, 0);
    EXPECT_TRUE(log.containing("[Scheduler]").empty());
    owner.cache.removed.clear();

    auto source = fresh();
    source->set_schedule(all_items());
    const std::string start = source->save_start(), periodic = source->save_periodic();
    owner.cache.field.reset();
    owner.cache.writes = 0;

    owner.cache.files = {{"start", start}};
    auto s = fresh();
    log.take();
    s->load();
    EXPECT_EQ(owner.cache.writes, 1);
    EXPECT_EQ(log.containing("Converted"), lines_t{"Debug: [Scheduler] Converted scheduler start jobs cache"});
    EXPECT_EQ(owner.cache.removed, (std::vector<std::string>{"start", "periodic"}));
    ASSERT_TRUE(owner.cache.field);
    EXPECT_EQ(owner.cache.field->start, start);
    EXPECT_EQ(owner.cache.field->periodic, fresh()->save_periodic());
    EXPECT_EQ(owner.cache.field->once_executed, fresh()->save_once_executed());
    EXPECT_EQ(owner.cache.field->relative, fresh()->save_relative());

    owner.cache.field.reset();
    owner.cache.removed.clear();
    owner.cache.files = {{"start", "damaged"}, {"periodic", periodic}};
    s = fresh();
    log.take();
    s->load();
    EXPECT_EQ(log.containing("deprecated").size(), 1u);
    EXPECT_EQ(log.containing("deprecated")[0].rfind("Error: [Scheduler] Cannot load start jobs from deprecated cache: ", 0),
              0u);
    EXPECT_EQ(log.containing("Converted"), lines_t{"Debug: [Scheduler] Converted scheduler periodic jobs cache"});
    EXPECT_EQ(owner.cache.removed, (std::vector<std::string>{"start", "periodic"}));
    EXPECT_EQ(s->periodic_jobs().size(), 5u);
    EXPECT_EQ(owner.cache.field->periodic, s->save_periodic());

    // A save that fails counts as a failed conversion; the file still goes.
    owner.cache.field.reset();
    owner.cache.removed.clear();
    owner.cache.files = {{"start", start}};
    owner.cache.fail_writes = true;
    log.take();
    fresh()->load();
    EXPECT_EQ(log.containing("Cannot load start jobs from deprecated cache: ").size(), 1u);
    EXPECT_EQ(owner.cache.removed, (std::vector<std::string>{"start", "periodic"}));

    // A file that cannot be removed is logged; the load goes on with what
    // it converted.
    owner.cache.field.reset();
    owner.cache.removed.clear();
    owner.cache.files = {{"start", start}, {"periodic", periodic}};
    owner.cache.fail_writes = false;
    owner.cache.fail_removes = true;
    log.take();
    s = fresh();
    EXPECT_NO_THROW(s->load());
    EXPECT_EQ(log.containing("Cannot remove"),
              (lines_t{"Error: [Scheduler] Cannot remove deprecated scheduler file \"start\": remove: Permission denied "
                             "[system:13]",
                       "Error: [Scheduler] Cannot remove deprecated scheduler file \"periodic\": remove: Permission "
                       "denied [system:13]"}));
    EXPECT_EQ(s->start_jobs().size(), 1u);
    EXPECT_EQ(s->periodic_jobs().size(), 5u);
    ASSERT_TRUE(owner.cache.field);
    EXPECT_EQ(owner.cache.field->periodic, s->save_periodic());
}

}  // namespace
