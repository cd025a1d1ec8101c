// Steady and periodic timers and strands on one I/O context, driven by the
// manual clock: no test waits for a timer in real time.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "network/timers/manual_time.hpp"
#include "network/timers/periodic.hpp"
#include "network/timers/steady.hpp"
#include "network/timers/strand.hpp"
#include "runtime/time/durations.hpp"
#include "runtime/time/time_units.hpp"

using boost::system::error_code;
using network::timers::run_until;
namespace timers = network::timers;

namespace {

using strings = std::vector<std::string>;
constexpr int64_t second = runtime::time::ticks_per_second;

class timers_test : public ::testing::Test {
protected:
    // Runs what is ready now (and what that makes ready) without waiting.
    void settle()
    {
        for (int i = 0; i < 5; ++i) {
            io.restart();
            io.poll();
        }
    }
    // Moves the clock and runs what came due.
    void pass(int64_t ticks)
    {
        time.advance(ticks);
        timers::run_due(io);
    }

    timers::manual_time time;
    boost::asio::io_context io;
    boost::asio::executor executor{io.get_executor()};
};

// Error codes of completed waits, as "ok" or "aborted".
struct waits_t {
    strings seen;
    timers::steady::handler_t make(const std::string& name)
    {
        return [this, name](const error_code& ec) {
            seen.push_back(name + (!ec ? ":ok" : ec == boost::asio::error::operation_aborted ? ":aborted" : ":other"));
        };
    }
};

}  // namespace

TEST_F(timers_test, ExpiryAtOrBeforeNowCompletesOnTheNextTurn)
{
    waits_t waits;
    auto t = timers::make_steady(executor);
    const uint64_t done = timers::steady::stat::done;
    EXPECT_EQ(t->expires_after(0), 0u);
    t->async_wait(waits.make("zero"));
    EXPECT_TRUE(waits.seen.empty()) << "never inline";
    ASSERT_TRUE(run_until(io, [&] { return waits.seen.size() == 1; }));
    t->expires_at(runtime::timestamp_t(runtime::timestamp_t::now().value - 10 * second));
    t->async_wait(waits.make("past"));
    ASSERT_TRUE(run_until(io, [&] { return waits.seen.size() == 2; }));
    EXPECT_EQ(waits.seen, (strings{"zero:ok", "past:ok"}));
    EXPECT_EQ(timers::steady::stat::done, done + 2);
}

TEST_F(timers_test, ReArmingCancelsThePendingWait)
{
    waits_t waits;
    auto t = timers::make_steady(executor);
    t->expires_after(10 * second);
    t->async_wait(waits.make("first"));
    t->async_wait(waits.make("second"));
    EXPECT_EQ(t->expires_after(20 * second), 2u);
    t->async_wait(waits.make("third"));
    settle();
    EXPECT_EQ(waits.seen, (strings{"first:aborted", "second:aborted"}));
    EXPECT_EQ(t->expires_from_now(), 20 * second);
    pass(19 * second);
    EXPECT_EQ(waits.seen.size(), 2u);
    EXPECT_EQ(t->expires_from_now(), second);
    pass(second);
    EXPECT_EQ(waits.seen, (strings{"first:aborted", "second:aborted", "third:ok"}));
    EXPECT_EQ(t->expires_from_now(), 0);
}

TEST_F(timers_test, CancelCountsEvenWithNothingPending)
{
    waits_t waits;
    auto t = timers::make_steady(executor);
    const uint64_t cancels = timers::steady::stat::cancel;
    EXPECT_EQ(t->cancel(), 0u);
    t->expires_after(second);
    t->async_wait(waits.make("w"));
    error_code ec = boost::asio::error::invalid_argument;
    EXPECT_EQ(t->cancel(ec), 1u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(timers::steady::stat::cancel, cancels + 2);
    settle();
    EXPECT_EQ(waits.seen, strings{"w:aborted"});
}

TEST_F(timers_test, WallClockExpiryBecomesAnUptimeWait)
{
    waits_t waits;
    auto t = timers::make_steady(executor);
    const runtime::timestamp_t when(runtime::timestamp_t::now().value + 30 * second);
    t->expires_at(when);
    EXPECT_EQ(t->expiry(), when);
    t->async_wait(waits.make("w"));
    // Setting the wall clock back does not move the timer.
    time.clock().set_realtime_ns(0);
    pass(30 * second);
    EXPECT_EQ(waits.seen, strings{"w:ok"});
}

TEST_F(timers_test, DestroyingATimerAbortsItsWaits)
{
    waits_t waits;
    auto t = timers::make_steady(executor);
    t->expires_after(second);
    t->async_wait(waits.make("w"));
    t.reset();
    settle();
    EXPECT_EQ(waits.seen, strings{"w:aborted"});
    EXPECT_THROW(timers::make_steady(boost::asio::executor()), boost::asio::bad_executor);
    EXPECT_STREQ(timers::implementation_name(), "ASIO");
}

TEST_F(timers_test, AMinuteLongWaitTakesMilliseconds)
{
    bool fired = false;
    auto t = timers::make_steady(executor);
    t->expires_after(60 * second);
    t->async_wait([&](const error_code& ec) { fired = !ec; });
    const auto start = std::chrono::steady_clock::now();
    time.advance(std::chrono::seconds(59));
    EXPECT_FALSE(run_until(io, [&] { return fired; }, std::chrono::milliseconds(20)));
    time.advance(std::chrono::seconds(1));
    EXPECT_TRUE(run_until(io, [&] { return fired; }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// An advance runs, inside it, what came due on a context this thread drives:
// the expired wait, and the wait its handler arms for the same time.
TEST_F(timers_test, AnAdvanceRunsWhatCameDue)
{
    strings seen;
    ASSERT_TRUE(run_until(io, [] { return true; }));  // io is run from this thread
    auto t = timers::make_steady(executor);
    t->expires_after(60 * second);
    t->async_wait([&](const error_code& ec) {
        seen.push_back(ec ? "aborted" : "first");
        t->expires_after(0);
        t->async_wait([&](const error_code& again) { seen.push_back(again ? "aborted" : "then"); });
    });
    time.advance(59 * second);
    EXPECT_TRUE(seen.empty());
    time.advance(second);
    EXPECT_EQ(seen, (strings{"first", "then"}));
}

TEST_F(timers_test, AThrowingHandlerIsLoggedAndTheContextGoesOn)
{
    log_capture capture;
    strings seen;
    auto t = timers::make_steady(executor);
    t->expires_after(0);
    t->async_wait([](const error_code&) { throw std::runtime_error("handler broke"); });
    t->async_wait(timers::steady::handler_t());  // empty: std::bad_function_call
    t->async_wait([&](const error_code&) { seen.push_back("after"); });
    EXPECT_NO_THROW(run_until(io, [&] { return !seen.empty(); }));
    strings causes;
    const auto records = capture.records();
    for (size_t i = 0; i + 1 < records.size(); ++i) {
        if (records[i].text == "Timer handler has failed because of ")
            causes.push_back(records[i + 1].text);
    }
    EXPECT_EQ(causes, (strings{"\\ handler broke", "\\ bad_function_call"}));
}

// ---- periodic timers ----

namespace {

// Calls of periodic clients, as "<name>:<cancelled>".
struct calls_t {
    strings seen;
    std::function<void(bool)> make(const std::string& name)
    {
        return [this, name](bool cancelled) { seen.push_back(name + (cancelled ? ":cancel" : ":tick")); };
    }
};

}  // namespace

TEST_F(timers_test, PeriodicCallsEveryClientOnEachExpiry)
{
    calls_t calls;
    auto p = timers::make_periodic(executor, 10 * second);
    p->subscribe(calls.make("a"), false);
    p->subscribe(calls.make("b"), true);
    p->start();
    pass(9 * second);
    EXPECT_TRUE(calls.seen.empty());
    const uint64_t signals = timers::periodic::stat::signal, handlers = timers::periodic::stat::handler;
    pass(second);
    pass(10 * second);
    std::sort(calls.seen.begin(), calls.seen.end());
    EXPECT_EQ(calls.seen, (strings{"a:tick", "a:tick", "b:tick", "b:tick"}));
    EXPECT_EQ(timers::periodic::stat::signal, signals + 2);
    EXPECT_EQ(timers::periodic::stat::handler, handlers + 4);
}

TEST_F(timers_test, PeriodicWithoutClientsKeepsRunning)
{
    timers::impl::ptimer_debug = true;
    log_capture capture;
    auto p = timers::make_periodic(executor, second);
    p->start();
    const uint64_t signals = timers::periodic::stat::signal;
    for (int i = 0; i < 3; ++i)
        pass(second);
    timers::impl::ptimer_debug = false;
    EXPECT_EQ(timers::periodic::stat::signal, signals + 3);
    // (The log folds repeated identical lines, so one is enough to look for.)
    const std::string line = ": exec: every " + runtime::interval_text(second) + ", ok, 0 handlers";
    const auto texts = capture.texts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [&](const std::string& text) { return text.find(line) != std::string::npos; }));
}

TEST_F(timers_test, StopCallsCancelClientsOnceAndEndsTheRepetition)
{
    calls_t calls;
    auto p = timers::make_periodic(executor, second);
    p->subscribe(calls.make("plain"), false);
    p->subscribe(calls.make("on_cancel"), true);
    p->start();
    p->stop();
    settle();
    EXPECT_EQ(calls.seen, strings{"on_cancel:cancel"});
    pass(5 * second);
    EXPECT_EQ(calls.seen, strings{"on_cancel:cancel"});
    // Started again, it runs again.
    p->start();
    pass(second);
    EXPECT_EQ(calls.seen.size(), 3u);
}

TEST_F(timers_test, RestartWhileRunningSupersedesTheWait)
{
    calls_t calls;
    auto p = timers::make_periodic(executor, 10 * second);
    p->subscribe(calls.make("c"), true);
    p->start();
    pass(5 * second);
    p->start();  // measured from now
    settle();
    EXPECT_EQ(calls.seen, strings{"c:cancel"});
    pass(5 * second);
    EXPECT_EQ(calls.seen.size(), 1u);
    pass(5 * second);
    EXPECT_EQ(calls.seen, (strings{"c:cancel", "c:tick"}));
}

// The expiry was already queued when a handler that ran before it stopped
// the timer: it counts as cancelled and does not re-arm.
TEST_F(timers_test, StopAfterTheExpiryWasQueuedStillStops)
{
    calls_t calls;
    auto p = timers::make_periodic(executor, 10 * second);
    p->subscribe(calls.make("c"), true);
    auto stopper = timers::make_steady(executor);
    stopper->expires_after(10 * second - 1);
    p->start();
    stopper->async_wait([&](const error_code&) { p->stop(); });
    pass(10 * second);
    EXPECT_EQ(calls.seen, strings{"c:cancel"});
    pass(30 * second);
    EXPECT_EQ(calls.seen, strings{"c:cancel"});
}

TEST_F(timers_test, ClientsLeaveAtAnyTime)
{
    calls_t calls;
    auto p = timers::make_periodic(executor, second);
    timers::periodic::client* self = nullptr;
    self = p->subscribe(
        [&](bool) {
            calls.seen.push_back("once");
            p->unsubscribe(self);
        },
        false);
    auto* other = p->subscribe(calls.make("other"), false);
    p->start();
    pass(second);
    pass(second);
    p->unsubscribe(other);
    p->unsubscribe(other);  // no longer subscribed: ignored
    pass(second);
    std::sort(calls.seen.begin(), calls.seen.end());
    EXPECT_EQ(calls.seen, (strings{"once", "other:tick", "other:tick"}));
}

TEST_F(timers_test, DestroyingAnArmedPeriodicCallsNoClient)
{
    calls_t calls;
    auto p = timers::make_periodic(executor, second);
    p->subscribe(calls.make("c"), true);
    p->start();
    const uint64_t dtors = timers::periodic::stat::dtor;
    p.reset();
    EXPECT_EQ(timers::periodic::stat::dtor, dtors + 1);
    pass(2 * second);
    EXPECT_TRUE(calls.seen.empty());
}

TEST_F(timers_test, PeriodicSurvivesThrowingClients)
{
    log_capture capture;
    calls_t calls;
    auto p = timers::make_periodic(executor, second);
    p->subscribe([](bool) { throw std::runtime_error("client broke"); }, false);
    p->subscribe(calls.make("c"), false);
    p->start();
    pass(second);
    pass(second);
    EXPECT_EQ(calls.seen, (strings{"c:tick", "c:tick"}));
    size_t failures = 0;
    for (const auto& text : capture.texts())
        failures += text == "Periodic timer client has failed because of ";
    EXPECT_EQ(failures, 2u);
}

// The usual set-up of the layers' tests: the context runs on its own thread
// while the test moves the clock.
TEST_F(timers_test, TheClockMovesWhileTheContextRunsElsewhere)
{
    std::atomic<int> ticks{0};
    auto p = timers::make_periodic(executor, 20 * second);
    p->subscribe([&](bool cancelled) { ticks += cancelled ? 100 : 1; }, true);
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    p->start();
    auto wait_for = [&](int n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (ticks < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        return ticks.load();
    };
    for (int n = 1; n <= 3; ++n) {
        time.advance(20 * second);
        EXPECT_EQ(wait_for(n), n);
    }
    p->stop();
    EXPECT_EQ(wait_for(103), 103);
    guard.reset();
    p.reset();
    runner.join();
}

// ---- strands ----

TEST(Strands, PostedHandlersRunInOrderAndNeverTogether)
{
    boost::asio::io_context io;
    auto strand = network::make_strand(io.get_executor());
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<int> order;
    constexpr int items = 2000;
    for (int i = 0; i < items; ++i) {
        auto post = network::strand_post(network::wk_strand(strand), [&, i](int value) {
            if (inside.fetch_add(1) != 0)
                overlap = true;
            order.push_back(value);
            EXPECT_EQ(value, i);
            inside.fetch_sub(1);
        }, nullptr);
        post(i);
    }
    std::vector<std::thread> runners;
    for (int t = 0; t < 4; ++t)
        runners.emplace_back([&] { io.run(); });
    for (auto& r : runners)
        r.join();
    EXPECT_FALSE(overlap);
    ASSERT_EQ(order.size(), size_t(items));
    for (int i = 0; i < items; ++i)
        ASSERT_EQ(order[i], i);
}

namespace {
std::atomic<int> hook_calls{0};
void count_hook() { ++hook_calls; }
}  // namespace

TEST(Strands, AGoneStrandDropsTheHandlerButRunsTheHook)
{
    boost::asio::io_context io;
    auto strand = network::make_strand(io.get_executor());
    std::vector<std::string> seen;
    auto alive = network::strand_post(network::wk_strand(strand),
                                      [&](const error_code& ec, size_t n) {
                                          EXPECT_TRUE(strand->running_in_this_thread());
                                          seen.push_back(ec.message() + ":" + std::to_string(n));
                                      },
                                      &count_hook);
    auto orphan = network::strand_post(network::wk_strand(strand), [&](const error_code&, size_t) {
        seen.push_back("orphan");
    }, &count_hook);
    hook_calls = 0;
    alive(error_code(), size_t(7));
    EXPECT_EQ(hook_calls, 1) << "the hook runs synchronously";
    EXPECT_TRUE(seen.empty()) << "the handler runs on the strand, not inline";
    io.run();
    EXPECT_EQ(seen, strings{"Success:7"});
    strand.reset();
    io.restart();
    orphan(error_code(), size_t(1));
    io.run();
    EXPECT_EQ(hook_calls, 2);
    EXPECT_EQ(seen, strings{"Success:7"});
    EXPECT_THROW(network::make_strand(boost::asio::executor()), boost::asio::bad_executor);
}

// A completion run by the context on a free strand runs its handler at once,
// without another pass through the context; one that finds the strand
// holding handlers runs after them.
TEST(Strands, ACompletionOnAFreeStrandRunsInItsOwnPass)
{
    boost::asio::io_context io;
    auto strand = network::make_strand(io.get_executor());
    strings seen;
    const auto completion = [&](const char* name) {
        return [c = network::strand_post(network::wk_strand(strand), [&seen, name] { seen.push_back(name); },
                                         nullptr)]() mutable { c(); };
    };
    boost::asio::post(io, completion("free"));
    EXPECT_EQ(io.run_one(), 1u);
    EXPECT_EQ(seen, strings{"free"});
    boost::asio::post(io, completion("after"));
    strand->post([&] { seen.push_back("held"); });
    io.restart();
    io.run();
    EXPECT_EQ(seen, (strings{"free", "held", "after"}));
}

TEST(Strands, ThrowingStrandHandlersAreLogged)
{
    log_capture capture;
    boost::asio::io_context io;
    auto strand = network::make_strand(io.get_executor());
    bool later = false;
    network::strand_post(network::wk_strand(strand), [] { throw std::logic_error("strand broke"); }, nullptr)();
    network::strand_post(network::wk_strand(strand), [&] { later = true; }, nullptr)();
    EXPECT_NO_THROW(io.run());
    EXPECT_TRUE(later);
    const auto texts = capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Strand handler has failed because of "), texts.end());
}
