// The transport layer over real loopback TCP with the test clock: connect
// outcomes, the idle timeout, counters over reconnections, adopted sockets,
// disconnect and the refused TLS switch.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include "network/ip/socket_utils.hpp"
#include "network/layers/transport_layer.hpp"
#include "network/queue/requests.hpp"
#include "network/tls/exceptions.hpp"
#include "network/tls/context.hpp"
#include "socket_fixture.hpp"
#include "tls_fixture.hpp"

namespace {

using namespace socket_test;
using boost::asio::ip::tcp;

class recorder_t : public network::transport_layer_events {
public:
    std::vector<std::string> events;  // "connected 1 ", "connected 0 <reason>", "disconnected <reason>"
    std::string received;
    int acknowledged = 0;
    // Run inside each event, after it is recorded.
    std::function<void()> during_event;

    void on_connected(bool ok, const std::string& reason) override
    {
        events.push_back(std::string("connected ") + (ok ? "1 " : "0 ") + reason);
        run_hook();
    }
    void on_disconnected(const std::string& reason) override
    {
        events.push_back("disconnected " + reason);
        run_hook();
    }
    void run_hook()
    {
        if (auto hook = std::exchange(during_event, nullptr))
            hook();
    }
    void on_recv(network::request_queue&& data) override
    {
        std::string s;
        data.copy_to(s);
        received += s;
    }
    void on_acknowledge() override { ++acknowledged; }
};

tcp::endpoint loopback(int port) { return tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)); }

std::string aborted_text()
{
    return network::utils::error_text(boost::system::error_code(ECONNABORTED, boost::system::system_category()));
}

struct transport_fixture : ::testing::Test {
    network::timers::manual_time time;  // before any timer is armed
    boost::asio::io_context io;
    std::shared_ptr<recorder_t> up = std::make_shared<recorder_t>();
    std::shared_ptr<network::transport_layer> layer;

    void make(int64_t idle_seconds = 60)
    {
        network::layer_settings_t settings(0);
        settings.idle_timeout = idle_seconds * runtime::time::ticks_per_second;
        layer = network::transport_layer::create(boost::asio::executor(io.get_executor()), settings);
        layer->set_events(up);
    }
    // Connects to `peer` and returns the accepted descriptor.
    int connect_to(peer_t& peer)
    {
        const size_t before = up->events.size();
        layer->connect(loopback(peer.port()));
        const int fd = peer.accept();
        EXPECT_TRUE(run_until(io, [&] { return up->events.size() > before; }));
        EXPECT_EQ(up->events.back(), "connected 1 ");
        return fd;
    }
    void send(const std::string& text) { layer->async_send(network::impl::make_request_from_string(std::string(text)), {}); }
    // The peer's read of `size` bytes while the layer's handlers run.
    std::string peer_reads(int fd, size_t size)
    {
        std::string out;
        run_until(io, [&] {
            out += read_bytes(fd, size - out.size(), std::chrono::milliseconds(10));
            return out.size() >= size;
        });
        return out;
    }
    void settle() { run_until(io, [] { return false; }, std::chrono::milliseconds(50)); }
};

TEST_F(transport_fixture, closed_port_gives_one_failed_connect_and_no_disconnect)
{
    make();
    layer->connect(loopback(closed_port()));
    ASSERT_TRUE(run_until(io, [&] { return !up->events.empty(); }));
    settle();
    ASSERT_EQ(up->events.size(), 1u);
    EXPECT_EQ(up->events[0].rfind("connected 0 ", 0), 0u);
    EXPECT_GT(up->events[0].size(), std::string("connected 0 ").size());
    EXPECT_EQ(layer->connect_time().value, 0);
}

TEST_F(transport_fixture, attempt_dropped_without_reason_reports_connection_aborted)
{
    make();
    peer_t peer;
    layer->connect(loopback(peer.port()));
    layer->disconnect("");
    settle();
    EXPECT_EQ(up->events, std::vector<std::string>{"connected 0 " + aborted_text()});
}

TEST_F(transport_fixture, names_follow_the_connection_and_disconnect_reports_once)
{
    make();
    EXPECT_EQ(layer->name(), "<unbound>");
    EXPECT_EQ(layer->remote_endpoint_text(true, true, true), "<unbound>");
    layer->disconnect("nothing held");
    EXPECT_TRUE(up->events.empty());

    peer_t peer;
    const int fd = connect_to(peer);
    const std::string live = layer->name();
    EXPECT_NE(live, "<unbound>");
    EXPECT_NE(layer->connect_time().value, 0);

    layer->disconnect("bye");
    layer->disconnect("again");
    settle();
    EXPECT_EQ(up->events, (std::vector<std::string>{"connected 1 ", "disconnected bye"}));
    EXPECT_EQ(layer->name(), live + "/dead");
    EXPECT_TRUE(sees_eof(fd));
    layer->unbind();
    EXPECT_EQ(layer->name(), "<unbound>");
}

TEST_F(transport_fixture, idle_timeout_drops_a_connection_that_only_sends)
{
    make(60);
    peer_t peer;
    const int fd = connect_to(peer);
    for (int i = 0; i < 3; ++i) {
        send("ping");
        EXPECT_EQ(peer_reads(fd, 4), "ping");
        time.advance(25 * runtime::time::ticks_per_second);
        settle();
    }
    // 75 s have passed with sends only.
    ASSERT_TRUE(run_until(io, [&] { return up->events.size() == 2; }));
    EXPECT_EQ(up->events[1], "disconnected ");
    EXPECT_TRUE(sees_eof(fd));
}

TEST_F(transport_fixture, settings_record_given_later_serves_the_next_connection)
{
    make(60);
    network::layer_settings_t settings(0);
    settings.idle_timeout = 10 * runtime::time::ticks_per_second;
    layer->set_transport_settings(settings);
    peer_t peer;
    const int fd = connect_to(peer);
    send("ping");
    EXPECT_EQ(peer_reads(fd, 4), "ping");
    time.advance(15 * runtime::time::ticks_per_second);
    ASSERT_TRUE(run_until(io, [&] { return up->events.size() == 2; }));
    EXPECT_EQ(up->events[1], "disconnected ");
}

TEST_F(transport_fixture, idle_timeout_spares_a_connection_that_receives)
{
    make(60);
    peer_t peer;
    const int fd = connect_to(peer);
    for (int i = 1; i <= 4; ++i) {
        time.advance(40 * runtime::time::ticks_per_second);
        write_all(fd, "x");
        ASSERT_TRUE(run_until(io, [&] { return up->received.size() == static_cast<size_t>(i); }));
    }
    settle();
    EXPECT_EQ(up->events.size(), 1u);  // 160 s, never 60 s without input
    time.advance(61 * runtime::time::ticks_per_second);
    ASSERT_TRUE(run_until(io, [&] { return up->events.size() == 2; }));
    EXPECT_EQ(up->events[1], "disconnected ");
}

// The timeout counts from the last receive, not from when the timer was
// armed or fired.
TEST_F(transport_fixture, idle_timeout_counts_from_the_last_receive)
{
    make(60);
    peer_t peer;
    const int fd = connect_to(peer);
    time.advance(50 * runtime::time::ticks_per_second);
    write_all(fd, "x");
    ASSERT_TRUE(run_until(io, [&] { return up->received == "x"; }));
    time.advance(59 * runtime::time::ticks_per_second);  // 109 s: 59 s quiet
    settle();
    EXPECT_EQ(up->events.size(), 1u);
    time.advance(2 * runtime::time::ticks_per_second);  // 111 s: 61 s quiet
    ASSERT_TRUE(run_until(io, [&] { return up->events.size() == 2; }));
    EXPECT_EQ(up->events[1], "disconnected ");
}

TEST_F(transport_fixture, statistics_sum_over_reconnections)
{
    make();
    peer_t peer;
    const std::vector<std::pair<std::string, std::string>> rounds = {{"abc", "hello"}, {"defg", "hi"}};
    size_t sent = 0, received = 0;
    for (size_t round = 0; round < rounds.size(); ++round) {
        const int fd = connect_to(peer);
        send(rounds[round].first);
        EXPECT_EQ(peer_reads(fd, rounds[round].first.size()), rounds[round].first);
        write_all(fd, rounds[round].second);
        sent += rounds[round].first.size();
        received += rounds[round].second.size();
        network::transport_layer::stats_t stats;
        ASSERT_TRUE(run_until(io, [&] {
            layer->statistics(stats);
            return stats.bytes_sent == sent && stats.bytes_received == received;
        })) << stats.bytes_sent << " " << stats.bytes_received;
        EXPECT_GE(stats.receive_count, round + 1);
        EXPECT_GE(stats.sent_block_count, round + 1);
        if (round + 1 < rounds.size()) {
            layer->disconnect("next");
            peer.close_connection();
        }
    }
    layer->disconnect("done");
    network::transport_layer::stats_t after;
    layer->statistics(after);
    EXPECT_EQ(after.bytes_sent, sent);
    EXPECT_EQ(after.bytes_received, received);
}

TEST_F(transport_fixture, attached_socket_raises_no_connected_event)
{
    make();
    peer_t peer;
    auto native = std::make_shared<tcp::socket>(io);
    native->connect(loopback(peer.port()));
    const int fd = peer.accept();
    layer->attach(network::stream_socket_ptrs_variant(native));
    EXPECT_NE(layer->name(), "<unbound>");
    EXPECT_NE(layer->connect_time().value, 0);

    write_all(fd, "data");
    ASSERT_TRUE(run_until(io, [&] { return up->received == "data"; }));
    send("back");
    EXPECT_EQ(peer_reads(fd, 4), "back");
    EXPECT_TRUE(up->events.empty());

    layer->disconnect("end");
    EXPECT_EQ(up->events, std::vector<std::string>{"disconnected end"});
}

TEST_F(transport_fixture, tls_switch_without_a_context_is_refused)
{
    make();
    peer_t peer;
    const int fd = connect_to(peer);
    EXPECT_THROW(layer->async_send_and_handshake(network::impl::make_request_from_string(std::string("plain")), {}),
                 exceptions_namespace::SSL_exception::shell);
    // The connection stays as it was: still plain and usable.
    send("after");
    EXPECT_EQ(peer_reads(fd, 5), "after");
    EXPECT_EQ(up->events.size(), 1u);
}

TEST_F(transport_fixture, tls_switch_with_a_context_sends_the_announcement_plain_then_encrypts)
{
    using tls_test::materials;
    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server_ctx, materials().path("rsa_srv.pem").c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server_ctx, materials().path("rsa_srv.key").c_str(), SSL_FILETYPE_PEM), 1);
    for (const std::string announcement : {"STARTTLS:", ""}) {
        SCOPED_TRACE(announcement.empty() ? "no announcement" : "announcement");
        std::atomic<bool> plain_ok{false};
        // Reads the announcement in plain, then echoes over TLS.
        tls_test::connection_server_t server([&](int fd, std::atomic<int>& handshakes) {
            plain_ok = socket_test::read_bytes(fd, announcement.size()) == announcement;
            tls_test::serve_tls_echo(server_ctx, fd, handshakes);
        });
        up = std::make_shared<recorder_t>();
        make();
        layer->connect(loopback(server.port()));
        ASSERT_TRUE(run_until(io, [&] { return !up->events.empty(); }));
        ASSERT_EQ(up->events[0], "connected 1 ");
        // The test's own choice of a context that does not check the peer.
        layer->set_context(network::tls::make_plain_client_context(0, ""));
        bool announced = false;
        layer->async_send_and_handshake(network::impl::make_request_from_string(std::string(announcement)),
                                        [&] { announced = true; });
        send("ping");
        ASSERT_TRUE(run_until(io, [&] { return up->received == "ping"; }, std::chrono::seconds(20)));
        EXPECT_TRUE(announced);
        EXPECT_TRUE(plain_ok);
        EXPECT_EQ(server.handshakes(), 1);
        EXPECT_EQ(layer->name().rfind("ssl://", 0), 0u) << layer->name();
        layer->disconnect("end");
        settle();
    }
    SSL_CTX_free(server_ctx);
}

// The socket callback, given at creation or later, is what the layer above
// hears of a server certificate the checking context rejects: before the
// connection ends.
TEST_F(transport_fixture, rejected_server_certificate_reaches_the_socket_callback)
{
    using tls_test::materials;
    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server_ctx, materials().path("rsa_srv.pem").c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server_ctx, materials().path("rsa_srv.key").c_str(), SSL_FILETYPE_PEM), 1);
    tls_test::tls_server_t server(server_ctx);
    network::tls::certificate_list_t trusted;  // not the server's CA
    trusted.insert(tls_test::materials_t::cert(materials().path("ca.pem")));
    for (const bool later : {false, true}) {
        SCOPED_TRACE(later ? "set_socket_callback" : "settings record");
        up = std::make_shared<recorder_t>();
        std::vector<std::string> seen;
        auto callback = [&] { seen.push_back("rejected after " + std::to_string(up->events.size()) + " events"); };
        network::layer_settings_t settings(0);
        if (!later)
            settings.socket_callback = callback;
        layer = network::transport_layer::create(boost::asio::executor(io.get_executor()), settings);
        layer->set_events(up);
        if (later)
            layer->set_socket_callback(callback);
        layer->connect(loopback(server.port()));
        ASSERT_TRUE(run_until(io, [&] { return !up->events.empty(); }));
        layer->set_context(std::make_shared<network::tls::impl::client::context>(
            true, trusted, "", runtime::security::nid_zarvo_server_auth));
        layer->async_send_and_handshake(network::request_queue(), {});
        ASSERT_TRUE(run_until(io, [&] { return up->events.size() == 2; }, std::chrono::seconds(20)));
        EXPECT_EQ(seen, std::vector<std::string>{"rejected after 1 events"});
        EXPECT_EQ(up->events[1], "disconnected invalid certificate");
    }
    SSL_CTX_free(server_ctx);
}

TEST_F(transport_fixture, events_after_the_upper_layer_is_gone_are_dropped)
{
    make();
    peer_t peer;
    connect_to(peer);
    up.reset();
    layer->disconnect("gone");
    EXPECT_EQ(layer->name().substr(layer->name().size() - 5), "/dead");
}

TEST_F(transport_fixture, idle_timeout_changes)
{
    constexpr int64_t never = runtime::time::never;
    constexpr int64_t second = runtime::time::ticks_per_second;
    struct case_t {
        const char* name;
        int64_t initial_seconds;  // never: no timeout
        int64_t new_timeout;      // ticks, 0: no change
        bool restart;             // restart_idle_timer after the change
        bool dropped;             // after 100 s without input
    };
    const std::vector<case_t> cases = {
        {"never arms no timer", never, 0, false, false},
        {"a finite timeout set while never waits for the next restart", never, 30 * second, false, false},
        {"... and starts with it", never, 30 * second, true, true},
        {"a timeout set while a finite one runs re-arms at once", 600, 30 * second, false, true},
        {"setting never stops the timer", 60, never, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        up = std::make_shared<recorder_t>();
        make(c.initial_seconds == never ? 0 : c.initial_seconds);
        if (c.initial_seconds == never)
            layer->set_idle_timeout(never);
        peer_t peer;
        connect_to(peer);
        if (c.new_timeout)
            layer->set_idle_timeout(c.new_timeout);
        if (c.restart)
            layer->restart_idle_timer();
        time.advance(100 * second);
        settle();
        EXPECT_EQ(up->events.size(), c.dropped ? 2u : 1u);
        layer->disconnect("end");
    }
}

TEST_F(transport_fixture, upper_layer_may_call_back_from_its_events)
{
    make();
    peer_t peer;
    std::string name_inside;
    // A failed attempt goes on to the next endpoint from inside the event.
    up->during_event = [&] {
        name_inside = layer->name();
        layer->connect(loopback(peer.port()));
    };
    layer->connect(loopback(closed_port()));
    ASSERT_TRUE(run_until(io, [&] { return !up->events.empty(); }));
    ASSERT_GE(peer.accept(), 0);
    ASSERT_TRUE(run_until(io, [&] { return up->events.size() == 2; }));
    EXPECT_EQ(up->events[0].rfind("connected 0 ", 0), 0u);
    EXPECT_EQ(up->events[1], "connected 1 ");
    EXPECT_FALSE(name_inside.empty());
}

TEST_F(transport_fixture, socket_attached_from_inside_a_disconnect_event_counts_as_connected)
{
    make();
    peer_t peer;
    connect_to(peer);
    auto native = std::make_shared<tcp::socket>(io);
    native->connect(loopback(peer.port()));
    up->during_event = [&] { layer->attach(network::stream_socket_ptrs_variant(native)); };
    layer->disconnect("first");
    layer->disconnect("second");
    EXPECT_EQ(up->events, (std::vector<std::string>{"connected 1 ", "disconnected first", "disconnected second"}));
}

TEST_F(transport_fixture, replaced_attempt_reports_nothing)
{
    make();
    peer_t peer;
    layer->connect(loopback(closed_port()));
    layer->connect(loopback(peer.port()));
    peer.accept();
    ASSERT_TRUE(run_until(io, [&] { return !up->events.empty(); }));
    settle();
    EXPECT_EQ(up->events, std::vector<std::string>{"connected 1 "});
}

TEST_F(transport_fixture, exception_of_the_upper_layer_is_logged_and_the_state_reset)
{
    make();
    peer_t peer;
    connect_to(peer);
    up->during_event = [] { throw std::runtime_error("upper failed"); };
    layer->disconnect("x");
    EXPECT_EQ(up->events.back(), "disconnected x");
    // The next attempt starts from "not connected": its failure is a failed connect.
    layer->connect(loopback(closed_port()));
    ASSERT_TRUE(run_until(io, [&] { return up->events.size() == 3; }));
    EXPECT_EQ(up->events[2].rfind("connected 0 ", 0), 0u);
}

}  // namespace
