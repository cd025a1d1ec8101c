#include "runtime/threads/syncers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "runtime/system/sysids.hpp"
#include "runtime/time/clocks.hpp"
#include "runtime/log/logger.hpp"

using namespace runtime::syncers;
namespace cnt = runtime::syncers::detail;
using exceptions_namespace::spinlock_exception;

namespace {

constexpr int64_t ms = 100000;  // ticks

// The text with every run of digits replaced by '#'.
std::string shape_of(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (out.empty() || out.back() != '#')
                out += '#';
        } else {
            out += c;
        }
    }
    return out;
}

uint64_t now_value(const uint64_t& counter) { return runtime::atomic_load64(&counter); }

// Builds spinlocks of one mode for the duration of a test.
class spinlock_mode_scope {
public:
    explicit spinlock_mode_scope(spinlock_mode_t mode) : saved_(spinlock_mode()) { configure(mode, write_preferred()); }
    ~spinlock_mode_scope() { configure(saved_, write_preferred()); }

private:
    spinlock_mode_t saved_;
};

std::string raised_text(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const spinlock_exception::shell& e) {
        return e.what();
    }
    return "nothing raised";
}

}  // namespace

TEST(SpinlockMode, ChosenFromProcessorsAndSwitches)
{
    struct {
        int cpus;
        bool disable, debug;
        spinlock_mode_t expected;
    } cases[] = {
        {1, false, false, spinlock_mode_t::mutex},     {1, false, true, spinlock_mode_t::mutex},
        {4, false, false, spinlock_mode_t::spinning},  {4, true, false, spinlock_mode_t::mutex},
        {4, false, true, spinlock_mode_t::checking},   {4, true, true, spinlock_mode_t::mutex},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_spinlock_mode(c.cpus, c.disable, c.debug), c.expected) << c.cpus << c.disable << c.debug;
}

CHILD_TEST(SpinlockMode, Probe)
{
    const std::string expected = std::getenv("ZV_EXPECT_MODE");
    const char* names[] = {"mutex", "spinning", "checking"};
    EXPECT_EQ(names[static_cast<int>(spinlock_mode())], expected);
}

TEST(SpinlockMode, StartUpFollowsEnvironment)
{
    struct {
        std::vector<std::string> env;
        const char* expected;
    } cases[] = {
        {{"ZRVCSD_CPUs=1", "ZRVCSD_SPINLOCK_DEBUG="}, "mutex"},
        {{"ZRVCSD_CPUs=4"}, "spinning"},
        {{"ZRVCSD_CPUs=4", "ZRVCSD_SPINLOCK_DISABLE=0"}, "mutex"},
        {{"ZRVCSD_CPUs=4", "ZRVCSD_SPINLOCK_DEBUG="}, "checking"},
    };
    for (auto& c : cases) {
        c.env.push_back(std::string("ZV_EXPECT_MODE=") + c.expected);
        EXPECT_EQ(run_child("SpinlockMode.Probe", c.env).status, 0) << c.expected;
    }
}

TEST(Spinlock, MisuseRaisesItsMessages)
{
    {
        spinlock_mode_scope scope(spinlock_mode_t::spinning);
        spinlock s;
        EXPECT_EQ(raised_text([&] { s.release(); }), "not locked spinlock");
    }
    spinlock_mode_scope scope(spinlock_mode_t::checking);
    spinlock s;
    s.take();
    EXPECT_EQ(raised_text([&] { s.take(); }), "recursive spinlock lock");
    EXPECT_EQ(raised_text([&] { s.try_take(); }), "recursive spinlock try_lock");
    std::string from_other;
    uint32_t other_id = 0;
    std::thread([&] {
        other_id = runtime::utilities::sysids::thread_id();
        from_other = raised_text([&] { s.release(); });
    }).join();
    const std::string expected = "owner of this spinlock is " + std::to_string(runtime::utilities::sysids::thread_id()) +
                                 ", not current " + std::to_string(other_id);
    EXPECT_EQ(from_other, expected);
    s.release();
}

TEST(Spinlock, EveryModeExcludesAndCounts)
{
    for (auto mode : {spinlock_mode_t::mutex, spinlock_mode_t::spinning, spinlock_mode_t::checking}) {
        spinlock_mode_scope scope(mode);
        const uint64_t mutex_takes = now_value(cnt::mutex::take);
        const uint64_t takes = now_value(cnt::spinlock::take);
        const uint64_t tried = now_value(cnt::spinlock::tried);
        spinlock s;
        long total = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 1000; ++i) {
                    spinlock::guard_t guard(s);
                    ++total;
                }
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(total, 4000);
        s.take();
        std::thread([&] { EXPECT_FALSE(s.try_take()); }).join();
        s.release();
        EXPECT_TRUE(s.try_take());
        s.release();
        EXPECT_GE(now_value(cnt::spinlock::take) - takes, 4001u);
        EXPECT_GE(now_value(cnt::spinlock::tried) - tried, 1u);
        // Only the mutex mode goes through counted mutexes.
        if (mode == spinlock_mode_t::mutex) {
            EXPECT_GE(now_value(cnt::mutex::take) - mutex_takes, 4001u);
        }
    }
}

TEST(Mutex, TryLockHeldElsewhereCountsOneTry)
{
    mutex m;
    m.lock();
    const uint64_t tried = now_value(cnt::mutex::tried);
    std::thread([&] { EXPECT_FALSE(m.try_lock()); }).join();
    EXPECT_EQ(now_value(cnt::mutex::tried) - tried, 1u);
    m.unlock();
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

TEST(Mutex, RecursiveMutexRelocks)
{
    rmutex m;
    m.lock();
    EXPECT_TRUE(m.try_lock());
    m.unlock();
    m.unlock();
}

// The report through a capturing target: six lines, and "locked now"
// includes a thread blocked in lock().
TEST(Statistics, ReportLinesAndLockedNow)
{
    std::vector<std::string> lines;
    runtime::syncers::mutex lines_lock(false);
    auto* id = runtime::logging::add_callback(
        "Runtime:NOTICE", [&](unsigned, const runtime::lstr_t&, const runtime::lstr_t&, const runtime::lstr_t& text,
                              const runtime::lstr_t&, const runtime::localtime_t&, unsigned, unsigned) {
            mutex::guard_t guard(lines_lock);
            lines.push_back(text.to_string());
        });
    mutex m;
    m.lock();
    std::thread blocked([&] {
        m.lock();
        m.unlock();
    });
    while (now_value(cnt::mutex::take) - now_value(cnt::mutex::free) < 2)
        std::this_thread::yield();
    report_statistics();
    m.unlock();
    blocked.join();
    runtime::logging::remove(id);

    const char* shapes[] = {
        "Spinlock: # total, # locks, # tries; # existing, # locked now",
        "Mutex: # total, # locks, # tries; # existing, # locked now",
        "Condvar: # existing; # total, # signals, # waits, # tries",
        "Event: # existing; # total, # signals, # waits, # tries",
        "Semaphore: # existing; # total, # posts, # waits, # tries",
        "R/W Lock: # existing; # total, # signals, # s-waits, # x-waits, # s-tries, # x-tries",
    };
    ASSERT_EQ(lines.size(), 6u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(shape_of(lines[i]), shapes[i]);
    // The holder, the blocked thread, and the registry mutex of the record in flight.
    const size_t comma = lines[1].rfind(", ");
    EXPECT_GE(std::stoul(lines[1].substr(comma + 2)), 2u);
}

// Each row starts from fresh objects, may start a helper thread that acts
// after 10 ms, and checks the result and the time taken. What must not wait
// is given long waits, so that its bound stays far above a descheduled thread.
TEST(TimedWaits, HoldTheirSemantics)
{
    struct row_t {
        const char* name;
        std::function<bool()> wait;
        bool expected;
        int64_t min_ms, max_ms;
    };
    auto later = [](std::function<void()> act) {
        return std::thread([act] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            act();
        });
    };
    const runtime::timestamp_t past(runtime::timestamp_t::now().value - 1000 * ms);
    const runtime::timestamp_t soon(runtime::timestamp_t::now().value + 500 * ms);

    std::vector<row_t> rows = {
        {"event unset times out", [] { event e; return e.wait(30 * ms); }, false, 30, 400},
        {"event set passes", [] { event e(true); return e.wait(2000 * ms); }, true, 0, 500},
        {"event set once lets one try pass", [] { event e(true); return e.try_wait() && !e.try_wait(); }, true, 0, 500},
        {"manual event stays set", [] { event e(true, true); return e.wait(2000 * ms) && e.try_wait(); }, true, 0, 500},
        {"event set later wakes the waiter",
         [&] { event e; auto t = later([&] { e.set(); }); bool r = e.wait(2000 * ms); t.join(); return r; }, true, 5, 1000},
        {"event deadline in the past fails at once", [&] { event e; return e.wait_until(past); }, false, 0, 500},
        {"event deadline ahead, set later",
         [&] { event e; auto t = later([&] { e.set(); }); bool r = e.wait_until(soon); t.join(); return r; }, true, 5, 450},
        {"semaphore empty times out", [] { semaphore s(0); return s.wait(30 * ms); }, false, 30, 400},
        {"semaphore counted passes", [] { semaphore s(1); return s.wait(2000 * ms) && !s.try_wait(); }, true, 0, 500},
        {"semaphore posted later",
         [&] { semaphore s(0); auto t = later([&] { s.post(); }); bool r = s.wait(2000 * ms); t.join(); return r; }, true, 5, 1000},
        {"semaphore deadline in the past", [&] { semaphore s(0); return s.wait_until(past); }, false, 0, 500},
        {"condvar zero timeout", [] { mutex m; condvar c; mutex::guard_t g(m); return c.wait(m, 0); }, false, 0, 500},
        {"condvar negative timeout", [] { mutex m; condvar c; mutex::guard_t g(m); return c.wait(m, -5 * ms); }, false, 0, 500},
        {"condvar times out", [] { mutex m; condvar c; mutex::guard_t g(m); return c.wait(m, 30 * ms); }, false, 30, 400},
        {"condvar no limit woken",
         [&] {
             mutex m;
             condvar c;
             bool ready = false;
             auto t = later([&] { mutex::guard_t g(m); ready = true; c.signal(); });
             bool r = true;
             {
                 mutex::guard_t g(m);
                 while (!ready)
                     r = r && c.wait(m, no_limit);
             }
             t.join();
             return r;
         },
         true, 5, 1000},
        {"condvar deadline in the past reports a wake-up",
         [&] { mutex m; condvar c; mutex::guard_t g(m); return c.wait_until(m, past); }, true, 0, 500},
        {"rwlock readers share, writer waits for both unlocks",
         [] {
             rwlock l;
             l.lock_shared();
             bool ok = l.try_lock_shared() && !l.try_lock_exclusive();
             l.unlock();
             ok = ok && !l.try_lock_exclusive();
             l.unlock();
             ok = ok && l.try_lock_exclusive() && !l.try_lock_shared();
             l.unlock();
             return ok;
         },
         true, 0, 500},
        {"rwlock writer blocked until the reader leaves",
         [&] {
             rwlock l;
             l.lock_shared();
             auto t = later([&] { l.unlock(); });
             l.lock_exclusive();
             l.unlock();
             t.join();
             return true;
         },
         true, 5, 1000},
    };
    for (auto& row : rows) {
        const uint64_t event_tries = now_value(cnt::event::tried);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(row.wait(), row.expected) << row.name;
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(took, row.min_ms) << row.name;
        EXPECT_LE(took, row.max_ms) << row.name;
        if (std::string(row.name) == "event deadline in the past fails at once") {
            EXPECT_EQ(now_value(cnt::event::tried) - event_tries, 1u);
        }
    }
}

TEST(RwLock, WritePreferredHoldsNewReaders)
{
    const bool saved = write_preferred();
    configure(spinlock_mode(), true);
    {
        rwlock l;
        l.lock_shared();
        std::atomic<bool> writer_in{false};
        std::thread writer([&] {
            l.lock_exclusive();
            writer_in = true;
            l.unlock();
        });
        // Until the writer waits, a new reader still gets in.
        while (l.try_lock_shared()) {
            l.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        l.unlock();
        writer.join();
        EXPECT_TRUE(writer_in);
        EXPECT_TRUE(l.try_lock_shared());
        l.unlock();
    }
    configure(spinlock_mode(), saved);
}

// A deadline wait measures its remaining time once: a step of the wall clock
// while it waits neither stretches nor cuts it.
TEST(TimedWaits, WallClockStepsNeitherStretchNorCut)
{
    constexpr int64_t hour_ns = 3600LL * 1000000000LL;
    for (const int64_t step : {-hour_ns, hour_ns}) {
        runtime::manual_clock_t manual(1700000000LL * 1000000000LL, 0);
        runtime::scoped_clock_source_t scope(manual);
        const runtime::timestamp_t deadline(runtime::timestamp_t::now().value + 40 * ms);
        event e;
        semaphore s(0);
        std::thread stepper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            manual.set_realtime_ns(1700000000LL * 1000000000LL + step);
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(e.wait_until(deadline));
        EXPECT_FALSE(s.wait(40 * ms));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        stepper.join();
        EXPECT_GE(took, 80) << step;
        EXPECT_LE(took, 600) << step;
    }
}
