#include "agent/base/retry_scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "frame/log/agent_log.hpp"
#include "frame/tests/recording_sink.hpp"
#include "network/timers/manual_time.hpp"

namespace {

using namespace std::chrono_literals;
using qe::utils::retry_scheduler_t;

struct counting_delegate : retry_scheduler_t::delegate_t {
    void on_retry() override { ++retries; }
    int retries = 0;
};

class RetrySchedulerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_level = cf_log_level.exchange(cf_log_t::Debug);
        cf_log_install(sink);
    }
    void TearDown() override
    {
        cf_log_level = saved_level;
        cf_log_install(std::make_shared<recording_sink_t>());
    }

    void fail_times(int n)
    {
        for (int i = 0; i < n; ++i)
            scheduler.on_failure();
    }
    // Runs the context for a little real time, so that a retry that should
    // not come would have come.
    bool retried_within(int count, std::chrono::milliseconds limit = 50ms)
    {
        return network::timers::run_until(
            io, [&] { return delegate.retries >= count; }, limit);
    }

    network::timers::manual_time time;
    boost::asio::io_context io;
    counting_delegate delegate;
    retry_scheduler_t scheduler{io, delegate};
    std::shared_ptr<recording_sink_t> sink = std::make_shared<recording_sink_t>();
    int saved_level = 0;
};

TEST_F(RetrySchedulerTest, StepGrowsByHalfAgainAndSaturates)
{
    const std::vector<std::uint32_t> expected = {1, 2, 3, 4, 6, 9, 13, 19, 28, 42, 63, 94, 141};
    std::vector<std::uint32_t> steps;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        scheduler.on_failure();
        steps.push_back(scheduler.step());
    }
    EXPECT_EQ(steps, expected);

    fail_times(60);
    EXPECT_EQ(scheduler.step(), 4294967295u);
    scheduler.on_failure();
    EXPECT_EQ(scheduler.step(), 4294967295u);
}

TEST_F(RetrySchedulerTest, DelayIsTheStepInTenthsWithHalfSpread)
{
    for (const std::int64_t step : {1, 2, 3}) {
        SCOPED_TRACE(step);
        scheduler.on_failure();
        ASSERT_EQ(scheduler.step(), step);
        std::int64_t low = INT64_MAX, high = 0;
        for (int draw = 0; draw < 3000; ++draw) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.next_delay()).count();
            EXPECT_EQ(ms % step, 0);
            low = std::min(low, ms);
            high = std::max(high, ms);
        }
        EXPECT_EQ(low, 50 * step);
        EXPECT_EQ(high, 150 * step);
    }
}

TEST_F(RetrySchedulerTest, LargeStepsAreCappedAtTenMinutes)
{
    fail_times(22);  // step 5,395: the cap holds for some draws only
    bool capped = false;
    for (int draw = 0; draw < 200; ++draw) {
        const auto delay = scheduler.next_delay();
        EXPECT_LE(delay, retry_scheduler_t::max_delay);
        capped = capped || delay == retry_scheduler_t::max_delay;
    }
    EXPECT_TRUE(capped);

    fail_times(60);
    for (int draw = 0; draw < 200; ++draw)
        ASSERT_EQ(scheduler.next_delay(), 600000ms);
    scheduler.schedule();
    EXPECT_EQ(sink->lines, std::vector<std::string>{"Debug: Next retry in 600000 ms"});
    scheduler.cancel();
}

TEST_F(RetrySchedulerTest, OnlyASuccessOverAMinuteResetsTheStep)
{
    struct case_t {
        std::chrono::seconds held;
        std::uint32_t step;
    };
    const case_t cases[] = {{30s, 4}, {60s, 4}, {61s, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held.count());
        retry_scheduler_t fresh(io, delegate);
        for (int i = 0; i < 3; ++i)
            fresh.on_failure();
        fresh.mark_attempt();
        time.advance(c.held);
        fresh.on_failure();
        EXPECT_EQ(fresh.step(), c.step);
        // The success counts once: the failure cleared it.
        time.advance(61s);
        fresh.on_failure();
        EXPECT_EQ(fresh.step(), c.step == 0 ? 1u : 6u);
    }

    fail_times(5);
    scheduler.mark_attempt();
    time.advance(61s);
    scheduler.on_failure();
    EXPECT_EQ(scheduler.next_delay(), 0ns);
    scheduler.schedule();
    EXPECT_EQ(sink->lines, std::vector<std::string>{"Debug: Next retry in 0 ms"});
    EXPECT_TRUE(retried_within(1, 1s));
}

TEST_F(RetrySchedulerTest, RetryComesAfterTheDelayOnTheTestClock)
{
    scheduler.on_failure();
    scheduler.schedule();
    ASSERT_EQ(sink->lines.size(), 1u);
    const int ms = std::stoi(sink->lines[0].substr(std::string("Debug: Next retry in ").size()));
    EXPECT_GE(ms, 50);
    EXPECT_LE(ms, 150);

    time.advance(std::chrono::milliseconds(ms - 1));
    EXPECT_FALSE(retried_within(1));
    time.advance(1ms);
    EXPECT_TRUE(retried_within(1, 1s));
    EXPECT_FALSE(retried_within(2));
}

TEST_F(RetrySchedulerTest, OnlyTheLatestWaitReachesTheDelegate)
{
    scheduler.on_failure();
    scheduler.schedule();
    scheduler.schedule();
    time.advance(200ms);
    EXPECT_TRUE(retried_within(1, 1s));
    EXPECT_FALSE(retried_within(2));
}

TEST_F(RetrySchedulerTest, CancelledWaitsNeverRetryAndAreNoError)
{
    scheduler.cancel();  // nothing pending: nothing happens
    EXPECT_FALSE(retried_within(1));

    scheduler.on_failure();
    scheduler.schedule();
    scheduler.cancel();
    time.advance(200ms);
    EXPECT_FALSE(retried_within(1));

    // Destroyed with a wait pending: the wait ends without touching it.
    auto doomed = std::make_unique<retry_scheduler_t>(io, delegate);
    doomed->on_failure();
    doomed->schedule();
    doomed.reset();
    time.advance(200ms);
    EXPECT_FALSE(retried_within(1));
}

}  // namespace
