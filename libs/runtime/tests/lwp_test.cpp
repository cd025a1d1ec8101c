#include "runtime/threads/lwp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "runtime/threads/atomic.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/errors/exceptions.hpp"
#include "child_process.hpp"

using runtime::lwp_t;
using runtime::runnable_t;
using runtime::thread_group_t;

namespace {

constexpr int64_t second = 100000000;

// Holds thread bodies until released.
class gate_t {
public:
    void wait()
    {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return open_; });
    }
    void open()
    {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

std::set<std::string> task_names()
{
    std::set<std::string> names;
    DIR* d = ::opendir("/proc/self/task");
    while (d) {
        const dirent* e = ::readdir(d);
        if (!e)
            break;
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    if (d)
        ::closedir(d);
    return names;
}

// Waits until every registered thread object is gone (detached bodies end
// on their own).
void wait_registry_empty()
{
    for (int i = 0; i < 2000; ++i) {
        if (runnable_t::running_list().empty())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "threads still registered";
}

// The handle of a logged (subsystem, level) pair of the process log.
runtime::logging::handle_t info_handle()
{
    return runtime::logging::is_logged(runtime::logging::SS_PROCESS, runtime::logging::LL_INFO);
}

}  // namespace

TEST(Lwp, GroupMembersAreNumberedAndNamedInTheSystem)
{
    gate_t gate;
    thread_group_t group("tst", "Test threads");
    thread_group_t same("tst", "Another long name");
    EXPECT_EQ(same.long_name(), "Test threads");
    EXPECT_EQ(same.record(), group.record());

    std::vector<std::shared_ptr<lwp_t>> threads;
    std::mutex names_lock;
    std::vector<std::string> inside;
    for (int i = 0; i < 3; ++i)
        threads.push_back(lwp_t::start(i == 1 ? same : group, [&] {
            {
                std::lock_guard<std::mutex> g(names_lock);
                inside.push_back(runnable_t::current_name() + "/" + runnable_t::current_kind());
            }
            gate.wait();
        }));
    const thread_group_t long_group("averyveryverylongname", "Long");
    auto long_member = lwp_t::start(long_group, [&] { gate.wait(); });

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(threads[i]->name, "tst:" + std::to_string(i + 1));
    EXPECT_EQ(long_member->name, "averyveryverylongname:1");
    std::set<std::string> names;
    for (int i = 0; i < 1000; ++i) {
        names = task_names();
        if (names.count("tst:1") && names.count("tst:2") && names.count("tst:3") && names.count("averyveryverylo"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(names.count("tst:1") && names.count("tst:2") && names.count("tst:3"));
    EXPECT_TRUE(names.count("averyveryverylo"));  // cut to the 15 bytes the kernel keeps

    const auto stats = group.statistics();
    EXPECT_EQ(stats.running, 3u);
    EXPECT_EQ(stats.all, 3u);
    gate.open();
    group.join_all();
    EXPECT_TRUE(long_member->join(10 * second));
    for (auto& t : threads) {
        EXPECT_TRUE(t->join(0));
        EXPECT_EQ(t->kind(), "thr");
    }
    EXPECT_EQ(group.statistics().running, 0u);
    EXPECT_EQ(group.statistics().all, 3u);
    EXPECT_EQ(inside.size(), 3u);
    for (const auto& s : inside)
        EXPECT_EQ(s.substr(s.find('/')), "/thr");

    auto fourth = lwp_t::start(group, [] {});
    EXPECT_EQ(fourth->name, "tst:4");  // numbers are never reused
    EXPECT_TRUE(fourth->join(INT64_MAX));
    EXPECT_EQ(runnable_t::current_name(), "noname");
    EXPECT_EQ(runnable_t::current_kind(), "noname");

    std::vector<std::string> seen;
    thread_group_t::for_each([&](const thread_group_t& g) { seen.push_back(g.short_name()); });
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_NE(std::find(seen.begin(), seen.end(), "tst"), seen.end());
}

TEST(Lwp, JoinRules)
{
    thread_group_t group("join", "Join rules");
    std::string message;
    std::shared_ptr<lwp_t> me;
    gate_t ready;
    me = lwp_t::start(group, [&] {
        ready.wait();
        try {
            me->join(INT64_MAX);
        } catch (const exceptions_namespace::BUG_exception::shell& e) {
            message = e.what();
        }
    });
    ready.open();
    EXPECT_TRUE(me->join(10 * second));
    EXPECT_EQ(message, "joining self");

    gate_t hold;
    auto solo = lwp_t::start("solo", [&] { hold.wait(); });
    EXPECT_EQ(solo->kind(), "lwp");
    errno = 0;
    EXPECT_FALSE(solo->join(second));
    EXPECT_EQ(errno, EINVAL);
    auto custom = lwp_t::start(group, [] {}, [] { return std::string("custom"); });
    EXPECT_EQ(custom->kind(), "custom");
    EXPECT_TRUE(custom->join(10 * second));

    auto slow = lwp_t::start(group, [&] { hold.wait(); });
    EXPECT_FALSE(slow->join(1000));  // 10 us: times out
    hold.open();
    EXPECT_TRUE(slow->join(10 * second));
    me.reset();
    solo.reset();
    custom.reset();
    slow.reset();
    EXPECT_THROW(lwp_t::start(static_cast<const char*>(nullptr), [] {}), std::logic_error);
    wait_registry_empty();
}

TEST(Lwp, RunningListQuotesNamesWithBlanks)
{
    wait_registry_empty();
    gate_t hold;
    auto t = lwp_t::start("with blank", [&] { hold.wait(); });
    for (int i = 0; i < 1000 && t->thread_id == 0u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto list = runnable_t::running_list();
    ASSERT_EQ(list.size(), 1u);
    char expected[64];
    std::snprintf(expected, sizeof expected, "lwp#%06lu/%06lu \"with blank\"", static_cast<unsigned long>(::getpid()),
                  static_cast<unsigned long>(t->thread_id.load()));
    EXPECT_EQ(list[0], expected);
    EXPECT_THROW(runnable_t::for_each({}), std::bad_function_call);
    hold.open();
    t.reset();
    wait_registry_empty();
}

TEST(Lwp, ThreadsReport)
{
    wait_registry_empty();
    gate_t hold;
    std::vector<std::shared_ptr<lwp_t>> threads;
    threads.push_back(lwp_t::start("first", [&] { hold.wait(); }));
    testing::internal::CaptureStderr();
    runtime::lwp::report_threads(info_handle());
    std::string one = testing::internal::GetCapturedStderr();
    EXPECT_NE(one.find("There is 1 running thread ("), std::string::npos) << one;
    EXPECT_NE(one.find(" system)"), std::string::npos) << one;
    EXPECT_NE(one.find("Threads: lwp#"), std::string::npos) << one;

    for (const char* n : {"second-thread", "third-thread", "fourth-thread"})
        threads.push_back(lwp_t::start(n, [&] { hold.wait(); }));
    testing::internal::CaptureStderr();
    runtime::lwp::report_threads(info_handle());
    const std::string four = testing::internal::GetCapturedStderr();
    EXPECT_NE(four.find("There are 4 running threads ("), std::string::npos) << four;
    // Entries of ~27 characters: a line is cut as soon as it passes 64.
    size_t lines = 0;
    for (size_t at = four.find("Threads: "); at != std::string::npos; at = four.find("Threads: ", at + 1)) {
        const std::string line = four.substr(at + 9, four.find('\n', at) - at - 9);
        EXPECT_NE(line.substr(line.size() - 2), ", ") << line;
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << four;

    testing::internal::CaptureStderr();
    runtime::lwp::report_stack_size(info_handle());
    const std::string stack = testing::internal::GetCapturedStderr();
    EXPECT_NE(stack.find("Stack size: thread "), std::string::npos) << stack;
    EXPECT_NE(stack.find("KB (512KB configured), process "), std::string::npos) << stack;
    hold.open();
    threads.clear();
    wait_registry_empty();
}

TEST(Lwp, StackSizeSetting)
{
    const struct {
        const char* text;
        size_t size;
    } cases[] = {{nullptr, 524288}, {"", 524288},       {"1000", 65536}, {"1M", 1048576},
                 {"256K", 262144},  {"bad", 524288},    {"2G", 2147483648u}, {"12Q", 524288}};
    for (const auto& c : cases)
        EXPECT_EQ(runtime::lwp::stack_size_from(c.text), c.size) << (c.text ? c.text : "(unset)");
    EXPECT_EQ(runtime::lwp::stack_size, 524288u);
}

TEST(Lwp, ExitHookAndAdoption)
{
    wait_registry_empty();
    static std::atomic<int> hooks{0};
    hooks = 0;
    runtime::runnable::exit_hook = [] { hooks.fetch_add(1); };
    thread_group_t group("hook", "Exit hook");
    auto t = lwp_t::start(group, [] {});
    EXPECT_TRUE(t->join(10 * second));
    EXPECT_EQ(hooks.load(), 1);

    struct external_t : runtime::runnable_t {
        std::string kind() const override { return "ext"; }
    } external;
    external.name = "outside";
    std::thread([&] {
        runnable_t::adopt_t scope(external);
        EXPECT_EQ(runnable_t::current(), &external);
        EXPECT_EQ(runnable_t::current_name(), "outside");
        EXPECT_TRUE(external.is_current());
    }).join();
    EXPECT_EQ(hooks.load(), 2);
    runtime::runnable::exit_hook = nullptr;
    EXPECT_GT(external.serial, 0u);
}

TEST(Lwp, CollectorJoinsEndedMembers)
{
    runtime::lwp::gc_t::start();
    const uint64_t before = runtime::atomic_load64(&runtime::lwp::stat::collected);
    {
        thread_group_t group("gc", "Collected");
        for (int i = 0; i < 3; ++i)
            lwp_t::start(group, [] {});  // references dropped at once
        for (int i = 0; i < 1000 && group.statistics().running > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(group.statistics().all, 3u);
    }
    auto gc = runtime::lwp::g_gc.exchange(nullptr);
    ASSERT_TRUE(gc);
    gc->stop();  // wakes the collector, which joins what is pending
    EXPECT_TRUE(gc->stopped);
    EXPECT_EQ(runtime::atomic_load64(&runtime::lwp::stat::collected), before + 3);
}

TEST(Lwp, CreationFailureNamesTheErrno)
{
    const size_t saved = runtime::lwp::stack_size;
    runtime::lwp::stack_size = size_t(1) << 46;  // no such mapping
    std::string text;
    try {
        lwp_t::start("huge", [] {});
    } catch (const exceptions_namespace::lwp_exception::shell& e) {
        text = e.what();
    }
    runtime::lwp::stack_size = saved;
    const std::string head = "unable to create LWP \"huge\" because of ";
    EXPECT_TRUE(text == head + runtime::errno_text(EAGAIN) || text == head + runtime::errno_text(ENOMEM)) << text;
}

CHILD_TEST(LwpExit, CollectorReportsWhileTheLogLives)
{
    runtime::lwp::gc_t::start();
}

TEST(Lwp, CollectorAtExitReportsWhileTheLogLives)
{
    const auto child = run_child("LwpExit.CollectorReportsWhileTheLogLives", {});
    EXPECT_EQ(child.status, 0);
    EXPECT_NE(child.errors.find("[Process] Total 0 threads collected"), std::string::npos) << child.errors;
}

TEST(Lwp, SleepWaitsTheTicks)
{
    const auto start = std::chrono::steady_clock::now();
    runtime::lwp::sleep(2000000);  // 20 ms
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(Lwp, SleepInterruptedBySignalsWaitsTheWholeTime)
{
    struct sigaction quiet {}, saved {};
    quiet.sa_handler = [](int) {};  // no SA_RESTART: the sleep sees EINTR
    ASSERT_EQ(::sigaction(SIGUSR2, &quiet, &saved), 0);
    const pthread_t sleeper = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        while (!done) {
            ::pthread_kill(sleeper, SIGUSR2);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    runtime::lwp::sleep(4000000);  // 40 ms
    const auto slept = std::chrono::steady_clock::now() - start;
    done = true;
    interrupter.join();
    ::sigaction(SIGUSR2, &saved, nullptr);
    EXPECT_GE(slept, std::chrono::milliseconds(40));
}
