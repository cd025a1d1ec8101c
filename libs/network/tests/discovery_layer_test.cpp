// The discovery layer over the real transport layer: stream endpoints on
// loopback TCP, server searches against UDP peers on loopback and, for the
// default multicast group, a Python responder in a private network; all
// search time-outs on the test clock.
#include "network/discovery/discovery_layer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io_thread.hpp"
#include "log_capture.hpp"
#include "network/ip/socket_utils.hpp"
#include "network/layers/transformation_layer.hpp"
#include "network/queue/requests.hpp"
#include "socket_fixture.hpp"
#include "test_network.hpp"
#include "tls_fixture.hpp"
#include "udp_peer.hpp"

namespace {

using namespace socket_test;
namespace asio = boost::asio;
constexpr int64_t second = runtime::time::ticks_per_second;

struct recorder_t : network::discovery_layer_events {
    std::vector<std::string> events;  // "connected 1 ", "connected 0 <text>", "disconnected <reason>"
    std::string received;
    std::function<void()> during_connected;

    void on_connected(bool ok, const std::string& reason) override
    {
        events.push_back(std::string("connected ") + (ok ? "1 " : "0 ") + reason);
        if (auto hook = std::exchange(during_connected, nullptr))
            hook();
    }
    void on_disconnected(const std::string& reason) override { events.push_back("disconnected " + reason); }
    void on_recv(network::request_queue&& data) override
    {
        std::string s;
        data.copy_to(s);
        received += s;
    }
    void on_acknowledge() override {}
};

// The transport's reason for a refused connection.
std::string refused_text() { return std::string(std::strerror(ECONNREFUSED)) + " (code: " + std::to_string(ECONNREFUSED) + ")"; }

std::string tcp_item(int port) { return "tcp/127.0.0.1:" + std::to_string(port); }
std::string tcp_text(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// A search peer with a TCP listener on the same port number: the server
// that its answers name. The datagram port is drawn again while its number
// is taken for TCP (by another program's connection, say).
struct udp_server_t : udp_peer_t {
    explicit udp_server_t(asio::io_context& io) : udp_peer_t(io)
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        for (int attempt = 0; attempt < 100 && !listening; ++attempt) {
            if (attempt > 0) {
                socket.close();
                socket.open(asio::ip::udp::v4());
                socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
                socket.non_blocking(true);
            }
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port());
            listening =
                ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener, 4) == 0;
        }
    }
    ~udp_server_t() { ::close(listener); }
    uint16_t port() const { return endpoint().port(); }
    std::string item() const { return "udp/127.0.0.1:" + std::to_string(port()); }
    // Whether a connection is waiting to be accepted.
    bool has_connection() const
    {
        pollfd p{listener, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    int listener = -1;
    bool listening = false;
};

struct DiscoveryLayer : ::testing::Test {
    network::timers::manual_time time;
    asio::io_context io;
    std::shared_ptr<recorder_t> up = std::make_shared<recorder_t>();
    std::shared_ptr<network::discovery_layer> layer;

    void SetUp() override
    {
        network::discovery::cache::clear();
        network::layer_settings_t settings(1024);
        settings.explorer.timeout = runtime::timestamp_t(3 * second);
        settings.explorer.ttl = 1;
        layer = network::discovery_layer::create(asio::executor(io.get_executor()), settings);
        layer->set_events(up);
    }
    void TearDown() override { network::discovery::cache::clear(); }
    bool wait_events(size_t n) { return run_until(io, [&] { return up->events.size() >= n; }); }
    void settle() { run_until(io, [] { return false; }, std::chrono::milliseconds(50)); }
};

}  // namespace

TEST_F(DiscoveryLayer, EveryRefusedEndpointJoinsOneFailureText)
{
    const int p1 = closed_port(), p2 = closed_port();
    layer->connect(tcp_item(p1) + " " + tcp_item(p2));
    ASSERT_TRUE(wait_events(1));
    settle();
    EXPECT_EQ(up->events, std::vector<std::string>{"connected 0 " + tcp_text(p1) + ": " + refused_text() + "; " +
                                                   tcp_text(p2) + ": " + refused_text()});
}

TEST_F(DiscoveryLayer, BadItemIsSkippedWithItsReason)
{
    log_capture log("Discovery:ERROR");
    peer_t peer;
    const int closed = closed_port();
    struct case_t {
        std::string setting;
        std::vector<std::string> events;
    } cases[] = {
        {"xyz/1 " + tcp_item(peer.port()), {"connected 1 "}},
        // The connection of the case before ends first.
        {"xyz/1 " + tcp_item(closed),
         {"disconnected ", "connected 0 unknown protocol name xyz; " + tcp_text(closed) + ": " + refused_text()}},
        // A final blank adds no item.
        {"xyz/1 ", {"connected 0 unknown protocol name xyz"}},
    };
    for (const auto& c : cases) {
        up->events.clear();
        layer->connect(c.setting);
        ASSERT_TRUE(wait_events(c.events.size())) << c.setting;
        settle();
        EXPECT_EQ(up->events, c.events) << c.setting;
    }
    EXPECT_EQ(log.containing("Ignore invalid spec <xyz/1> because of ").size(), 3u);
    EXPECT_EQ(log.containing("unknown protocol name xyz").size(), 6u);  // the reason and the exception's line
    // The connection of the first case ended when the next attempt began.
    const int fd = peer.accept();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(sees_eof(fd));
}

TEST_F(DiscoveryLayer, RetryAfterTheItemsAreUsedUp)
{
    const int closed = closed_port();
    layer->connect(tcp_item(closed));
    ASSERT_TRUE(wait_events(1));
    // Raised at once, from inside reconnect, with nothing failed on the way.
    layer->reconnect(false);
    ASSERT_EQ(up->events.size(), 2u);
    EXPECT_EQ(up->events[1], "connected 0 ");
    // With wrap the first item is tried again.
    layer->reconnect(true);
    ASSERT_TRUE(wait_events(3));
    EXPECT_EQ(up->events[2], "connected 0 " + tcp_text(closed) + ": " + refused_text());
    settle();
    EXPECT_EQ(up->events.size(), 3u);
}

TEST_F(DiscoveryLayer, ReconnectAfterAnEstablishedConnection)
{
    peer_t peer;
    layer->connect(tcp_item(peer.port()));
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(up->events[0], "connected 1 ");
    const int first = peer.accept();
    ASSERT_GE(first, 0);
    write_all(first, "hello");
    ASSERT_TRUE(run_until(io, [&] { return up->received == "hello"; }));

    // The same endpoint again: the old connection reports its end first.
    layer->reconnect(false);
    ASSERT_TRUE(wait_events(3));
    EXPECT_EQ(up->events[1], "disconnected ");
    EXPECT_EQ(up->events[2], "connected 1 ");
    EXPECT_TRUE(sees_eof(first));
    EXPECT_GE(peer.accept(), 0);

    // The next endpoint: there is none.
    layer->reconnect_next(false);
    ASSERT_TRUE(wait_events(5));
    EXPECT_EQ(up->events[3], "disconnected ");
    EXPECT_EQ(up->events[4], "connected 0 ");
}

TEST_F(DiscoveryLayer, DisconnectEndsTheAttempt)
{
    udp_server_t server(io);
    const int closed = closed_port();
    // A search in progress ends with a failure report and no connection.
    layer->connect(server.item() + " " + tcp_item(closed));
    ASSERT_TRUE(run_until(io, [&] { return server.requests() == 1; }));
    layer->disconnect();
    ASSERT_TRUE(wait_events(1));
    settle();
    EXPECT_EQ(up->events, std::vector<std::string>{"connected 0 "});
    // reconnect and reconnect_next do nothing while a search runs.
    up->events.clear();
    layer->connect(server.item());
    ASSERT_TRUE(run_until(io, [&] { return server.requests() == 2; }));
    layer->reconnect(true);
    layer->reconnect_next(true);
    settle();
    EXPECT_TRUE(up->events.empty());
    EXPECT_EQ(server.requests(), 2);
}

// A listener whose accept queue is full: connections to it stay in flight.
struct stalled_listener_t {
    stalled_listener_t()
    {
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 0);
        socklen_t len = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
        ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~stalled_listener_t()
    {
        ::close(filler);
        ::close(fd);
    }
    int port() const { return ntohs(address.sin_port); }

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
};

TEST_F(DiscoveryLayer, DisconnectWhileConnectingReportsAndStops)
{
    stalled_listener_t stalled;
    const int next = closed_port();
    layer->connect(tcp_item(stalled.port()) + " " + tcp_item(next));
    settle();
    ASSERT_TRUE(up->events.empty());  // still connecting
    layer->reconnect_next(false);     // an attempt in flight is left alone
    settle();
    EXPECT_TRUE(up->events.empty());
    // Reported from inside disconnect; the next item is not tried.
    layer->disconnect();
    const std::string aborted =
        network::utils::error_text(boost::system::error_code(ECONNABORTED, boost::system::system_category()));
    EXPECT_EQ(up->events, std::vector<std::string>{"connected 0 " + tcp_text(stalled.port()) + ": " + aborted});
    settle();
    EXPECT_EQ(up->events.size(), 1u);
}

TEST_F(DiscoveryLayer, SearchResultsAreTriedInOrder)
{
    udp_server_t server(io);
    ASSERT_TRUE(server.listening);
    log_capture log("Discovery:DEBUG3");
    network::discovery::explorer_settings settings{3 * second, 3, "ignored", 1, false};
    layer->set_settings(settings);
    layer->connect("office@" + server.item());
    ASSERT_TRUE(run_until(io, [&] { return server.requests() == 1; }));
    server.answer("office");
    settle();
    EXPECT_TRUE(up->events.empty());  // no connection while the search runs
    EXPECT_FALSE(server.has_connection());
    time.advance(3 * second);
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(up->events[0], "connected 1 ");
    EXPECT_TRUE(server.has_connection());
    EXPECT_EQ(log.containing("Got datagram endpoint <office@udp://127.0.0.1:").size(), 1u);
}

TEST_F(DiscoveryLayer, ResultOfAReplacedSearchIsIgnored)
{
    udp_server_t server(io);
    ASSERT_TRUE(server.listening);
    // A found server in the result cache: a later search with the same
    // target reports it through a handler posted when the search starts.
    layer->connect(server.item());
    ASSERT_TRUE(run_until(io, [&] { return server.requests() == 1; }));
    server.answer("srv");
    settle();
    time.advance(3 * second);
    ASSERT_TRUE(wait_events(1));
    ASSERT_EQ(up->events[0], "connected 1 ");
    ASSERT_TRUE(server.has_connection());
    ::close(::accept4(server.listener, nullptr, nullptr, SOCK_CLOEXEC));
    settle();
    up->events.clear();

    // The cached search is replaced before its report runs.
    peer_t peer;
    layer->connect(server.item());
    layer->connect(tcp_item(peer.port()));
    ASSERT_TRUE(wait_events(1));
    settle();
    EXPECT_EQ(up->events, std::vector<std::string>{"connected 1 "});
    EXPECT_GE(peer.accept(), 0);
    EXPECT_FALSE(server.has_connection());
    EXPECT_EQ(server.requests(), 1);
}

TEST_F(DiscoveryLayer, UnixDomainDatagramItemEndsAsAnEmptySearch)
{
    log_capture log("Discovery:INFO");
    layer->connect("udx//tmp/zrvcsd.test");
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(up->events, std::vector<std::string>{"connected 0 "});
    EXPECT_EQ(log.containing("discovery on unix domain sockets disabled").size(), 1u);
    // The next item is tried once the search has ended.
    peer_t peer;
    layer->connect("udx//tmp/zrvcsd.test " + tcp_item(peer.port()));
    ASSERT_TRUE(wait_events(2));
    EXPECT_EQ(up->events[1], "connected 1 ");
}

TEST_F(DiscoveryLayer, ItemWithoutEndpointsEndsTheAttempt)
{
    // A ttl of 0 is refused by the search.
    layer->set_settings({3 * second, 3, "", 0, false});
    const int closed = closed_port();
    udp_server_t server(io);
    layer->connect(server.item() + " " + tcp_item(closed));
    ASSERT_TRUE(wait_events(1));
    settle();
    ASSERT_EQ(up->events.size(), 1u);
    EXPECT_EQ(up->events[0], "connected 0 ttl in settings cannot be zero");
    EXPECT_EQ(server.requests(), 0);
    // The item yielded nothing, so the later items wait for a retry.
    layer->reconnect(false);
    ASSERT_TRUE(wait_events(2));
    EXPECT_EQ(up->events[1], "connected 0 " + tcp_text(closed) + ": " + refused_text());
}

// ---- over the transformation layer ----

TEST(DiscoveryStack, ReconnectFromInsideTheFailureReport)
{
    network::timers::manual_time time;
    asio::io_context io;
    network::layer_settings_t settings(1024);
    settings.block_size = 8192;
    auto layer = network::transformation_layer::create(io.get_executor(), settings);
    struct upper_t : network::transformation_layer_events {
        std::vector<std::string> events;
        std::function<void()> hook;
        void on_connected(bool ok, const std::string& reason) override
        {
            events.push_back(std::string("connected ") + (ok ? "1 " : "0 ") + reason);
            if (auto h = std::exchange(hook, nullptr))
                h();
        }
        void on_disconnected(const std::string&) override {}
        void on_recv(network::request_queue&) override {}
        void on_acknowledge() override {}
        void on_filter_error(const char*) override {}
        void on_recv_stat(uint32_t, uint32_t) override {}
        void on_send_stat(uint32_t, uint32_t) override {}
    };
    auto up = std::make_shared<upper_t>();
    layer->set_events(up);
    const int closed = closed_port();
    // The discovery layer raises retry's report under its lock; the
    // transformation layer posts it, so a reconnect from inside is safe.
    up->hook = [&] {
        up->hook = [&] { layer->reconnect(true); };
        layer->reconnect(false);
    };
    layer->connect(tcp_item(closed));
    ASSERT_TRUE(run_until(io, [&] { return up->events.size() >= 3; }));
    EXPECT_EQ(up->events[0], "connected 0 " + tcp_text(closed) + ": " + refused_text());
    EXPECT_EQ(up->events[1], "connected 0 ");
    EXPECT_EQ(up->events[2], "connected 0 " + tcp_text(closed) + ": " + refused_text());
}

// ---- the default multicast groups, in a private network ----

namespace {

// Answers search requests on 231.0.0.1:2193 (joined on v1) that carry the
// name "office" and accepts the connection that follows, greeting it.
const char* const responder = R"(
import socket, sys
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
u.bind(('0.0.0.0', 2193))
u.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton('231.0.0.1') + socket.inet_aton('10.99.0.2'))
t = socket.socket()
t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind(('0.0.0.0', 2193))
t.listen(1)
print('ready', flush=True)
while True:
    data, sender = u.recvfrom(1500)
    print('request', data.decode(), flush=True)
    if data == b'office':
        u.sendto(b'office', sender)
        break
c, _ = t.accept()
c.sendall(b'hello')
print('accepted', flush=True)
c.recv(1)
)";

struct network_fixture {
    network::timers::manual_time time;
    asio::io_context io;
    std::shared_ptr<recorder_t> up = std::make_shared<recorder_t>();
    std::shared_ptr<network::discovery_layer> layer;

    network_fixture()
    {
        network::discovery::cache::clear();
        network::layer_settings_t settings(1024);
        settings.explorer.name = "ignored";
        layer = network::discovery_layer::create(asio::executor(io.get_executor()), settings);
        layer->set_events(up);
    }
    // Runs the clock on in steps of a search time-out until `n` events came.
    bool wait_events(size_t n)
    {
        for (int i = 0; i < 20; ++i) {
            if (run_until(io, [&] { return up->events.size() >= n; }, std::chrono::milliseconds(100)))
                return true;
            time.advance(3 * second);
        }
        return false;
    }
};

}  // namespace

CHILD_TEST(DiscoveryGroups, NamedSearchFindsTheResponderChild)
{
    ASSERT_TRUE(enter_test_network());
    temp_dir_t dir;
    put_file(dir / "responder.py", responder);
    tls_test::process_t python("/usr/bin/python3 " + dir / "responder.py", dir / "out");
    ASSERT_TRUE(python.wait_for("ready"));
    network_fixture f;
    log_capture log("Discovery:DEBUG3");
    f.layer->connect("office@udp/");
    ASSERT_TRUE(f.wait_events(1)) << python.output();
    EXPECT_EQ(f.up->events[0], "connected 1 ");
    ASSERT_TRUE(run_until(f.io, [&] { return f.up->received == "hello"; }));
    EXPECT_NE(python.output().find("request office\n"), std::string::npos) << python.output();
    EXPECT_EQ(log.containing("Got datagram endpoint <office@udp://231.0.0.1:2193>, run server exploration").size(),
              1u);
}
TEST(DiscoveryGroups, NamedSearchFindsTheResponder) { expect_child("DiscoveryGroups.NamedSearchFindsTheResponderChild"); }

CHILD_TEST(DiscoveryGroups, EmptySettingSearchesBothGroupsChild)
{
    ASSERT_TRUE(enter_test_network());
    network_fixture f;
    log_capture log("Discovery:DEBUG3");
    f.layer->connect(" \t");
    ASSERT_TRUE(f.wait_events(1));
    for (int i = 0; i < 5; ++i) {
        f.time.advance(3 * second);
        run_until(f.io, [] { return false; }, std::chrono::milliseconds(20));
    }
    EXPECT_EQ(f.up->events.size(), 1u);
    EXPECT_EQ(f.up->events[0].rfind("connected 0 ", 0), 0u);
    EXPECT_EQ(log.containing("Parse endpoints <udp/ udp/[]>").size(), 1u);
    const auto items = log.containing("Parse endpoint <");
    EXPECT_EQ(items, (std::vector<std::string>{"Parse endpoint <udp/>", "Parse endpoint <udp/[]>"}));
    EXPECT_EQ(log.containing("Got datagram endpoint <udp://231.0.0.1:2193>").size(), 1u);
    EXPECT_EQ(log.containing("Got datagram endpoint <udp://[ff18::").size(), 1u);
    // The settings record's name is never searched for.
    EXPECT_EQ(log.containing("Send request to @231.0.0.1:2193, ").size(), 3u);
    EXPECT_TRUE(log.containing("Send request to ignored@").empty());
    // The searches found nothing; the IPv6 one could not send (IPv6 is off),
    // which ends it like a search without answers.
    EXPECT_EQ(f.up->events[0], "connected 0 ");
}
TEST(DiscoveryGroups, EmptySettingSearchesBothGroups)
{
    expect_child("DiscoveryGroups.EmptySettingSearchesBothGroupsChild");
}
