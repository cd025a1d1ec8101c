#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/timers/manual_time.hpp"
#include "proto/shaper/controller.hpp"
#include "proto/start/statics.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/process/switches.hpp"
#include "runtime/time/time_units.hpp"

using namespace network::proto::shaper;

namespace {

constexpr uint32_t chunk = 7168;
constexpr int64_t ms = runtime::time::ticks_per_second / 1000;

std::string bug_text(const std::function<void()>& f)
{
    try {
        f();
    } catch (const exceptions_namespace::BUG_exception::shell& e) {
        return e.what();
    }
    return "no exception";
}

sh_bandwidths_t group(const std::string& id, uint64_t bandwidth, uint32_t queue_size = 0)
{
    return std::make_shared<const bandwidths_t>(bandwidths_t{id, queue_size, bandwidth, {}});
}

// A piece named by its sequence number, as the agent's acknowledgements are.
struct piece_t : metadata_t {
    piece_t(uint32_t s, uint32_t n) : seq(s), size(n), text(std::to_string(s)) { name = runtime::lstr_t(text); }
    bool same_entity(const metadata_t& other) const override
    {
        auto p = dynamic_cast<const piece_t*>(&other);
        return p && p->seq == seq;
    }
    uint32_t seq, size;
    std::string text;
};

struct client_t : if_client_in_t {
    using if_client_in_t::if_client_in_t;
    bool is_ready() override { return up; }
    std::string name() override { return "client"; }
    void send_ack_range(const sh_metadata_t& m) override
    {
        auto p = std::static_pointer_cast<const piece_t>(m);
        acked.push_back(p->seq);
        bytes += p->size;
    }
    bool up = true;
    std::vector<uint32_t> acked;
    uint64_t bytes = 0;
};

}  // namespace

TEST(shaper_rates, DerivedFromBandwidthAndChunkSize)
{
    struct row_t {
        uint64_t bandwidth, interval, tokens, capacity;
    };
    const row_t rows[] = {
        {100000, 100, 10000, 100000},
        {20000, 358, 7168, 20022},
        {5000, 1433, 7168, 14336},
        {0, 0, 0, 0},
    };
    for (const auto& r : rows) {
        const rate_t rate = make_rate(r.bandwidth, chunk);
        EXPECT_EQ(rate.interval, r.interval) << r.bandwidth;
        EXPECT_EQ(rate.tokens, r.tokens) << r.bandwidth;
        EXPECT_EQ(rate.capacity, r.capacity) << r.bandwidth;
        EXPECT_FALSE(rate.unlimited);
        EXPECT_TRUE(rate.map.all());
    }
    EXPECT_TRUE(make_rate(UINT64_MAX, chunk).unlimited);
}

TEST(shaper_week_map, PointsTextsAndMisuse)
{
    EXPECT_EQ(week_map_t::point(6, 23, 59), 671u);
    EXPECT_EQ(week_map_t::point(0, 0, 14), 0u);
    EXPECT_EQ(bug_text([] { week_map_t::point(7, 0, 0); }), "invalid day 7");
    EXPECT_EQ(bug_text([] { week_map_t::point(0, 24, 0); }), "invalid hour 24");
    EXPECT_EQ(bug_text([] { week_map_t::point(0, 0, 60); }), "invalid minute 60");
    week_map_t m;
    EXPECT_EQ(bug_text([&] { m.set(672u); }), "point 672 greater than 672 limit");

    m.from_text("INF");
    EXPECT_TRUE(m.all());
    m.from_text("-NaN");
    EXPECT_TRUE(m.all());
    m.from_text("10");
    EXPECT_TRUE(m.test(0u));
    EXPECT_EQ(m.to_text(), "1" + std::string(671, '0'));
    EXPECT_EQ(bug_text([&] { m.from_text(std::string(673, '0')); }), "map length 673 greater than 672 limit");
    EXPECT_EQ(bug_text([&] { m.from_text("01x"); }), "invalid character %78 at position 2");

    week_map_t a, b;
    a.set(3u);
    b.set(3u);
    b.set(5u);
    EXPECT_EQ((a & b).to_text(), a.to_text());
    EXPECT_EQ((a ^ b).to_text(), std::string(5, '0') + "1" + std::string(666, '0'));
    EXPECT_TRUE((~a | a).all());
    EXPECT_TRUE(week_map_t().none());
}

TEST(shaper_instances, CountAndQueueSizesPerProcessorCount)
{
    struct row_t {
        unsigned cpus, queue_size;
        std::vector<unsigned> sizes;
    };
    const row_t rows[] = {
        {4, 0, {0, 0, 0, 0}}, {1, 7, {7}}, {3, 8, {3, 3, 2}}, {4, 4, {1, 1, 1, 1}}, {4, 2, {1, 1}}, {2, 0, {0, 0}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(instance_queue_sizes(r.cpus, r.queue_size), r.sizes) << r.cpus << "/" << r.queue_size;
    EXPECT_EQ(bug_text([] { instance_queue_sizes(0, 0); }), "assertion failed: instances");
}

class shaper_test : public ::testing::Test {
protected:
    // Moves the test clock by `total` ms in steps, running what falls due.
    void advance(int64_t total, int64_t step = 10)
    {
        for (int64_t t = 0; t < total; t += step) {
            time.advance(step * ms);
            network::timers::run_due(io);
        }
    }
    // Runs for `real` ms of real time (the reactor looks at the test clock
    // every millisecond), then whatever is still ready.
    void settle(int real = 5)
    {
        network::timers::run_until(
            io, [] { return false; }, std::chrono::milliseconds(real));
        io.restart();
        while (io.poll() != 0)
            io.restart();
    }

    network::timers::manual_time time;
    boost::asio::io_context io;
};

TEST_F(shaper_test, ChannelAnswersForUnlimitedEmptyAndFreshBuckets)
{
    uint64_t delay = 99;
    auto unlimited = channel_t::create(io.get_executor(), *group("u", UINT64_MAX), chunk, 0);
    EXPECT_FALSE(unlimited->consume(delay, 1000000));
    EXPECT_EQ(delay, 0u);
    EXPECT_EQ(unlimited->level(), 0u);

    auto closed = channel_t::create(io.get_executor(), *group("z", 0), chunk, 0);
    EXPECT_TRUE(closed->consume(delay, 1));
    EXPECT_EQ(delay, 10000u);

    auto limited = channel_t::create(io.get_executor(), *group("l", 100000), chunk, 0);
    EXPECT_TRUE(limited->consume(delay, 100));
    EXPECT_EQ(delay, 100u);
    advance(200);
    EXPECT_EQ(limited->level(), 20000u);
    EXPECT_FALSE(limited->consume(delay, 10000));
    EXPECT_EQ(delay, 0u);
    // Fewer than a chunk left: drawn, but advised to wait an interval.
    EXPECT_FALSE(limited->consume(delay, 5000));
    EXPECT_EQ(delay, 100u);
    limited->give_back(5000);
    EXPECT_EQ(limited->level(), 10000u);
}

TEST_F(shaper_test, GroupsWithOneIdShareOneBucket)
{
    controller shaper(io.get_executor(), group("", UINT64_MAX));
    auto a = shaper.state();
    auto client = std::make_shared<client_t>(shaper);
    // Two pieces of group "g" and one of "h", all at 100 kB/s: after 100 ms
    // one emission of 10,000 bytes per bucket.
    shaper.enqueue_down(client, std::make_shared<piece_t>(1, 6000), 6000, group("g", 100000));
    shaper.enqueue_down(client, std::make_shared<piece_t>(2, 6000), 6000, group("g", 100000));
    shaper.enqueue_down(client, std::make_shared<piece_t>(3, 6000), 6000, group("h", 100000));
    settle();
    EXPECT_TRUE(client->acked.empty());
    advance(100);
    EXPECT_EQ(client->acked, (std::vector<uint32_t>{1, 3}));
}

TEST_F(shaper_test, UnlimitedAcknowledgementOnTheFirstPass)
{
    controller shaper(io.get_executor(), group("", UINT64_MAX));
    auto client = std::make_shared<client_t>(shaper);
    shaper.enqueue_down(client, std::make_shared<piece_t>(7, chunk), chunk, group("", UINT64_MAX));
    settle();
    EXPECT_EQ(client->acked, std::vector<uint32_t>{7});
}

TEST_F(shaper_test, AcknowledgementsLeaveAtTheConfiguredRate)
{
    for (uint64_t rate : {20000ull, 100000ull, 1000000ull}) {
        controller shaper(io.get_executor(), group("", UINT64_MAX));
        auto client = std::make_shared<client_t>(shaper);
        const auto limited = group("limited", rate);
        const uint32_t pieces = uint32_t(rate * 6 / chunk + 2);
        for (uint32_t seq = 0; seq < pieces; ++seq)
            shaper.enqueue_down(client, std::make_shared<piece_t>(seq, chunk), chunk, limited);
        settle();
        advance(5000);
        const double ratio = double(client->bytes) / 5.0 / double(rate);
        EXPECT_GE(ratio, 0.9) << rate;
        EXPECT_LE(ratio, 1.05) << rate;
        // In order of queueing.
        for (size_t i = 0; i < client->acked.size(); ++i)
            ASSERT_EQ(client->acked[i], i);
    }
}

TEST_F(shaper_test, DuplicateOfAQueuedAcknowledgementIsNotQueued)
{
    controller shaper(io.get_executor(), group("", UINT64_MAX));
    auto client = std::make_shared<client_t>(shaper);
    const auto limited = group("limited", 100000);
    shaper.enqueue_down(client, std::make_shared<piece_t>(1, 1000), 1000, limited);
    shaper.enqueue_down(client, std::make_shared<piece_t>(1, 1000), 1000, limited);
    settle();
    EXPECT_TRUE(shaper.is_queued(client.get(), piece_t(1, 0)));
    EXPECT_FALSE(shaper.is_queued(client.get(), piece_t(2, 0)));
    unsigned records = 0;
    shaper.for_each_instance([&](unsigned, unsigned, unsigned, unsigned n) { records += n; });
    EXPECT_EQ(records, 1u);
    advance(1000);
    EXPECT_EQ(client->acked, std::vector<uint32_t>{1});
}

TEST_F(shaper_test, PiecesAboveTwoChunksAreDrawnInSlices)
{
    // At 5,000 B/s the bucket holds exactly two chunks: one byte more could
    // never be drawn at once.
    controller shaper(io.get_executor(), group("", UINT64_MAX));
    auto client = std::make_shared<client_t>(shaper);
    const auto slow = group("slow", 5000);
    shaper.enqueue_down(client, std::make_shared<piece_t>(1, 2 * chunk + 1), 2 * chunk + 1, slow);
    shaper.enqueue_down(client, std::make_shared<piece_t>(2, 2 * chunk), 2 * chunk, slow);
    settle();
    advance(1433 * 2 + 100, 50);
    EXPECT_TRUE(client->acked.empty());  // two chunks drawn, one byte short
    advance(1433 * 6, 50);
    EXPECT_EQ(client->acked, (std::vector<uint32_t>{1, 2}));
}

TEST_F(shaper_test, RecordsOfGoneOrUnreadyClientsAreDropped)
{
    controller shaper(io.get_executor(), group("", UINT64_MAX));
    auto unready = std::make_shared<client_t>(shaper);
    unready->up = false;
    auto gone = std::make_shared<client_t>(shaper);
    shaper.enqueue_down(unready, std::make_shared<piece_t>(1, 10), 10, group("", UINT64_MAX));
    shaper.enqueue_down(gone, std::make_shared<piece_t>(2, 10), 10, group("l", 1000));
    gone.reset();
    settle();
    advance(2000, 100);
    EXPECT_TRUE(unready->acked.empty());
    unsigned records = 0;
    shaper.for_each_instance([&](unsigned, unsigned, unsigned, unsigned n) { records += n; });
    EXPECT_EQ(records, 0u);
}

TEST(shaper_threads, AcknowledgementsFromSeveralThreads)
{
    // Jobs posted from this thread while three threads run the context.
    struct counting_t : if_client_in_t {
        using if_client_in_t::if_client_in_t;
        bool is_ready() override { return true; }
        std::string name() override { return "counting"; }
        void send_ack_range(const sh_metadata_t&) override { ++acked; }
        std::atomic<uint32_t> acked{0};
    };
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] { io.run(); });
    {
        controller shaper(io.get_executor(), group("", UINT64_MAX));
        std::vector<std::shared_ptr<counting_t>> clients;
        for (int i = 0; i < 4; ++i)
            clients.push_back(std::make_shared<counting_t>(shaper));
        for (uint32_t seq = 0; seq < 200; ++seq)
            for (auto& c : clients)
                shaper.enqueue_down(c, std::make_shared<piece_t>(seq, 100), 100, group("", UINT64_MAX));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto all_acked = [&] {
            for (auto& c : clients)
                if (c->acked != 200)
                    return false;
            return true;
        };
        while (!all_acked() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(all_acked());
        // The controller goes while its strands may still hold posted work.
    }
    work.reset();
    for (auto& t : threads)
        t.join();
}

TEST_F(shaper_test, AQueueSizeLimitsEachPassToTheFirstRecords)
{
    struct watched_t : client_t {
        using client_t::client_t;
        bool is_ready() override
        {
            ++visits;
            return true;
        }
        int visits = 0;
    };
    controller shaper(io.get_executor(), group("", UINT64_MAX, 2));
    unsigned instances = 0;
    shaper.for_each_instance([&](unsigned, unsigned, unsigned, unsigned) { ++instances; });
    if (instances != 1)
        GTEST_SKIP() << "needs ZRVCSD_CPUs=1";
    std::vector<std::shared_ptr<watched_t>> clients;
    for (uint32_t i = 0; i < 4; ++i) {
        clients.push_back(std::make_shared<watched_t>(shaper));
        // Bandwidth 0: never acknowledged; an idle pass sleeps 1 s at most.
        shaper.enqueue_down(clients.back(), std::make_shared<piece_t>(i, 10), 10, group("closed", 0));
    }
    auto visits = [&] {
        std::vector<int> out;
        for (auto& c : clients)
            out.push_back(c ? c->visits : -1);
        return out;
    };
    settle();
    advance(500, 50);  // each window below holds one wake-up in its middle
    EXPECT_EQ(visits(), (std::vector<int>{1, 1, 0, 0}));
    advance(1000, 50);
    EXPECT_EQ(visits(), (std::vector<int>{2, 2, 0, 0}));
    clients[0].reset();  // its record goes at the next visit
    advance(1000, 50);
    EXPECT_EQ(visits(), (std::vector<int>{-1, 3, 0, 0}));
    // The gone record advised no delay, so the bucket's 10 s advice rules.
    advance(10000, 100);
    EXPECT_EQ(visits(), (std::vector<int>{-1, 4, 1, 0}));
}

TEST_F(shaper_test, OneInstancePerProcessorWithClientsAssignedInTurn)
{
    const unsigned cpus = unsigned(runtime::switches::number("ZRVCSD_CPUs"));
    controller shaper(io.get_executor(), group("", UINT64_MAX));
    std::vector<std::shared_ptr<client_t>> clients;
    for (unsigned i = 0; i < 2 * cpus + 1; ++i) {
        clients.push_back(std::make_shared<client_t>(shaper));
        shaper.enqueue_down(clients.back(), std::make_shared<piece_t>(i, 10), 10, group("closed", 0));
    }
    settle();
    std::vector<unsigned> records;
    shaper.for_each_instance([&](unsigned, unsigned queue_size, unsigned chunk_size, unsigned n) {
        EXPECT_EQ(queue_size, 0u);
        EXPECT_EQ(chunk_size, chunk);
        records.push_back(n);
    });
    std::vector<unsigned> expected(cpus, 2);
    expected[0] = 3;
    EXPECT_EQ(records, expected);
    for (unsigned i = 0; i < clients.size(); ++i)
        EXPECT_EQ(clients[i]->instance.lock(), clients[i % cpus]->instance.lock()) << i;
}
