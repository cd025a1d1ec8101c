#include <gtest/gtest.h>

#include <boost/intrusive_ptr.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

#include "agent/scheduler/detail/shell_runner.hpp"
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

    // A second run clears the error of a first one.
    task->error = boost::system::errc::make_error_code(boost::system::errc::io_error);
    task->command = "kill -TERM $$";
    task->run(out.done(), owner);
    ASSERT_TRUE(run_until([&] { return out.calls > 1; }));
    EXPECT_FALSE(task->error);
    EXPECT_EQ(task->exit_code, 128 + SIGTERM);
}

TEST_F(Tasks, RunTaskThatCannotStart)
{
    owner.starter = [](boost::asio::io_context& io, scheduler_owner_t::exit_handler_t handler,
                       const std::string& command) {
        return scheduler_detail::run_shell(io, std::move(handler), command, "/nonexistent/sh");
    };
    boost::intrusive_ptr<run_task_t> task(new run_task_t("r", "1", "true ", true));
    log.take();
    outcome_t out;
    task->run(out.done(), owner);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.ec, boost::system::error_code(ENOENT, boost::system::system_category()));
    const std::string status = "Unable to execute true  because of " + out.ec.message();
    EXPECT_EQ(task->status(), status);
    EXPECT_EQ(log.containing("Error"), lines_t{"Error: [Scheduler] Run task: " + status});
    EXPECT_EQ(task->pid, 0);
}

namespace {

// True once the process at `proc` runs sleep and waits in it (state S),
// false if that does not happen within 10 s.
bool wait_until_sleeping(const std::string& proc)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (; std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        std::error_code ec;
        if (std::filesystem::read_symlink(proc + "/exe", ec).filename() != "sleep")
            continue;
        std::ifstream stat_file(proc + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
        const auto name_end = stat.rfind(')');
        if (name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S')
            return true;
    }
    return false;
}

}  // namespace

TEST(ShellRunner, ChildHasOnlyStandardDescriptorsAndNoAgentVariables)
{
    ::setenv("COM_ZARVO_MONITOR", "5", 1);
    ::setenv("ZV_KEPT", "yes", 1);
    boost::asio::io_context io;
    bool exited = false;
    int code = -1;
    const int pid = scheduler_detail::run_shell(
        io,
        [&](const boost::system::error_code& ec, const int& c) {
            EXPECT_FALSE(ec);
            exited = true;
            code = c;
        },
        "exec sleep 30");
    ::unsetenv("COM_ZARVO_MONITOR");
    ::unsetenv("ZV_KEPT");
    ASSERT_GT(pid, 0);
    // run_shell returns once exec has begun: until sleep blocks in its wait,
    // the process may still be mid-exec (no environment yet) or in the
    // loader, which holds the libraries it maps open for a moment.
    const std::string proc = "/proc/" + std::to_string(pid);
    const bool sleeping = wait_until_sleeping(proc);
    if (!sleeping)
        ::kill(pid, SIGKILL);
    ASSERT_TRUE(sleeping) << "the child never blocked in sleep";
    const std::string fd_dir = proc + "/fd";
    std::set<std::string> fds;
    for (const auto& entry : std::filesystem::directory_iterator(fd_dir))
        fds.insert(entry.path().filename());
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(std::filesystem::read_symlink(fd_dir + "/0"), "/dev/null");
    EXPECT_EQ(std::filesystem::read_symlink(fd_dir + "/1").string().rfind("pipe:", 0), 0u);
    EXPECT_EQ(std::filesystem::read_symlink(fd_dir + "/2"), std::filesystem::read_symlink(fd_dir + "/1"));
    std::ifstream environ_file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string environment((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(environment.find("COM_ZARVO_"), std::string::npos);
    EXPECT_NE(environment.find("ZV_KEPT=yes"), std::string::npos);

    ::kill(pid, SIGKILL);
    ASSERT_TRUE(network::timers::run_until(io, [&] { return exited; }));
    EXPECT_EQ(code, 128 + SIGKILL);
    // Reaped: no zombie left.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(ShellRunner, ShellThatCannotStart)
{
    boost::asio::io_context io;
    try {
        scheduler_detail::run_shell(io, [](const boost::system::error_code&, const int&) {}, "true", "/nonexistent/sh");
        FAIL() << "started";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::error_code(ENOENT, boost::system::system_category()));
        EXPECT_EQ(std::string(e.what()).rfind("execve failed", 0), 0u) << e.what();
    }
    // The output of a child is drained, so a talkative one still ends.
    bool exited = false;
    scheduler_detail::run_shell(
        io, [&](const boost::system::error_code&, const int& c) { exited = c == 0; },
        "head -c 1000000 /dev/zero; echo done >&2");
    EXPECT_TRUE(network::timers::run_until(io, [&] { return exited; }));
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
