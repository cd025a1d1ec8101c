// Stream, datagram and property specifications against a local DNS server.
#include "network/spec/server_spec.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "dns_peer.hpp"
#include "network/dns/resolver.hpp"
#include "network/errors.hpp"
#include "raised.hpp"

using namespace network;

namespace {

struct endpoint_printer {
    std::string operator()(const boost::asio::ip::tcp::endpoint& e) const { return "tcp:" + text(e); }
    std::string operator()(const boost::asio::ip::udp::endpoint& e) const { return "udp:" + text(e); }
    std::string operator()(const boost::asio::local::stream_protocol::endpoint& e) const { return "unx:" + e.path(); }
    std::string operator()(const boost::asio::local::datagram_protocol::endpoint& e) const
    {
        return "udx:" + e.path();
    }
    template <class E>
    static std::string text(const E& e)
    {
        std::ostringstream out;
        out << e;
        return out.str();
    }
};

std::string stream_text(const std::string& spec)
{
    std::string out;
    for (const auto& e : parse_stream_spec(spec))
        out += (out.empty() ? "" : " ") + std::visit(endpoint_printer{}, e);
    return out;
}

template <class Settings>
std::string settings_text(const Settings& s)
{
    std::string out = std::visit(endpoint_printer{}, any_endpoint(s.listen));
    if (s.group)
        out += " group " + std::visit(endpoint_printer{}, any_endpoint(*s.group));
    return out;
}

std::string datagram_text(const std::string& spec)
{
    return std::visit([](const auto& s) { return settings_text(s); }, parse_datagram_spec(spec));
}

std::string descriptor_text(const server_spec& spec)
{
    return std::visit(
        [](const auto& d) {
            std::string out = d.name + " " + std::visit(endpoint_printer{}, any_endpoint(d.endpoint));
            if (d.discovery)
                out += " discovery " + settings_text(*d.discovery);
            return out;
        },
        spec);
}

// Raises or gives the text.
std::string outcome(const std::function<std::string()>& f)
{
    std::string out;
    const std::string error = raised([&] { out = f(); });
    return error == "<nothing raised>" ? out : "! " + error;
}

struct specs_records {
    static std::vector<std::string> options() { return {"--local=/#/", "--host-record=srv1.test,10.1.1.1", "--host-record=srv2.test,10.2.2.2",
                "--host-record=bind.test,10.3.3.3", "--srv-host=_zrvcs._tcp,srv1.test,2201",
                "--srv-host=_s._tcp.d,srv2.test,2202", "--srv-host=_zrvcs._tcp.d,srv1.test,2203",
                "--srv-host=_d._tcp,srv2.test,2204"}; }
};
using Specs = dns_suite<specs_records>;

}  // namespace

TEST_F(Specs, SrvQueryNames)
{
    const struct {
        const char* spec;
        const char* query;
        const char* endpoints;
    } cases[] = {
        {"", "query[SRV] _zrvcs._tcp", "tcp:10.1.1.1:2201"},
        {"srv/s@d", "query[SRV] _s._tcp.d", "tcp:10.2.2.2:2202"},
        {"srv/@d", "query[SRV] _zrvcs._tcp.d", "tcp:10.1.1.1:2203"},
        {"srv/d", "query[SRV] _d._tcp", "tcp:10.2.2.2:2204"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        const int before = dns_->queries(c.query);
        EXPECT_EQ(stream_text(c.spec), c.endpoints);
        EXPECT_EQ(dns_->queries(c.query), before + 1);
    }
}

TEST_F(Specs, StreamTable)
{
    const struct {
        const char* spec;
        const char* expected;
    } cases[] = {
        {"bind.test", "tcp:10.3.3.3:2193"},
        {":2194", "tcp:127.0.0.1:2194"},
        {"[::1]", "tcp:[::1]:2193"},
        {"tcp://10.0.0.1:2193", "tcp:10.0.0.1:2193"},
        {"tcp/10.0.0.1:2193", "tcp:10.0.0.1:2193"},
        {"ssl/10.0.0.1:2193", "tcp:10.0.0.1:2193"},
        {"tcp/10.0.0.1:0x835", "tcp:10.0.0.1:2101"},
        {"tcp/10.0.0.1:ssh", "tcp:10.0.0.1:22"},
        {"tcp/10.0.0.1:70000", "! unable to decode service number \"70000\" because of number is too big"},
        {"unx:///tmp/zrvcsd", "unx:/tmp/zrvcsd"},
        {"unx/", "unx:/tmp/zrvcsd"},
        {"unx/tmp/x", "unx:tmp/x"},
        {"udx/", "udx:/tmp/zrvcsd"},
        {"udp/", "udp:231.0.0.1:2193"},
        {"udp/[]", "udp:[ff18::e700:1]:2193"},
        {"udp://10.0.0.9:7", "udp:10.0.0.9:7"},
        {"foo/x", "! unknown protocol name foo"},
        {"/x", "! unknown protocol name "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { return stream_text(c.spec); }), c.expected) << c.spec;
    EXPECT_THROW(parse_stream_spec("unx/" + std::string(104, 'p')), boost::system::system_error);
    EXPECT_EQ(stream_text("unx/" + std::string(103, 'p')), "unx:" + std::string(103, 'p'));
}

TEST_F(Specs, DatagramTable)
{
    const struct {
        const char* spec;
        const char* expected;
    } cases[] = {
        {"udp/231.0.0.1:2193", "udp:0.0.0.0:2193 group udp:231.0.0.1:2193"},
        {"udp/10.1.2.3:5000", "udp:10.1.2.3:5000"},
        {"udp/231.0.0.1:2193-10.1.2.3", "udp:10.1.2.3:2193 group udp:231.0.0.1:2193"},
        {"udp/231.0.0.1:2000-10.1.2.3:9-ignored", "udp:10.1.2.3:2000 group udp:231.0.0.1:2000"},
        {"231.0.0.1:2000", "udp:0.0.0.0:2000 group udp:231.0.0.1:2000"},
        {"udp/", "udp:0.0.0.0:2193 group udp:231.0.0.1:2193"},
        {"udp/[ff18::231.0.0.1]:2193", "udp:0.0.0.0:2193 group udp:[ff18::e700:1]:2193"},
        {"udx/", "udx:/tmp/zrvcsd"},
        {"udx:///run/x", "udx:/run/x"},
        {"tcp/1.2.3.4", "! stream protocol tcp in datagram server spec"},
        {"unx/x", "! stream protocol unx in datagram server spec"},
        {"srv/", "! server spec is not supported"},
        {"xyz/1", "! unknown protocol name xyz"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { return datagram_text(c.spec); }), c.expected) << c.spec;
    EXPECT_EQ(raised<exceptions_namespace::BUG_exception::shell>([] { parse_datagram_spec("srv/x"); }),
              "server spec is not supported");
    const auto acl = std::get<0>(parse_datagram_spec("udp/")).acl;
    EXPECT_FALSE(acl.enabled);
    EXPECT_EQ(acl.priority, network::ip::acl_t::deny_first);
}

TEST_F(Specs, PropertyTable)
{
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"ip(10.0.0.1),port(2194),discovery(YES),multicast(yes)",
         "zrvcs tcp:10.0.0.1:2194 discovery udp:10.0.0.1:2194 group udp:231.0.0.1:2194"},
        {"ip(10.0.0.1),discovery(yes)", "zrvcs tcp:10.0.0.1:2193 discovery udp:10.0.0.1:2193"},
        {"ip(10.0.0.1),discovery(yes),multicast(yes),multicast-group(231.0.0.7)",
         "zrvcs tcp:10.0.0.1:2193 discovery udp:10.0.0.1:2193 group udp:231.0.0.7:2193"},
        {"ip([::1]),discovery(yes),multicast(yes)",
         "zrvcs tcp:[::1]:2193 discovery udp:[::1]:2193 group udp:[ff18::e700:1]:2193"},
        {" ip ( bind.test ) , name ( main ) ", "main tcp:10.3.3.3:2193"},
        {"ip(),port(0x835)", "zrvcs tcp:0.0.0.0:2101"},
        {"ip([]),name()", "zrvcs tcp:[::]:2193"},
        {"ip([fe80::1%nosuch])", "! scope id \"nosuch\" is invalid because of it is not an interface name"},
        {"ip([fe80::1]),multicast-group(231.0.0.9)",
         "! discovery property specify ipv4 address, and ip property has ipv6 address"},
        {"port(1),ip(1.2.3.4)", "! unknown protocol family name port"},
        {"ip(1.2.3.4),colour(red)", "! unknown property colour in server spec"},
        {"ip(1.2.3.4),\tname(x)", "! unknown property \tname in server spec"},
        {"ip(1.2.3.4),port", "! there is no opening or closing brace in clause 'port'"},
        {"ip(1.2.3.4),port(", "! there is no opening or closing brace in clause 'port('"},
        {"ip(1.2.3.4),discovery(maybe)", "! attribute \"discovery\" value \"maybe\" invalid, 'yes' or 'no' expected"},
        {"", "! there is no opening or closing brace in clause ''"},
        {"ip(1.2.3.4),", "! there is no opening or closing brace in clause ''"},
        {"unix(),name(x)", "x unx:/tmp/zrvcsd"},
        {"unix(/run/s)", "zrvcs unx:/run/s"},
        {"unix(),port(1)", "! unknown property port in server spec"},
        {"dns(x)", "! server spec is not supported"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { return descriptor_text(parse_server_spec(c.text)); }), c.expected) << c.text;

    const std::string unresolved = raised([] { parse_server_spec("ip(nowhere.test)"); });
    EXPECT_EQ(unresolved.rfind("unable to parse nowhere.test because of ", 0), 0u) << unresolved;
    EXPECT_NE(raised<exceptions_namespace::spec_parse_error::shell>([] { parse_server_spec("ip(nowhere.test)"); })
                  .find("<other class>"),
              0u);
    const std::string too_big = raised([] { parse_server_spec("ip(1.2.3.4),port(70000)"); });
    EXPECT_NE(too_big.find("out of range"), std::string::npos) << too_big;
}

TEST_F(Specs, PairsPutTheIpPairFirst)
{
    EXPECT_EQ(descriptor_text(make_server_descriptor({{"port", "1"}, {"ip", "1.2.3.4"}})), "zrvcs tcp:1.2.3.4:1");
    EXPECT_EQ(raised([] { make_server_descriptor({}); }), "empty server spec");
    // Values are used as given, untrimmed.
    EXPECT_NE(raised([] { make_server_descriptor({{"ip", " 1.2.3.4"}}); }), "<nothing raised>");
    auto d = std::get<0>(make_server_descriptor({{"ip", "1.2.3.4"}}));
    d.make_dummy();
    EXPECT_EQ(d.name, "dummy");
}
