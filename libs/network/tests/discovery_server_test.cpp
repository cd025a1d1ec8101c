// Discovery responders against a Python requester in a private network:
// answers, name checks, the access list, the per-source rate and the request
// shape.
#include "network/discovery/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "io_thread.hpp"
#include "log_capture.hpp"
#include "network/errors.hpp"
#include "network/start/statics.hpp"
#include "network/timers/manual_time.hpp"
#include "python_oracle.hpp"
#include "raised.hpp"
#include "test_bytes.hpp"
#include "test_network.hpp"
#include "wait_until.hpp"

namespace asio = boost::asio;
using namespace network::discovery;

namespace {


// Each input line "count expected payload" (payload \xNN-escaped) is sent
// `count` times; the answers are printed as one line: their number and the
// distinct answers. It waits for as many answers as the line expects, then
// takes those that have come besides, so that no line waits for time to pass.
// IPv6 requests leave through v0 without the multicast loop.
const char* requester = R"(
import socket, sys
host, port = sys.argv[1], int(sys.argv[2])
v6 = ':' in host
s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_DGRAM)
if v6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, socket.if_nametoindex('v0'))
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_LOOP, 0)
s.bind(('fd99::1' if v6 else '10.99.0.1', 0))
for line in sys.stdin:
    count, expected, payload = line.rstrip('\n').split(' ', 2)
    data = payload.encode().decode('unicode_escape').encode('latin-1')
    for _ in range(int(count)):
        s.sendto(data, (host, port))
    answers = []
    s.settimeout(10)
    try:
        while len(answers) < int(expected):
            answers.append(s.recvfrom(1500)[0])
        s.setblocking(False)
        while True:
            answers.append(s.recvfrom(1500)[0])
    except (socket.timeout, BlockingIOError):
        pass
    print(len(answers), ' '.join(sorted(set(a.hex() for a in answers))))
)";

// One line of requests ("count payload") and the answers expected ("count
// distinct-answers...").
struct exchange_t {
    std::string requests;
    std::string answers;
};

void expect_answers(const std::string& host, const std::vector<exchange_t>& exchanges)
{
    temp_dir_t dir;
    put_file(dir / "r.py", requester);
    std::vector<std::string> lines, expected;
    for (const auto& e : exchanges) {
        const auto space = e.requests.find(' ');
        lines.push_back(e.requests.substr(0, space) + " " + e.answers.substr(0, e.answers.find(' ')) +
                        e.requests.substr(space));
        expected.push_back(e.answers);
    }
    EXPECT_EQ(python_lines("import subprocess, sys\nsys.exit(subprocess.call(['/usr/bin/python3', '" + dir / "r.py" +
                               "', '" + host + "', '2193']))\n",
                           lines),
              expected);
}

}  // namespace

CHILD_TEST(DiscoveryResponders, AnsweringResponderChild)
{
    ASSERT_TRUE(enter_test_network({.peer_accepts = false}));
    network::timers::manual_time time;  // the rate window stands still
    log_capture log("Discovery:DEBUG");
    io_thread t;
    const std::string agent("\x00\x01" "agent", 7);
    int calls = 0;
    auto responder = make_client(t.io.get_executor(), network::parse_datagram_spec("udp/231.0.0.1:2193"), [&] {
        ++calls;
        return std::make_shared<network::ip::vbuffer>(agent.begin(), agent.end());
    });
    expect_answers("231.0.0.1", {{"1 alpha", "1 " + hex(agent)},
                                 {"1 beta", "1 " + hex(agent)},
                                 {"1 \\x00\\x01other agent", "0 "},
                                 {"1 " + std::string(256, 'x'), "0 "},
                                 {"1000 flood", std::to_string(answers_per_second - 2) + " " + hex(agent)}});
    // The responder counts on its own thread, after the answers went out.
    EXPECT_TRUE(wait_until([&] { return responder->dropped().limited > 0; }));
    EXPECT_EQ(responder->dropped().malformed, 2u);
    EXPECT_EQ(responder->received_bytes(), 0u);
    const auto lines = log.containing(" for <alpha>, answer it");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("mcast://231.0.0.1:2193: request from 10.99.0.1:", 0), 0u) << lines[0];
    // After a second the source has a new budget.
    time.advance(std::chrono::seconds(1));
    expect_answers("231.0.0.1", {{"3 again", "3 " + hex(agent)}});
    t.release(responder);
}
TEST(DiscoveryResponders, AnsweringResponder) { expect_child("DiscoveryResponders.AnsweringResponderChild"); }

// An IPv6 group with the default listen address listens on [::] with the
// group's port; a group and a listen address of two families fail as
// network errors.
CHILD_TEST(DiscoveryResponders, Ipv6GroupChild)
{
    ASSERT_TRUE(enter_test_network({.ipv6 = true}));
    network::timers::manual_time time;
    io_thread t;
    const std::string agent("\x00\x01" "agent", 7);
    auto responder = make_client(t.io.get_executor(), network::parse_datagram_spec("udp/[ff18::231.0.0.1]:2193"),
                                 [&] { return std::make_shared<network::ip::vbuffer>(agent.begin(), agent.end()); });
    expect_answers("ff18::231.0.0.1", {{"1 alpha", "1 " + hex(agent)}});
    t.release(responder);

    const std::string error = raised<exceptions_namespace::network_exception::shell>([&] {
        make_server(t.io.get_executor(), network::parse_datagram_spec("udp/[ff18::231.0.0.1]:2193-10.99.0.2"), "alpha");
    });
    EXPECT_EQ(error.rfind("unable to create discovery responder on [ff18::e700:1]:2193-10.99.0.2:2193 because of ", 0),
              0u)
        << error;
}
TEST(DiscoveryResponders, Ipv6Group) { expect_child("DiscoveryResponders.Ipv6GroupChild"); }

CHILD_TEST(DiscoveryResponders, NameCheckAndAclChild)
{
    ASSERT_TRUE(enter_test_network());
    network::timers::manual_time time;
    log_capture log("Discovery:DEBUG");
    io_thread t;
    auto responder = make_server(t.io.get_executor(), network::parse_datagram_spec("udp/10.99.0.2:2193"), "alpha");
    expect_answers("10.99.0.2",
                   {{"1 ", "1 " + hex("alpha")}, {"1 ALPHA", "1 " + hex("alpha")}, {"1 beta", "0 "}, {"1 alpha\\x00tail", "0 "}});
    EXPECT_TRUE(wait_until([&] { return log.containing(", skip it").size() == 2 && responder->sent_bytes() == 10; }));
    EXPECT_EQ(responder->received_bytes(), 0u + 5 + 4 + 10);
    EXPECT_EQ(log.containing("for <beta>, skip it").size(), 1u);
    t.release(responder);

    // A deny-only list refuses everything, counts the bytes and logs no line per request.
    auto spec = network::parse_datagram_spec("udp/10.99.0.2:2193");
    std::get<0>(spec).acl.enabled = true;
    log_capture quiet("Discovery:DEBUG");
    responder = make_server(t.io.get_executor(), spec, "alpha");
    expect_answers("10.99.0.2", {{"1 alpha", "0 "}, {"3 ", "0 "}});
    EXPECT_TRUE(wait_until([&] { return responder->dropped().refused == 4; }));
    EXPECT_EQ(responder->received_bytes(), 5u);
    EXPECT_EQ(responder->sent_bytes(), 0u);
    EXPECT_TRUE(quiet.containing("request from").empty());
    t.release(responder);
}
TEST(DiscoveryResponders, NameCheckAndAcl) { expect_child("DiscoveryResponders.NameCheckAndAclChild"); }

TEST(DiscoveryResponders, PreconditionsAndUnixSpecs)
{
    asio::io_context io;
    const auto spec = network::parse_datagram_spec("udp/127.0.0.1:0");
    EXPECT_EQ(raised<exceptions_namespace::BUG_exception::shell>([&] { make_client(io.get_executor(), spec, {}); }),
              "assertion failed: !!_cback");
    EXPECT_EQ(raised<exceptions_namespace::BUG_exception::shell>([&] { make_server(io.get_executor(), spec, ""); }),
              "assertion failed: !_name.empty()");
    log_capture log("Discovery:WARNING");
    auto fake = make_server(io.get_executor(), network::parse_datagram_spec("udx/"), "alpha");
    EXPECT_EQ(fake->received_bytes(), 0u);
    EXPECT_EQ(fake->sent_bytes(), 0u);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"udx:///tmp/zrvcsd: discovery on unix domain sockets is a nonsense"});
}

TEST(DiscoveryResponders, RateLimiterWindowsAndTable)
{
    network::timers::manual_time time;
    detail::rate_limiter limiter(2, 2);
    const auto a = asio::ip::make_address("10.0.0.1"), b = asio::ip::make_address("10.0.0.2"),
               c = asio::ip::make_address("10.0.0.3");
    EXPECT_TRUE(limiter.allow(a));
    EXPECT_TRUE(limiter.allow(a));
    EXPECT_FALSE(limiter.allow(a));
    EXPECT_TRUE(limiter.allow(b));
    EXPECT_FALSE(limiter.allow(c));  // table full of live sources
    time.advance(std::chrono::seconds(1));
    EXPECT_TRUE(limiter.allow(c));  // stale sources were forgotten
    EXPECT_TRUE(limiter.allow(a));
}

TEST(DiscoveryResponders, RequestShapesAndNames)
{
    EXPECT_TRUE(detail::same_name("ALPHA", 5, u"alpha"));
    EXPECT_FALSE(detail::same_name("alpha\0tail", 10, u"alpha"));  // the whole request counts
    EXPECT_FALSE(detail::same_name("beta", 4, u"alpha"));
    EXPECT_TRUE(detail::request_shape("", 0));
    EXPECT_TRUE(detail::request_shape("\x00\x02", 2));
    EXPECT_FALSE(detail::request_shape("\x00\x01", 2));
    EXPECT_FALSE(detail::request_shape("\x00\x00", 2));
    EXPECT_TRUE(detail::request_shape(std::string(max_request, 'x').data(), max_request));
    EXPECT_FALSE(detail::request_shape(std::string(max_request + 1, 'x').data(), max_request + 1));
}
