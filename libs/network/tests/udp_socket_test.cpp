// Datagram sockets: names, joins, sockets per interface, answers to a Python
// requester, guarded callbacks and read errors. Multicast cases run in a
// private network (child tests).
#include "network/udp/socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <mutex>
#include <thread>

#include "io_thread.hpp"
#include "log_capture.hpp"
#include "network/errors.hpp"
#include "network/start/statics.hpp"
#include "network/timers/manual_time.hpp"
#include "python_oracle.hpp"
#include "raised.hpp"
#include "test_network.hpp"

namespace asio = boost::asio;
using network::udp::endpoint;
using network::udp::sh_socket;

namespace {

endpoint ep(const char* address, uint16_t port) { return endpoint(asio::ip::make_address(address), port); }

// The I/O context on its own thread while the test talks to the socket.

// Sends each line as one datagram to host:port from a socket bound to
// `source` and prints each answer (or "timeout").
// IPv6 requests to a group leave through v0 without the multicast loop.
const char* requester = R"(
import socket, sys
host, port, source = sys.argv[1], int(sys.argv[2]), sys.argv[3]
v6 = ':' in host
s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_DGRAM)
if v6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, socket.if_nametoindex('v0'))
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_LOOP, 0)
s.bind((source, 0))
s.settimeout(2)
for line in sys.stdin:
    s.sendto(line.rstrip('\n').encode(), (host, port))
    try:
        print(s.recvfrom(1500)[0].decode())
    except socket.timeout:
        print('timeout')
)";

std::vector<std::string> ask(const std::string& host, uint16_t port, const std::vector<std::string>& lines,
                             const std::string& source = "10.99.0.1")
{
    temp_dir_t dir;
    put_file(dir / "r.py", requester);
    return python_lines("import subprocess, sys\nsys.exit(subprocess.call(['/usr/bin/python3', '" + dir / "r.py" +
                            "', '" + host + "', '" + std::to_string(port) + "', '" + source + "']))\n",
                        lines);
}

// Echoes every datagram back to its sender with a prefix.
network::udp::socket::receive_callback echo(const char* prefix)
{
    return [prefix](const network::ip::sh_buffer& in, const endpoint& sender, const sh_socket& self) {
        std::string text(in->data(), in->size());
        if (text == "throw")
            throw std::runtime_error("callback failed");
        network::ip::vbuffer bytes(prefix, prefix + std::strlen(prefix));
        bytes.insert(bytes.end(), text.begin(), text.end());
        self->send(std::make_shared<network::udp::socket::discovery>(bytes), sender);
    };
}

}  // namespace

CHILD_TEST(UdpNetwork, GroupOnEveryInterfaceChild)
{
    ASSERT_TRUE(enter_test_network({.alias = true, .peer_accepts = false}));
    log_capture log("ALL:DEBUG3");
    io_thread t;
    sh_socket s = network::udp::make_server(t.io.get_executor(), ep("231.0.0.1", 2193), ep("0.0.0.0", 2193),
                                            echo("re:"), runtime::logging::SS_DISCOSERV);
    EXPECT_EQ(s->name(), "mcast://231.0.0.1:2193");
    EXPECT_EQ(network::udp::os_socket_count(s), 1u);
    EXPECT_EQ(network::udp::membership_count(s), 2u);  // v0 (with its alias) and v1
    EXPECT_EQ(log.containing("join to multicast group 231.0.0.1 on").size(), 2u);
    EXPECT_EQ(log.containing("join to multicast group already completed before").size(), 1u);
    // The callback that throws is logged and reading goes on.
    EXPECT_EQ(ask("231.0.0.1", 2193, {"alpha", "throw", "beta"}),
              (std::vector<std::string>{"re:alpha", "timeout", "re:beta"}));
    EXPECT_EQ(log.containing("mcast://231.0.0.1:2193: unable to execute `receive' callback because of").size(), 1u);
    EXPECT_EQ(s->bytes_received(), 14u);
    EXPECT_EQ(s->bytes_sent(), 15u);
    EXPECT_EQ(raised([&] { s->connect(ep("10.99.0.2", 9)); }), "unable to connect server socket 10.99.0.2:9");
    EXPECT_EQ(raised([&] { s->bind(ep("10.99.0.2", 9)); }), "unable to re-bind server socket 10.99.0.2:9");
    t.release(s);
}
TEST(UdpNetwork, GroupOnEveryInterface) { expect_child("UdpNetwork.GroupOnEveryInterfaceChild"); }

CHILD_TEST(UdpNetwork, SpecifiedAddressChild)
{
    ASSERT_TRUE(enter_test_network());
    log_capture log("ALL:DEBUG3");
    io_thread t;
    sh_socket s = network::udp::make_server(t.io.get_executor(), ep("231.0.0.1", 2193), ep("10.99.0.1", 2193),
                                            echo("at:"), runtime::logging::SS_DISCOSERV);
    EXPECT_EQ(s->name(), "mcast://231.0.0.1-10.99.0.1:2193");
    // Address socket, group socket and the broadcast socket of v0.
    EXPECT_EQ(network::udp::os_socket_count(s), 3u);
    EXPECT_EQ(network::udp::membership_count(s), 1u);
    EXPECT_EQ(log.containing("bind to broadcast 10.99.0.255:2193").size(), 1u);
    EXPECT_EQ(ask("231.0.0.1", 2193, {"one"}), std::vector<std::string>{"at:one"});
    EXPECT_EQ(ask("10.99.0.1", 2193, {"two"}), std::vector<std::string>{"at:two"});
    t.release(s);
}
TEST(UdpNetwork, SpecifiedAddress) { expect_child("UdpNetwork.SpecifiedAddressChild"); }

// IPv6 interface records carry a scope id; a local address without one
// still finds its interface and joins there.
CHILD_TEST(UdpNetwork, SpecifiedIpv6AddressChild)
{
    ASSERT_TRUE(enter_test_network({.ipv6 = true}));
    io_thread t;
    sh_socket s = network::udp::make_server(t.io.get_executor(), ep("ff18::231.0.0.1", 2193), ep("fd99::2", 2193),
                                            echo("at:"), runtime::logging::SS_DISCOSERV);
    EXPECT_EQ(network::udp::membership_count(s), 1u);
    EXPECT_EQ(ask("ff18::231.0.0.1", 2193, {"one"}, "fd99::1"), std::vector<std::string>{"at:one"});
    t.release(s);
}
TEST(UdpNetwork, SpecifiedIpv6Address) { expect_child("UdpNetwork.SpecifiedIpv6AddressChild"); }

CHILD_TEST(UdpNetwork, NoUsableInterfaceChild)
{
    ASSERT_TRUE(enter_test_network({.with_veth = false}));
    asio::io_context io;
    EXPECT_EQ(raised<exceptions_namespace::network_exception::shell>([&] {
                  network::udp::make_server(io.get_executor(), ep("231.0.0.1", 2193), ep("0.0.0.0", 2193), {},
                                            runtime::logging::SS_DISCOSERV);
              }),
              "unable to join socket mcast://231.0.0.1:2193 to multicast group 231.0.0.1 because of all attemps "
              "were unsuccessful or there are no active network interfaces");
}
TEST(UdpNetwork, NoUsableInterface) { expect_child("UdpNetwork.NoUsableInterfaceChild"); }

// A connected client whose peer is gone reads one refusal per datagram sent.
TEST(UdpSocket, SixReadErrorsInARowStopReading)
{
    asio::io_context io;
    asio::ip::udp::socket gone(io, ep("127.0.0.1", 0));
    const endpoint target = gone.local_endpoint();
    gone.close();
    log_capture log("ALL:DEBUG3");
    sh_socket c = network::udp::make_client(io.get_executor(), asio::ip::udp::v4(), {}, runtime::logging::SS_DISCOEXPL,
                                            false, true);
    EXPECT_EQ(c->name().rfind("udp://0.0.0.0:", 0), 0u);
    EXPECT_NE(c->name(), "udp://0.0.0.0:0");
    EXPECT_EQ(raised([&] { c->bind(ep("0.0.0.0", 0)); }), "unable to re-bind server socket 0.0.0.0:0");
    c->connect(target);
    for (int i = 1; i <= 7; ++i) {
        c->send(std::make_shared<network::udp::socket::output>(size_t(3)));
        const size_t expected = std::min(i, 6);
        network::timers::run_until(
            io, [&] { return log.containing("unable to read data").size() >= expected; },
            std::chrono::milliseconds(i <= 6 ? 2000 : 200));
    }
    EXPECT_EQ(log.containing("unable to read data").size(), 6u);
    const auto stop = log.containing("future read operations aborted because of too much read errors (6)");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].rfind(c->name() + ": ", 0), 0u);
}

TEST(UdpSocket, ClientCallbacksAndEmptyDatagrams)
{
    asio::io_context io;
    asio::ip::udp::socket peer(io, ep("127.0.0.1", 0));
    std::vector<size_t> sizes;
    sh_socket client = network::udp::make_client(
        io.get_executor(), asio::ip::udp::v4(),
        [&](const network::ip::sh_buffer& in, const endpoint&, const sh_socket&) { sizes.push_back(in->size()); },
        runtime::logging::SS_DISCOEXPL, false, true);
    int sent = 0;
    boost::system::error_code any_error;
    int any_calls = 0;
    auto bytes = std::make_shared<network::udp::socket::output>(network::ip::vbuffer{'a', 'b', 'c'});
    client->send(bytes, peer.local_endpoint(), network::udp::socket::sent_callback([&](auto&&...) { ++sent; }));
    log_capture log("ALL:DEBUG3");
    // Broadcast mode is off: the send fails in its completion only.
    client->send(bytes, ep("255.255.255.255", 9),
                 network::udp::socket::any_callback([&](const boost::system::error_code& ec, auto&&...) {
                     any_error = ec;
                     ++any_calls;
                 }));
    client->send(bytes, ep("255.255.255.255", 10), network::udp::socket::sent_callback([&](auto&&...) { ++sent; }));
    ASSERT_TRUE(network::timers::run_until(io, [&] {
        return any_calls == 1 && log.containing("unable to send 3 bytes data to 255.255.255.255:").size() == 2;
    }));
    EXPECT_EQ(sent, 1);
    EXPECT_TRUE(any_error);
    char in[8];
    endpoint from;
    EXPECT_EQ(peer.receive_from(asio::buffer(in), from), 3u);
    peer.send_to(asio::buffer(in, 0), from);
    ASSERT_TRUE(network::timers::run_until(io, [&] { return !sizes.empty(); }));
    EXPECT_EQ(sizes, std::vector<size_t>{0});
    EXPECT_EQ(client->bytes_sent(), 3u);
    // Closed without a group: the send fails in its completion.
    client->close();
    client->send(bytes, from, network::udp::socket::any_callback([&](const boost::system::error_code& ec, auto&&...) {
                     any_error = ec;
                     ++any_calls;
                 }));
    ASSERT_TRUE(network::timers::run_until(io, [&] { return any_calls == 2; }));
    EXPECT_EQ(any_error, asio::error::bad_descriptor);
}

TEST(UdpBuffers, StatisticsFollowSizes)
{
    const bool was = runtime::monitoring::stat::enabled_s_;
    runtime::monitoring::stat::enabled_s_ = true;
    auto& g = network::udp::stat::discovery::group;
    const uint64_t ctors = g.ctors, dtors = g.dtors, size = g.size;
    {
        network::udp::socket::discovery b(size_t(10));
        EXPECT_EQ(g.size - size, 10 + sizeof b);
        b.resize(4);
        EXPECT_EQ(g.size - size, 4 + sizeof b);
        network::udp::socket::discovery shared(b);
        EXPECT_EQ(shared.data(), b.data());
    }
    EXPECT_EQ(g.ctors - ctors, 2u);
    EXPECT_EQ(g.dtors - dtors, 2u);
    EXPECT_EQ(g.size.load(), size);
    runtime::monitoring::stat::enabled_s_ = was;
    std::vector<std::string> names;
    network::udp::socket_statistics([&](const char* n, uint64_t) { names.emplace_back(n); });
    EXPECT_EQ(names,
              (std::vector<std::string>{"socket: input", "socket: output", "socket: update", "socket: discovery"}));
}

TEST(UdpSocket, ServerFromTexts)
{
    asio::io_context io;
    sh_socket s =
        network::udp::make_server(io.get_executor(), "", "127.0.0.1", "0", {}, runtime::logging::SS_DISCOSERV);
    EXPECT_EQ(s->name(), "udp://127.0.0.1:0");
    EXPECT_EQ(network::udp::os_socket_count(s), 1u);
    EXPECT_EQ(raised<exceptions_namespace::network_exception::shell>([&] {
                  network::udp::make_server(io.get_executor(), "[::1", "", "2193", {}, runtime::logging::SS_DISCOSERV);
              }).rfind("unable to parse socket mulicast group [::1:2193 because of ", 0),
              0u);
    EXPECT_EQ(raised<exceptions_namespace::network_exception::shell>([&] {
                  network::udp::make_server(io.get_executor(), "", "[::1", "2193", {}, runtime::logging::SS_DISCOSERV);
              }).rfind("unable to parse socket interface address [::1:2193 because of ", 0),
              0u);
}

// With the debug switch the socket describes its steps at ERROR.
CHILD_TEST(UdpSocket, DebugSwitchChild)
{
    asio::io_context io;
    log_capture log("Discovery:ERROR");
    asio::ip::udp::socket peer(io, ep("127.0.0.1", 0));
    sh_socket c = network::udp::make_client(io.get_executor(), asio::ip::udp::v4(), {}, runtime::logging::SS_DISCOEXPL,
                                            false, true);
    bool sent = false;
    c->send(std::make_shared<network::udp::socket::output>(size_t(3)), peer.local_endpoint(),
            network::udp::socket::sent_callback([&](auto&&...) { sent = true; }));
    ASSERT_TRUE(network::timers::run_until(io, [&] { return sent; }));
    const std::string port = c->name().substr(c->name().rfind(':') + 1);
    const std::string to = std::to_string(peer.local_endpoint().port());
    for (const std::string& line : std::vector<std::string>{
             "Debug: create client 0.0.0.0<->0.0.0.0 ep_str='udp://0.0.0.0:0'",
             "Debug: start_async_read 0.0.0.0<->0.0.0.0 on 1 sockets",
             "Debug: send 0.0.0.0<->0.0.0.0 (0.0.0.0:" + port + "), 3 bytes to 127.0.0.1:" + to + ", callback",
             "Debug: post_send 0.0.0.0<->0.0.0.0 (0.0.0.0:" + port + "), 3 bytes to 127.0.0.1:" + to + ", sent: 3, 0: ",
             "Debug: call_cb 0.0.0.0<->0.0.0.0 (0.0.0.0:" + port + "), before",
             "Debug: call_cb 0.0.0.0<->0.0.0.0 (0.0.0.0:" + port + "), after"})
        EXPECT_EQ(log.containing(line).size(), 1u) << line;
}
TEST(UdpSocket, DebugSwitch)
{
    const auto result = run_child("UdpSocket.DebugSwitchChild", {"ZRVCSD_NETWORK_UDP_DEBUG=1"});
    EXPECT_EQ(result.status, 0) << result.errors;
}
