// Endpoint texts: the grammar of endpoint specification texts, the splitters and the composers.
#include "network/spec/endpoint_text.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include "raised.hpp"
#include "log_capture.hpp"
#include "network/errors.hpp"
#include "network/spec/detail/end_text.hpp"

using namespace network::utils;
namespace asio = boost::asio;
using exceptions_namespace::network_exception;
using exceptions_namespace::spec_parse_error;

namespace {

std::string spec_parts(const char* spec)
{
    runtime::lstr_t proto, host, port, iface;
    const std::string error = raised([&] { parse_endpoint_spec(spec, proto, host, port, iface); });
    if (error != "<nothing raised>")
        return error;
    return proto.to_string() + "|" + host.to_string() + "|" + port.to_string() + "|" + iface.to_string();
}

template <class Split>
std::string split_parts(Split split, const char* text)
{
    std::string host = "stale", port = "stale";
    int kind = -1;
    const std::string error = raised([&] { kind = split(text, host, port); });
    if (error != "<nothing raised>")
        return error;
    return std::to_string(kind) + "|" + host + "|" + port;
}

}  // namespace

TEST(EndpointTexts, Grammar)
{
    const struct {
        const char* spec;
        const char* expected;  // proto|host|port|iface, or the exception text
    } cases[] = {
        {"ussl:///tmp/s", "ussl|/tmp/s||"},
        {"ussl//tmp/s", "ussl|/tmp/s||"},
        {"unx//x", "unx|/x||"},
        {"unx:///tmp/x", "unx|/tmp/x||"},
        {"udx/tmp/d", "udx|tmp/d||"},
        {"udx:///tmp/d", "udx|/tmp/d||"},
        {"abc", "tcp|abc||"},
        {"host-x", "tcp|host-x||"},
        {"tcp/host", "tcp|host||"},
        {"tcp/h:1", "tcp|h|1|"},
        {"tcp://10.0.0.1:2193", "tcp|10.0.0.1|2193|"},
        {"[::1]:80", "tcp|[::1]|80|"},
        {"ssl/h:1-em0", "ssl|h|1|em0"},
        {"udp/[ff18::1]:2193-em0", "udp|[ff18::1]|2193|em0"},
        {"udp://[ff18::1]-em0", "udp|[ff18::1]||em0"},
        {"tcp/h:1-em0", "iface for tcp proto in spec \"tcp/h:1-em0\""},
        {"h:1-em0", "iface for tcp proto in spec \"h:1-em0\""},
        {"tcp/[::1", "missed closing bracket in spec \"tcp/[::1\""},
        {"abc/x", "address \"abc/x\" contains unknown protocol \"abc\""},
        {"http://x/y", "address \"http://x/y\" contains unknown protocol \"http\""},
        {"a/b://c", "address \"a/b://c\" contains unknown protocol \"a/b\""},
        {"TCP/h:1", "address \"TCP/h:1\" contains unknown protocol \"TCP\""},  // schemes are case-sensitive
        {"/x", "unknown protocol in specification \"/x\""},
        {"", "tcp|||"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(spec_parts(c.spec), c.expected) << c.spec;

    runtime::lstr_t proto, host, port, iface;
    EXPECT_EQ(raised<network_exception::shell>([&] { parse_endpoint_spec("tcp/[::1", proto, host, port, iface); })
                  .find("<other"),
              std::string::npos);
    EXPECT_EQ(raised<spec_parse_error::shell>([&] { parse_endpoint_spec("abc/x", proto, host, port, iface); })
                  .find("<other"),
              std::string::npos);
}

TEST(EndpointTexts, SplitAddress)
{
    const struct {
        const char* text;
        const char* expected;  // kind|host|port, or the exception text
    } cases[] = {
        {"", "2||"},
        {"host", "0|host|"},
        {"host:80", "0|host|80"},
        {"host:", "0|host|"},
        {"[::1]", "1|::1|"},
        {"[::1]:80", "1|::1|80"},
        {"(10.0.0.1):80", "0|10.0.0.1|80"},
        {"[::1", "invalid ip address \"[::1\" because of no finish bracket "},
        {"(10.0.0.1", "invalid ip address \"(10.0.0.1\" because of no finish bracket "},
        {"[::1]x80", "invalid IP address \"::1\" because of expecting ':' instead of 'x' just after ']'"},
        {"(h)x", "invalid IP address \"h\" because of expecting ':' instead of 'x' just after ']'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_parts(split_address, c.text), c.expected) << c.text;
}

TEST(EndpointTexts, SplitHostPort)
{
    const struct {
        const char* spec;
        const char* expected;
    } cases[] = {
        {"tcp://[::1]:2193", "1|[::1]|2193"},
        {"tcp/[::1]", "1|[::1]|"},
        {"10.0.0.1", "0|10.0.0.1|"},
        {"", "2||"},
        {"tcp/", "2||"},
        {"tcp://", "2||"},
        {"(10.0.0.1):80", "0|10.0.0.1|80"},
        {"tcp/host:80", "0|host|80"},
        {"udp/x:1", "address \"udp/x:1\" contains unknown protocol \"udp\""},
        {"ssl://x:1", "address \"ssl://x:1\" contains unknown protocol \"ssl\""},
        {"tcp/[::1", "invalid ip address \"[::1\" because of no finish bracket "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_parts(split_host_port, c.spec), c.expected) << c.spec;
}

TEST(EndpointTexts, Composers)
{
    const auto v4 = asio::ip::make_address("10.0.0.1");
    const auto lo = if_nametoindex("lo");
    const auto scoped = asio::ip::address_v6(asio::ip::make_address_v6("fe80::1").to_bytes(), lo);
    std::string out = "old";
    make_endpoint_text(out, v4, 2193, "tcp", true, false, true);
    EXPECT_EQ(out, "tcp://10.0.0.1:2193");
    make_endpoint_text(out, scoped, 2193, "tcp", true, false, true);
    EXPECT_EQ(out, "tcp://[fe80::1%lo]:2193");
    make_endpoint_text(out, v4, 2193, "tcp", false, false, false);
    EXPECT_EQ(out, "10.0.0.1");
    make_endpoint_text(out, asio::ip::make_address("::ffff:1.2.3.4"), 1, "udp", true, false, true);
    EXPECT_EQ(out, "udp://[::ffff:1.2.3.4]:1");
    // Names of the loopback addresses are answered without DNS.
    make_tcp_endpoint_text(out, {asio::ip::make_address("127.0.0.1"), 80}, true, true, true);
    EXPECT_EQ(out, "tcp://localhost:80");
    make_udp_endpoint_text(out, {asio::ip::make_address("::1"), 53}, false, true, true);
    EXPECT_EQ(out, "[localhost]:53");

    EXPECT_EQ(endpoint_text(asio::local::stream_protocol::endpoint("/tmp/zrvcsd")), "unx:///tmp/zrvcsd");
    EXPECT_EQ(endpoint_text(asio::ip::tcp::endpoint(v4, 2193)), "tcp://10.0.0.1:2193");
    EXPECT_EQ(endpoint_to_string(v4, 2193), "10.0.0.1:2193");
    EXPECT_EQ(endpoint_to_string(asio::ip::make_address("::1"), 7), "[::1]:7");
    std::string text;
    address_text(text, scoped);
    EXPECT_EQ(text, "[fe80::1%lo]");
    out = "";
    make_local_endpoint_text(out, asio::local::stream_protocol::endpoint("/tmp/s"), "unx", 3, false);
    EXPECT_EQ(out, "/tmp/s");
}

TEST(EndpointTexts, SocketEnds)
{
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto client = std::make_shared<asio::ip::tcp::socket>(io);
    client->connect(acceptor.local_endpoint());
    asio::ip::tcp::socket served(io);
    acceptor.accept(served);
    const std::string port = std::to_string(acceptor.local_endpoint().port());
    const std::string client_port = std::to_string(client->local_endpoint().port());

    EXPECT_EQ(remote_endpoint_text(*client, true, false, true), "tcp://127.0.0.1:" + port);
    EXPECT_EQ(local_endpoint_text(served, false, false, true), "127.0.0.1:" + port);
    EXPECT_EQ(remote_endpoint_text(*client, true, true, false), "tcp://localhost");
    EXPECT_EQ(sockets_text(client), "tcp://127.0.0.1:" + client_port + " -> tcp://127.0.0.1:" + port);

    log_capture capture("Network:DEBUG");
    asio::ip::tcp::socket lone(io);
    lone.open(asio::ip::tcp::v4());
    EXPECT_EQ(remote_endpoint_text(lone, true, false, true), "<not_connected>");
    asio::ip::tcp::socket closed(io);
    EXPECT_EQ(local_endpoint_text(closed, true, false, true), "<not_connected>");
    const auto texts = capture.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0].rfind("Unable to retrieve endpoint because of ", 0), 0u) << texts[0];
    EXPECT_THROW(sockets_text(std::make_shared<asio::ip::tcp::socket>(std::move(lone))), boost::system::system_error);

    asio::ip::udp::socket udp(io, {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_EQ(local_endpoint_text(udp, true, false, true),
              "udp://127.0.0.1:" + std::to_string(udp.local_endpoint().port()));
    EXPECT_EQ(remote_endpoint_text(udp, true, false, true), "<not_connected>");

    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    EXPECT_EQ(local_endpoint_text(a, true, false), "unx://");
    auto shared_a = std::make_shared<asio::local::stream_protocol::socket>(std::move(a));
    EXPECT_EQ(sockets_text(shared_a), "unx:// -> unx://");
}

// Composing that fails with names is tried once without; failing again gives
// "<bad_endpoint>" and the DEBUG line.
TEST(EndpointTexts, Fallbacks)
{
    log_capture capture("Network:DEBUG");
    int calls = 0;
    const auto failing = [&](std::string& out, int, bool names) {
        ++calls;
        if (names)
            throw std::runtime_error("no name");
        out = "numeric";
    };
    EXPECT_EQ(detail::end_text([] { return 1; }, failing, true), "numeric");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(detail::end_text([] { return 1; }, [](std::string&, int, bool) { throw std::runtime_error("bad"); },
                               true),
              "<bad_endpoint>");
    const auto texts = capture.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "Unable to format endpoint because of bad");
}
