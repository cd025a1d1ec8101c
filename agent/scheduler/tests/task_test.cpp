#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "agent/scheduler/task.hpp"
#include "frame/app/error_category.hpp"
#include "network/timers/manual_time.hpp"
#include "scheduler_test_support.hpp"
#include "schemas/support/json_text.hpp"

namespace {

// The outcomes of one run.
struct outcome_t {
    int calls = 0;
    boost::system::error_code ec;
    task_done_t done()
    {
        return [this](const boost::system::error_code& e) {
            ++calls;
            ec = e;
        };
    }
};

class Tasks : public ::testing::Test {
protected:
    bool run_until(const std::function<bool()>& done) { return network::timers::run_until(owner.io, done); }

    agent_log_capture log;
    fake_owner_t owner;
};

TEST_F(Tasks, LogTask)
{
    boost::intrusive_ptr<qe_task_t> task(new log_task_t("nightly", "3", "backup done"));
    outcome_t out;
    task->run(out.done(), owner);
    EXPECT_EQ(out.calls, 1);
    EXPECT_FALSE(out.ec);
    EXPECT_EQ(log.take(), lines_t{"Info: [Scheduler] Sheduled log message: backup done"});
    EXPECT_FALSE(task->has_status());
    EXPECT_EQ(task->status(), "");

    // A server's line break cannot start a log line of its own.
    log_task_t("n", "3", "done\nError: [Scheduler] forged\x01").run(out.done(), owner);
    EXPECT_EQ(log.take(), lines_t{"Info: [Scheduler] Sheduled log message: done\\nError: [Scheduler] forged\\x01"});

    agent_log_capture quiet(cf_log_t::Warning);
    task->run(out.done(), owner);
    EXPECT_EQ(out.calls, 3);
    EXPECT_TRUE(quiet.lines().empty());
}

TEST_F(Tasks, RunTaskConstructorLog)
{
    run_task_t task("r", "1", "echo \"a\\b\"\nnext", false);
    EXPECT_EQ(log.take(), lines_t{"Debug: [Scheduler] Created run task: Path & args: \"echo \\\"a\\\\b\\\"\\nnext\"; "
                                  "Synchronous: false"});
    run_task_t("r", "1", "x ", true);
    EXPECT_EQ(log.take(), lines_t{"Debug: [Scheduler] Created run task: Path & args: \"x \"; Synchronous: true"});
}

TEST_F(Tasks, AsynchronousRunCompletesAtStart)
{
    boost::intrusive_ptr<run_task_t> task(new run_task_t("r", "1", "exit 7", false));
    outcome_t out;
    task->run(out.done(), owner);
    EXPECT_EQ(out.calls, 1);
    EXPECT_FALSE(out.ec);
    EXPECT_GT(task->pid, 0);
    EXPECT_EQ(task->status(), "Created process #" + std::to_string(task->pid));
    EXPECT_EQ(owner.commands, std::vector<std::string>{"exit 7"});
    // The child's exit changes nothing.
    owner.io.run_for(std::chrono::milliseconds(300));
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(task->exit_code, 0);
    EXPECT_TRUE(task->has_status());
}

TEST_F(Tasks, SynchronousRunCompletesAtExit)
{
    boost::intrusive_ptr<run_task_t> task(new run_task_t("r", "1", "sleep 0.1; exit 3", true));
    outcome_t out;
    task->run(out.done(), owner);
    EXPECT_EQ(out.calls, 0);
    ASSERT_TRUE(run_until([&] { return out.calls > 0; }));
    EXPECT_EQ(out.calls, 1);
    EXPECT_FALSE(out.ec);
    EXPECT_EQ(task->exit_code, 3);
    EXPECT_EQ(task->status(), "Process exit code is #3");

    // A second run clears the error of a first one; a child ended by a
    // signal exits with the signal's number, and is reaped.
    task->error = boost::system::errc::make_error_code(boost::system::errc::io_error);
    task->command = "kill -TERM $$";
    task->run(out.done(), owner);
    ASSERT_TRUE(run_until([&] { return out.calls > 1; }));
    EXPECT_FALSE(task->error);
    EXPECT_EQ(task->exit_code, SIGTERM);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(task->pid)));
}

// A start refused at once (raised) or reported through the exit handler,
// as qe::utils::async_system does when the child cannot be started: either
// way the run ends with the start error and the Error line, never as a success.
TEST_F(Tasks, RunTaskThatCannotStart)
{
    const boost::system::error_code refusal(ENOENT, boost::system::system_category());
    const struct {
        const char* how;
        bool raises;
        bool synchronous;
        int pid;
    } cases[] = {
        {"raised, synchronous", true, true, 0},
        {"raised, asynchronous", true, false, 0},
        {"reported, synchronous", false, true, -1},
        {"reported, asynchronous", false, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        owner.starter = [&](boost::asio::io_context& io, scheduler_owner_link_t::exit_handler_t handler,
                            const std::string&) {
            if (c.raises)
                throw boost::system::system_error(refusal, "execve failed");
            boost::asio::post(io, [handler, refusal] { handler(refusal, -1); });
            return -1;
        };
        boost::intrusive_ptr<run_task_t> task(new run_task_t("r", "1", "true ", c.synchronous));
        log.take();
        outcome_t out;
        task->run(out.done(), owner);
        owner.io.restart();
        owner.io.poll();
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.ec, refusal);
        EXPECT_EQ(task->pid, c.pid);
        const std::string status = "Unable to execute true  because of " + refusal.message();
        EXPECT_EQ(task->status(), status);
        EXPECT_EQ(log.containing("Error"), lines_t{"Error: [Scheduler] Run task: " + status});
    }
}

TEST_F(Tasks, ScanTask)
{
    boost::intrusive_ptr<qeskan_task_t> task(new qeskan_task_t("scan", "7", "ScanType=full"));
    EXPECT_EQ(log.take(), lines_t{"Debug: [Scheduler] Qeskan settings: ScanType=full"});
    outcome_t out;
    task->run(out.done(), owner);
    EXPECT_EQ(log.take(), lines_t{"Debug: [Scheduler] Starting enterprise scan"});
    ASSERT_TRUE(task->scan_task);
    const auto& [params, done] = owner.scanner.running.at(*task->scan_task);
    EXPECT_EQ(params.request.comment(), zv::qeskan_comment_json(zv::QESKAN_SCHEDULED));
    EXPECT_NE(params.request.comment().find("QESKAN_SCHEDULED"), std::string::npos);
    EXPECT_EQ(params.request.included_path(0), "ScanType=full");
    EXPECT_EQ(out.calls, 0);
    const auto handle = *task->scan_task;
    owner.scanner.finish(handle);
    EXPECT_EQ(out.calls, 1);
    EXPECT_FALSE(task->has_status());

    // Settings that do not convert: the mapped code, scan_task as it was.
    task->settings = "bad settings";
    task->run(out.done(), owner);
    EXPECT_EQ(out.calls, 2);
    EXPECT_EQ(out.ec, zv::make_error_code(zv::EC_UNEXPECTED_ERROR));
    EXPECT_EQ(task->scan_task, handle);
    EXPECT_EQ(log.containing("Cannot convert"),
              lines_t{"Debug: [Scheduler] Cannot convert scan settings: unable to parse scan settings: bad settings"});

    // A second exclusive scan while the first runs is refused with code 9.
    boost::intrusive_ptr<qeskan_task_t> first(new qeskan_task_t("a", "1", "exclusive"));
    boost::intrusive_ptr<qeskan_task_t> second(new qeskan_task_t("b", "2", "exclusive"));
    outcome_t a, b;
    first->run(a.done(), owner);
    second->run(b.done(), owner);
    EXPECT_EQ(a.calls, 0);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(b.ec, zv::make_error_code(zv::EC_NOT_READY));
    EXPECT_EQ(b.ec.value(), 9);
    EXPECT_FALSE(second->scan_task);
    EXPECT_EQ(owner.scanner.running.size(), 1u);
}

}  // namespace
