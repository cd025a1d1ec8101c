#include "proto/cmd/alive_sender.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "network/timers/manual_time.hpp"
#include "runtime/time/time_units.hpp"

using network::proto::alive_sender;

namespace {

constexpr int64_t period = 20 * runtime::time::ticks_per_second;

class alive_sender_test : public ::testing::Test {
protected:
    alive_sender::send_t recorder()
    {
        return [this](network::request_queue&& q) {
            std::string text;
            q.copy_to(text);
            sent.push_back(text);
        };
    }
    void pass(int64_t ticks)
    {
        time.advance(ticks);
        network::timers::run_due(io);
    }

    network::timers::manual_time time;
    boost::asio::io_context io;
    std::vector<std::string> sent;
};

}  // namespace

TEST_F(alive_sender_test, SendsTheLastValuesOncePerPeriod)
{
    auto alive = alive_sender::create(io.get_executor(), "update", recorder(), period);
    pass(period - runtime::time::ticks_per_second);
    EXPECT_TRUE(sent.empty());
    pass(runtime::time::ticks_per_second);
    ASSERT_EQ(sent, std::vector<std::string>{"ALIVE 0 0 update\r\n"});

    std::vector<std::pair<uint32_t, uint32_t>> told;
    alive->listeners.push_back([&](uint32_t r, uint32_t s) { told.emplace_back(r, s); });
    alive->progress(1048576);
    alive->speed(8192);
    EXPECT_EQ(told, (std::vector<std::pair<uint32_t, uint32_t>>{{1048576, 0}, {1048576, 8192}}));
    pass(period);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], "ALIVE 1048576 8192 update\r\n");
    pass(period);  // unchanged values are sent again
    EXPECT_EQ(sent.size(), 3u);
}

TEST_F(alive_sender_test, NameIsQuoted)
{
    auto alive = alive_sender::create(io.get_executor(), "a b%", recorder(), period);
    std::string text;
    alive->build().copy_to(text);
    EXPECT_EQ(text, "ALIVE 0 0 a%Sb%P\r\n");
}

TEST_F(alive_sender_test, ReleasedBeforeThePeriodSendsNothing)
{
    auto alive = alive_sender::create(io.get_executor(), "update", recorder(), period);
    alive.reset();
    pass(2 * period);
    EXPECT_TRUE(sent.empty());
}
