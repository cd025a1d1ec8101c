// The transformation layer over a fake lower layer: batching by block size,
// completions, handshake groups, filter chains and the filter added after a
// marker, receiving and delivery order, disconnecting, and the statistics line.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fake_lower_layer.hpp"
#include "log_capture.hpp"
#include "network/layers/layer_switches.hpp"
#include "network/queue/requests.hpp"
#include "network/timers/manual_time.hpp"
#include "runtime/time/time_units.hpp"

namespace {

using strings = std::vector<std::string>;
using network::transformation_layer;

class transformation_test : public ::testing::Test {
protected:
    void make(uint32_t block_size)
    {
        network::layer_settings_t settings(1024);
        settings.block_size = block_size;
        lower = std::make_shared<fake_lower_t>(io);
        auto made = lower;
        layer = transformation_layer::create(io.get_executor(), settings,
                                             [made](boost::asio::executor&&, const network::layer_settings_t&) {
                                                 return made;
                                             });
        layer->set_events(upper);
    }
    // Runs everything that is ready.
    void settle()
    {
        for (int i = 0; i < 4; ++i) {
            io.restart();
            io.poll();
        }
    }
    // Completes batches one after another until none is left in flight.
    void complete_all()
    {
        while (lower->complete_next())
            settle();
    }
    strings batch_bytes() const
    {
        strings out;
        for (const auto& b : lower->batches)
            out.push_back(b.bytes);
        return out;
    }
    // A request of `n` bytes whose callback appends "<tag>:<sent>" to fired.
    network::request_queue request(const std::string& bytes, const std::string& tag)
    {
        return network::impl::make_request_from_string(
            std::string(bytes), [this, tag](bool sent) { fired.push_back(tag + ":" + (sent ? "1" : "0")); });
    }

    boost::asio::io_context io;
    std::shared_ptr<fake_lower_t> lower;
    std::shared_ptr<upper_t> upper = std::make_shared<upper_t>();
    std::shared_ptr<transformation_layer> layer;
    strings fired;
};

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return s;
}

}  // namespace

// Groups sent one after another (the first leaves at once, the others wait
// for it); the batches that reach the lower layer, with their handshake flags,
// and every callback runs once, with true, when the batch with its request's
// last byte has been written.
TEST_F(transformation_test, BatchesFollowTheBlockSize)
{
    struct group_t {
        std::vector<size_t> sizes;
        bool handshake = false;
    };
    struct case_t {
        const char* name;
        uint32_t block;
        std::vector<group_t> groups;
        std::vector<size_t> batches;
        std::vector<bool> handshakes;  // empty: none
    } cases[] = {
        {"2.5 blocks", 8192, {{{20480}}}, {8192, 8192, 4096}, {}},
        {"no limit", 0, {{{100}}, {{20480}}, {{5, 7}}}, {100, 20492}, {}},
        {"whole requests while they fit", 8192, {{{100}}, {{3000, 3000, 3000}}, {{10000}}}, {100, 9000, 8192, 1808},
         {}},
        {"groups join a batch", 8192, {{{100}}, {{5000}}, {{5000}}}, {100, 10000}, {}},
        {"a slice ends a batch", 8192, {{{100}}, {{3000}}, {{10000}}}, {100, 11192, 1808}, {}},
        {"handshake ends its batch", 0, {{{100}}, {{200}, true}, {{300}}}, {100, 200, 300}, {false, true, false}},
        {"handshake with the last slice", 8192, {{{20000}, true}, {{10}}}, {8192, 8192, 3616, 10},
         {false, false, true, false}},
        {"empty handshake group", 0, {{{100}}, {{}, true}, {{300}}}, {100, 0, 300}, {false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fired.clear();
        make(c.block);
        std::string all;
        std::vector<std::pair<size_t, std::string>> last_byte;  // offset after the request, its tag
        int n = 0;
        for (const auto& g : c.groups) {
            network::request_queue q;
            for (size_t size : g.sizes) {
                const std::string tag = "r" + std::to_string(n);
                std::string bytes = pattern(size, static_cast<unsigned>(n++));
                all += bytes;
                last_byte.emplace_back(all.size(), tag);
                q.append(request(bytes, tag));
            }
            if (g.handshake)
                layer->async_send_and_handshake(std::move(q));
            else
                layer->async_send(std::move(q));
        }
        size_t written = 0;
        for (size_t k = 0; lower->complete_next(); ++k) {
            written += lower->batches[k].bytes.size();
            settle();
            strings expected;
            for (const auto& [end, tag] : last_byte)
                if (end <= written)
                    expected.push_back(tag + ":1");
            EXPECT_EQ(fired, expected) << "after batch " << k;
        }
        std::vector<size_t> sizes;
        std::vector<bool> handshakes;
        std::string out;
        for (const auto& b : lower->batches) {
            sizes.push_back(b.bytes.size());
            handshakes.push_back(b.handshake);
            out += b.bytes;
        }
        EXPECT_EQ(sizes, c.batches);
        EXPECT_EQ(handshakes, c.handshakes.empty() ? std::vector<bool>(sizes.size(), false) : c.handshakes);
        EXPECT_EQ(out, all);
        EXPECT_EQ(fired.size(), last_byte.size());
    }
}

// Sent before the outgoing chain, each batch ends with a flush of the whole
// chain, filters applying first to last; received data passes the incoming
// chain last to first.
TEST_F(transformation_test, ChainsApplyInTheirOrders)
{
    make(8192);
    layer->add_outcoming_filter(std::make_shared<tag_out_t>("A"));
    layer->add_outcoming_filter(std::make_shared<tag_out_t>("B"));
    layer->add_incoming_filter(std::make_shared<tag_in_t>("a"));
    layer->add_incoming_filter(std::make_shared<tag_in_t>("b"));
    layer->async_send(network::impl::make_request_from_cloned_data("x"));
    ASSERT_EQ(lower->batches.size(), 1u);
    EXPECT_EQ(lower->batches[0].bytes, "B(A(x))B(A!)B!");
    lower->receive("y");
    settle();
    EXPECT_EQ(upper->events, (strings{"send_stat 1/14", "recv_stat 1/7", "recv a(b(y))"}));
    uint64_t wire_in, wire_out, data_in, data_out;
    layer->statistics(wire_in, wire_out, data_in, data_out);
    EXPECT_EQ((std::vector<uint64_t>{wire_in, wire_out, data_in, data_out}), (std::vector<uint64_t>{1, 14, 7, 1}));

    // Removing takes the last filter of a chain; on an empty chain it does nothing.
    layer->remove_outcoming_filter();
    layer->remove_incoming_filter();
    complete_all();
    layer->async_send(network::impl::make_request_from_cloned_data("z"));
    lower->receive("w");
    settle();
    EXPECT_EQ(lower->batches.back().bytes, "A(z)A!");
    EXPECT_EQ(upper->received, "a(b(y))a(w)");
    layer->remove_all_filters();
    layer->remove_outcoming_filter();
    layer->remove_incoming_filter();
    complete_all();
    layer->async_send(network::impl::make_request_from_cloned_data("v"));
    EXPECT_EQ(lower->batches.back().bytes, "v");
}

// A filter added after a marker applies to every byte queued after it, also
// to a group queued behind the marker while an earlier batch was in flight;
// a marker dropped unsent adds nothing.
TEST_F(transformation_test, FilterAddedAfterItsMarker)
{
    make(8192);
    layer->async_send(network::impl::make_request_from_cloned_data("first"));
    layer->async_send_add_filter(request("switch", "s"), std::make_shared<tag_out_t>("Z"));
    layer->async_send(network::impl::make_request_from_cloned_data("after"));
    layer->async_send(network::impl::make_request_from_cloned_data("more"));
    complete_all();
    EXPECT_EQ(batch_bytes(), (strings{"first", "switch", "Z(after)Z(more)Z!"}));
    EXPECT_EQ(fired, strings{"s:1"});

    make(8192);
    layer->async_send(network::impl::make_request_from_cloned_data("first"));
    layer->async_send_add_filter(network::impl::make_request_from_cloned_data("switch"),
                                 std::make_shared<tag_out_t>("Z"));
    lower->events()->on_disconnected("gone");
    settle();
    layer->async_send(network::impl::make_request_from_cloned_data("plain"));
    complete_all();
    EXPECT_EQ(batch_bytes(), (strings{"first", "plain"}));
}

// An outgoing filter that throws: the pending data ends (callbacks with
// false), the lower layer disconnects, and the caller gets the exception.
TEST_F(transformation_test, FailingOutgoingFilterEndsTheConnection)
{
    make(8192);
    auto broken = std::make_shared<tag_out_t>("A");
    broken->throws = true;
    layer->add_outcoming_filter(broken);
    EXPECT_THROW(layer->async_send(request("data", "d")), std::runtime_error);
    EXPECT_EQ(fired, strings{"d:0"});
    EXPECT_EQ(lower->calls, strings{"disconnect"});
}

// A peer that never reads: what waits to be sent is capped, and the send that
// would pass the cap closes the connection with an ERROR line; every byte
// taken into a batch leaves the count.
TEST_F(transformation_test, PendingDataIsCapped)
{
    make(1 << 20);
    const std::string mib(1 << 20, 'x');
    log_capture capture("Network/Transformation:ERROR");
    // One MiB leaves at once; 64 more wait behind it.
    for (int i = 0; i < 65; ++i)
        layer->async_send(request(mib, "m"));
    EXPECT_EQ(lower->calls, strings{});
    EXPECT_TRUE(capture.texts().empty());
    complete_all();
    EXPECT_EQ(fired, strings(65, "m:1"));
    for (int i = 0; i < 65; ++i)
        layer->async_send(request(mib, "n"));
    EXPECT_TRUE(capture.texts().empty());
    layer->async_send(request("a", "over"));
    EXPECT_EQ(lower->calls, strings{"disconnect"});
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.texts()[0], "tcp://127.0.0.1:2193: 67108865 bytes wait to be sent, more than the limit of 67108864 bytes: "
                                  "disconnecting");
    EXPECT_EQ(fired.back(), "n:0");
    EXPECT_EQ(std::count(fired.begin(), fired.end(), "over:0"), 1);
}

// Incoming filters: one that keeps data back raises nothing; one that refuses
// data reports it upward and disconnects.
TEST_F(transformation_test, IncomingFilterHoldsOrRefuses)
{
    make(8192);
    layer->add_incoming_filter(std::make_shared<tag_in_t>("a"));
    lower->receive("hold");
    settle();
    EXPECT_TRUE(upper->events.empty());
    lower->receive("bad");
    settle();
    EXPECT_EQ(upper->events, strings{"filter_error refused by a"});
    EXPECT_EQ(lower->calls, strings{"disconnect"});
}

// What the layer above leaves unconsumed behind a command that switched the
// first incoming filter on arrived under it: it goes through that filter and
// is delivered again. Left behind a change of a chain that held filters
// already, or with the chain unchanged, it cannot be read and is dropped.
TEST_F(transformation_test, BytesLeftBehindAFilterSwitchGoThroughTheNewFilter)
{
    struct case_t {
        const char* name;
        bool filter_before;
        bool switches;
        strings events;
    } cases[] = {
        {"first filter", false, true, {"recv_stat 7/7", "recv on;rest", "recv_stat 0/7", "recv b(rest)"}},
        {"chain unchanged", false, false, {"recv_stat 7/7", "recv on;rest"}},
        {"a second filter", true, true, {"recv_stat 7/10", "recv a(on;rest)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        upper = std::make_shared<upper_t>();
        make(8192);
        if (c.filter_before)
            layer->add_incoming_filter(std::make_shared<tag_in_t>("a"));
        upper->on_recv_hook = [&](const std::string& bytes) {
            upper->on_recv_hook = nullptr;
            if (c.switches)
                layer->add_incoming_filter(std::make_shared<tag_in_t>("b"));
            return bytes.substr(bytes.find(';') + 1);
        };
        lower->receive("on;rest");
        settle();
        EXPECT_EQ(upper->events, c.events);
    }
}

// Data received before a disconnect reaches the layer above before it; data
// after it is dropped; a second disconnect is logged and ignored; pending
// sends end with false and the chains are emptied.
TEST_F(transformation_test, DisconnectComesAfterEarlierDataOnce)
{
    network::layers::transport_layer_debug = true;
    log_capture capture("Transport/Debug:ERROR");
    make(8192);
    layer->add_outcoming_filter(std::make_shared<tag_out_t>("A"));
    layer->async_send(request("one", "one"));
    layer->async_send(request("two", "two"));
    lower->receive("abc");
    lower->events()->on_disconnected("gone");
    lower->events()->on_disconnected("again");
    lower->receive("late");
    settle();
    network::layers::transport_layer_debug = false;
    EXPECT_EQ(upper->events, (strings{"send_stat 3/8", "recv_stat 3/3", "recv abc", "disconnected gone"}));
    EXPECT_EQ(fired, (strings{"one:0", "two:0"}));
    const strings texts = capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "tcp://127.0.0.1:2193: duplicate on_disconnected"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "tcp://127.0.0.1:2193: on_disconnected \"again\""), texts.end());

    // Clean afterwards: no filters, nothing in flight, data flows again.
    layer->async_send(network::impl::make_request_from_cloned_data("three"));
    lower->receive("def");
    settle();
    EXPECT_EQ(lower->batches.back().bytes, "three");
    EXPECT_EQ(upper->received, "abcdef");
}

// Data the layer below raises on the strand goes up within that handler,
// unless an event of this layer is still posted there: then behind it.
// Raised elsewhere, it is posted.
TEST_F(transformation_test, ReceivedDataGoesUpInTheHandlerThatRaisedIt)
{
    struct case_t {
        const char* name;
        bool on_strand;
        bool connected_first;
        bool delivered_inside;
        strings events;
    } cases[] = {
        {"on the strand", true, false, true, {"recv_stat 3/3", "recv abc"}},
        {"behind a posted event", true, true, false, {"connected 1 ", "recv_stat 3/3", "recv abc"}},
        {"off the strand", false, false, false, {"recv_stat 3/3", "recv abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        upper = std::make_shared<upper_t>();
        make(8192);
        bool inside = false;
        const auto raise = [&] {
            if (c.connected_first)
                lower->events()->on_connected(true, "");
            lower->receive("abc");
            inside = !upper->received.empty();
        };
        if (c.on_strand)
            lower->strand()->post(raise);
        else
            raise();
        settle();
        EXPECT_EQ(inside, c.delivered_inside);
        EXPECT_EQ(upper->events, c.events);
    }
}

// The line logged when the connection dies: a percentage only when data
// passed the layer, the alive time when the transport has a connect time.
TEST_F(transformation_test, DeadStatisticsLine)
{
    network::timers::manual_time time;
    log_capture capture("Transformation:DEBUG3");
    make(8192);
    lower->events()->on_connected(true, "");
    settle();
    lower->events()->on_disconnected("gone");
    settle();

    lower->connected_at = runtime::timestamp_t::now().value - 5 * runtime::time::ticks_per_second;
    lower->events()->on_connected(true, "");
    layer->add_outcoming_filter(std::make_shared<tag_out_t>("A"));
    layer->async_send(network::impl::make_request_from_cloned_data("0123456789"));  // 10 -> 15 bytes
    lower->receive("abcd");
    settle();
    complete_all();
    lower->events()->on_disconnected("gone");
    settle();
    strings dead;
    for (const auto& text : capture.texts())
        if (text.find(": dead ") != std::string::npos)
            dead.push_back(text);
    EXPECT_EQ(dead, (strings{"tcp://127.0.0.1:2193: dead 0/0 (0/0)",
                             "tcp://127.0.0.1:2193: dead 4/15 (135% 4/10) (alive for 05.000)"}));
}

// The connection outcome is posted: the layer above may reconnect from inside
// on_connected while the lower layer still holds its lock. A new connection
// zeroes the counters.
TEST_F(transformation_test, ConnectedIsPostedAndZeroesCounters)
{
    make(8192);
    layer->async_send(network::impl::make_request_from_cloned_data("abc"));
    int retries = 0;
    lower->during_reconnect = [this] { lower->events()->on_connected(false, "refused"); };
    upper->on_connected_hook = [&](bool, const std::string&) {
        if (retries++ == 0)
            layer->reconnect(false);
    };
    layer->reconnect(true);
    settle();
    EXPECT_FALSE(lower->reentered);
    EXPECT_EQ(lower->calls, (strings{"reconnect 1", "reconnect 0"}));
    EXPECT_EQ(upper->events, (strings{"send_stat 3/3", "connected 0 refused", "connected 0 refused"}));
    uint64_t wire_in, wire_out, data_in, data_out;
    layer->statistics(wire_in, wire_out, data_in, data_out);
    EXPECT_EQ(wire_out + data_out, 0u);
}

// reconnect_next ends the pending data first; the other controls go down
// unchanged.
TEST_F(transformation_test, ControlsPassDown)
{
    make(8192);
    layer->async_send(request("abc", "a"));
    layer->async_send(request("def", "d"));
    layer->reconnect_next(true);
    EXPECT_EQ(fired, (strings{"a:0", "d:0"}));
    layer->connect("tcp/127.0.0.1:1");
    layer->set_idle_timeout(5);
    layer->restart_idle_timer();
    layer->set_context(nullptr);
    layer->disconnect();
    EXPECT_EQ(lower->calls, (strings{"reconnect_next 1", "connect tcp/127.0.0.1:1", "idle_timeout 5",
                                     "restart_idle_timer", "set_context", "disconnect"}));
    EXPECT_EQ(layer->name(), "tcp://127.0.0.1:2193");
    EXPECT_TRUE(layer->executor() == boost::asio::executor(io.get_executor()));
    lower->events()->on_acknowledge();
    settle();
    EXPECT_EQ(upper->events.back(), "acknowledge");
    EXPECT_EQ(layer->strand(), lower->strand());
}

// With a lower executor the lower layer is made on it and the layer gets a
// strand of its own.
TEST_F(transformation_test, LowerExecutorGivesOwnStrand)
{
    boost::asio::io_context other;
    network::layer_settings_t settings(1024);
    settings.lower_executor = other.get_executor();
    lower = std::make_shared<fake_lower_t>(other);
    bool on_lower = false;
    layer = transformation_layer::create(io.get_executor(), settings,
                                         [&](boost::asio::executor&& executor, const network::layer_settings_t&) {
                                             on_lower = executor == settings.lower_executor;
                                             return lower;
                                         });
    EXPECT_TRUE(on_lower);
    ASSERT_TRUE(layer->strand());
    EXPECT_NE(layer->strand(), lower->strand());
    EXPECT_TRUE(layer->strand()->get_executor() == boost::asio::executor(io.get_executor()));
    layer.reset();  // before the context of the lower layer's strand
    lower.reset();
}
