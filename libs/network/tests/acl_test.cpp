// IP networks and access lists.
#include "network/ip/acl.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>

#include "raised.hpp"
#include "network/errors.hpp"
#include "python_oracle.hpp"
#include "temp_dir.hpp"

using namespace network::ip;
using exceptions_namespace::BUG_exception;
using exceptions_namespace::ip_format_exception;
using exceptions_namespace::ip_network_format_exception;
using exceptions_namespace::net_address_format_exception;

namespace {

template <class Network>
std::string network_text(const char* text, uint8_t default_prefix)
{
    Network network;
    std::string out;
    const std::string error = raised([&] { network.parse(text, default_prefix, false); });
    if (error != "<nothing raised>")
        return error;
    network.append_to(out);
    return out;
}

template <class Network>
int network_code(const char* text)
{
    Network network;
    try {
        network.parse(text, 7, true);
    } catch (network_parse_errors_t code) {
        return code;
    }
    return 0;
}

acl_t parsed(const char* text)
{
    acl_t acl;
    parse_acl(text, &acl);
    return acl;
}

std::string summary(const acl_t& acl)
{
    std::string out;
    acl.dump(out);
    return out;
}

const char* const example = "Priority deny Allow { tcp/10.0.0.0/8 tcp://[fd00::]/8 } Deny { ssl/10.1.0.0/16 }";

}  // namespace

TEST(IpNetworks, Ipv4Texts)
{
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1/32"},
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"(10.0.0.0)/8", "10.0.0.0/8"},
        {"(10.0.0.0)", "10.0.0.0/32"},
        {"10.0.0.0/", "10.0.0.0/32"},
        {"167772161", "10.0.0.1/32"},
        {"0x0a000001/24", "10.0.0.1/24"},
        {"010", "0.0.0.8/32"},  // a whole number: octal, as the numeric texts read it
        {"10.0.0.0/33", "invalid prefix length \"33\" because of it must be in range 0..32"},
        {"10.0.0.0/288", "invalid prefix length \"288\" because of it must be in range 0..32"},
        {"10.0.0.0/18446744073709551615",
         "invalid prefix length \"18446744073709551615\" because of it must be in range 0..32"},
        {"10.0.0.0/x", "invalid prefix length \"x\" in IP network \"10.0.0.0/x\" because of "},
        {"1.2.3", "invalid IP address \"1.2.3\" because of it is not four numbers in range 0..255 delimited by period"},
        {"1.2.3/8", "invalid address \"1.2.3\" in IP network \"1.2.3/8\" because of it is not four numbers in range "
                    "0..255 delimited by period"},
        {"1.2.3.256", "invalid IP address \"1.2.3.256\" because of it is not four numbers in range 0..255 delimited "
                      "by period"},
        {"010.0.0.1", "invalid IP address \"010.0.0.1\" because of it is not four numbers in range 0..255 delimited "
                      "by period"},
        {"4294967296", "invalid IP address \"4294967296\" because of it is not four numbers in range 0..255 "
                       "delimited by period"},
        {"", "invalid IP address \"\" because of it is not four numbers in range 0..255 delimited by period"},
    };
    for (const auto& c : cases) {
        const std::string got = network_text<ipv4_network_t>(c.text, 32);
        // The number parser's own text follows the "because of" of a bad prefix.
        EXPECT_EQ(got.substr(0, std::strlen(c.expected)), c.expected) << c.text;
    }
    EXPECT_EQ(raised<ip_network_format_exception::shell>([] { ipv4_network_t().parse("10.0.0.0/x", 32, false); })
                  .find("<other class>"),
              std::string::npos);
    EXPECT_EQ(raised<ip_format_exception::shell>([] { ipv4_network_t().parse("1.2.3", 32, false); }).find("<other"),
              std::string::npos);
}

TEST(IpNetworks, Ipv6Texts)
{
    EXPECT_EQ(network_text<ipv6_network_t>("[2001:db8::]/32", 128), "[2001:db8::]/32");
    EXPECT_EQ(network_text<ipv6_network_t>("2001:db8::1", 128), "[2001:db8::1]/128");
    EXPECT_EQ(network_text<ipv6_network_t>("[fe80::1%nosuchif]/64", 128), "[fe80::1]/64");  // scope ignored
    EXPECT_EQ(network_text<ipv6_network_t>("[::]/129", 128),
              "invalid prefix length \"129\" because of it must be in range 0..128");
    EXPECT_EQ(network_text<ipv6_network_t>("[::1", 128),
              "invalid address \"[::1\" because of unable to parse IPv6 address because of invalid argument (errno=22)");
    EXPECT_EQ(network_text<ipv6_network_t>("(::1)", 128),
              "invalid address \"(::1)\" because of unable to parse IPv6 address because of invalid argument (errno=22)");
}

TEST(IpNetworks, ParseCodes)
{
    EXPECT_EQ(network_code<ipv4_network_t>("10.0.0.0/x"), npe_bad_prefix_number);
    EXPECT_EQ(network_code<ipv4_network_t>("1.2.3"), npe_bad_ipv4);
    EXPECT_EQ(network_code<ipv4_network_t>("1.2.3.4/33"), npe_ipv4_prefix_range);
    EXPECT_EQ(network_code<ipv6_network_t>("[::1]/y"), npe_bad_prefix_number);
    EXPECT_EQ(network_code<ipv6_network_t>("::g"), npe_bad_ipv6);
    EXPECT_EQ(network_code<ipv6_network_t>("::/200"), npe_ipv6_prefix_range);
    EXPECT_EQ(network_code<ipv4_network_t>("1.2.3.4"), 0);

    // The prefix is stored before the address is read.
    ipv4_network_t n4;
    EXPECT_THROW(n4.parse("1.2.3/8", 32, true), network_parse_errors_t);
    EXPECT_EQ(n4.prefix, 8);
    ipv4_network_t host{0x0A000001, 33};
    EXPECT_EQ(raised([&] { host.check_prefix(false); }),
              "invalid prefix length \"33\" because of it must be in range 0..32");
}

TEST(IpNetworks, Containment)
{
    const auto v4 = [](const char* text) {
        ipv4_network_t n;
        n.parse(text, 32, false);
        return n;
    };
    EXPECT_TRUE(v4("0.0.0.0/0").contains(v4("10.1.0.0/16")));
    EXPECT_TRUE(v4("10.0.0.0/8").contains(v4("10.1.0.0/16")));
    EXPECT_FALSE(v4("10.0.0.0/8").contains(v4("0.0.0.0/0")));
    EXPECT_TRUE(v4("10.0.0.1").contains(v4("10.0.0.1")));
    EXPECT_FALSE(v4("10.0.0.1").contains(v4("10.0.0.2")));
    EXPECT_TRUE(v4("10.0.0.1/31").contains(v4("10.0.0.0")));
}

// 10^4 random (network, host) pairs and 2,000 (network, network) pairs of each
// family, each against Python's ipaddress.
TEST(IpNetworks, ContainmentAgreesWithPython)
{
    std::mt19937 random(7101);
    std::vector<std::string> lines;
    std::vector<bool> ours;
    for (int i = 0; i < 14000; ++i) {
        const bool six = i % 2;
        const bool host = i < 10000;
        ipv4_network_t n4, o4;
        ipv6_network_t n6, o6;
        n4.address = random();
        n4.prefix = static_cast<uint8_t>(random() % 33);
        for (auto& b : n6.address)
            b = static_cast<uint8_t>(random());
        n6.prefix = static_cast<uint8_t>(random() % 129);
        // The other network shares a random number of leading bits.
        o4 = n4;
        o6 = n6;
        const unsigned keep4 = random() % 33, keep6 = random() % 129;
        if (keep4 < 32)
            o4.address ^= (random() | 1u) & (0xFFFFFFFFu >> keep4);
        if (keep6 < 128)
            o6.address[keep6 / 8] ^= static_cast<uint8_t>(0x80 >> (keep6 % 8));
        o4.prefix = host ? 32 : static_cast<uint8_t>(random() % 33);
        o6.prefix = host ? 128 : static_cast<uint8_t>(random() % 129);
        std::string a, b;
        if (six) {
            n6.append_to(a);
            o6.append_to(b);
            ours.push_back(n6.contains(o6));
        } else {
            n4.append_to(a);
            o4.append_to(b);
            ours.push_back(n4.contains(o4));
        }
        lines.push_back(a + " " + b);
    }
    const auto expected = python_lines(
        "import ipaddress, sys\n"
        "for line in sys.stdin:\n"
        "    a, b = (t.replace('[', '').replace(']', '') for t in line.split())\n"
        "    net = ipaddress.ip_network(a, strict=False)\n"
        "    other = ipaddress.ip_network(b, strict=False)\n"
        "    print(1 if other.subnet_of(net) else 0)\n",
        lines);
    ASSERT_EQ(expected.size(), lines.size());
    int contained = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(ours[i] ? "1" : "0", expected[i]) << lines[i];
        contained += ours[i];
    }
    EXPECT_GT(contained, 1000);  // both outcomes are well represented
    EXPECT_LT(contained, 13000);
}

TEST(AccessLists, Allows)
{
    const auto v4 = [](const char* t) {
        ipv4_network_t n;
        n.parse(t, 32, false);
        return n;
    };
    const auto v6 = [](const char* t) {
        ipv6_network_t n;
        n.parse(t, 128, false);
        return n;
    };
    acl_t off;
    EXPECT_TRUE(off.allows(v4("1.2.3.4")));
    EXPECT_TRUE(off.allows(runtime::lstr_t("unx:///tmp/x")));
    EXPECT_TRUE(off.allows(runtime::lstr_t("garbage")));  // not read at all

    EXPECT_TRUE(parsed("Priority allow").allows(v4("1.2.3.4")));
    EXPECT_FALSE(parsed("Priority deny").allows(v4("1.2.3.4")));
    EXPECT_FALSE(parsed("Priority deny").allows(v6("::1")));

    const acl_t deny = parsed(example);
    EXPECT_TRUE(deny.allows(v4("10.2.0.1")));
    EXPECT_FALSE(deny.allows(v4("10.1.0.1")));  // deny wins
    EXPECT_FALSE(deny.allows(v4("11.0.0.1")));  // not listed: denied
    EXPECT_TRUE(deny.allows(v6("fd12::1")));
    EXPECT_FALSE(deny.allows(v6("fe80::1")));

    acl_t allow = parsed(example);
    allow.priority = acl_t::allow_first;
    EXPECT_TRUE(allow.allows(v4("10.1.0.1")));  // allow wins
    EXPECT_TRUE(allow.allows(v4("11.0.0.1")));  // not listed: allowed
    allow.add_deny(v4("11.0.0.0/8"));
    EXPECT_FALSE(allow.allows(v4("11.0.0.1")));

    const struct {
        const char* address;
        const char* expected;  // "1", "0" or the exception text
    } generic[] = {
        {"tcp/10.2.0.1:80", "1"},
        {"tcp://10.1.0.1:80", "0"},
        {"ssl/[fd00::5]:2193", "1"},
        {"udp://[fe80::1%lo]:2193", "0"},
        {"unx:///tmp/x", "0"},
        {"udx/x", "0"},
        {"ussl:///tmp/x", "0"},
        {"tcp/10.0.0.1", "invalid generic address \"tcp/10.0.0.1\" because it does not contain port/socket number"},
        {"tcp/:80", "invalid generic address \"tcp/:80\" because it does not contain port/socket number"},
        {"", "invalid generic address \"\" because it does not contain port/socket number"},
        {"raw/1.2.3.4:5", "unknown generic address \"raw/1.2.3.4:5\""},
        {"tcp/1.2.3:5", "invalid IP address \"1.2.3\" because of it is not four numbers in range 0..255 delimited "
                        "by period"},
    };
    for (const auto& g : generic) {
        bool result = false;
        const std::string error = raised([&] { result = deny.allows(runtime::lstr_t(g.address)); });
        EXPECT_EQ(error == "<nothing raised>" ? (result ? "1" : "0") : error, g.expected) << g.address;
    }
    EXPECT_EQ(raised<net_address_format_exception::shell>([&] { deny.allows(runtime::lstr_t("raw/x")); })
                  .find("<other"),
              std::string::npos);
}

TEST(AccessLists, TextForm)
{
    const struct {
        const char* text;
        const char* expected;  // the summary, "off", or the exception text
    } cases[] = {
        {example, "D +IP: 10.0.0.0/8 -IP: 10.1.0.0/16 +IPv6: [fd00::]/8 -IPv6:"},
        {"", "A +IP: -IP: +IPv6: -IPv6:"},
        {"none", "off"},
        {"NONE", "off"},
        {"  Priority   deny  ", "D +IP: -IP: +IPv6: -IPv6:"},
        {"Priority deny Priority allow", "A +IP: -IP: +IPv6: -IPv6:"},
        {"Allow {tcp/10.0.0.1", "A +IP: 10.0.0.1/32 -IP: +IPv6: -IPv6:"},
        {"Allow {tcp/1.1.1.1} Allow { ssl://2.2.2.0/24   tcp://[::1] }", "A +IP: 1.1.1.1/32 2.2.2.0/24 -IP: +IPv6: [::1]/128 -IPv6:"},
        {"Deny { tcp/1.1.1.1 tcp/1.1.1.1 }", "A +IP: -IP: 1.1.1.1/32 1.1.1.1/32 +IPv6: -IPv6:"},
        {"Allow{tcp/10.0.0.1}", "unknown ACL section Allow{tcp/10.0.0.1}"},
        {"allow { tcp/1.1.1.1 }", "unknown ACL section allow"},
        {"Priority Deny", "unknown ACL priority Deny"},
        {"Priority", "unknown ACL priority "},
        {"Allow tcp/1.1.1.1", "ACL list \"Allow\" must start from '{'"},
        {"Deny", "ACL list \"Deny\" must start from '{'"},
        {"Allow { udp/1.1.1.1 }", "unknown ACL proto prefix in \"udp/1.1.1.1\""},
        {"Allow { tcp/ }", "invalid IP address \"\" because of it is not four numbers in range 0..255 delimited by "
                           "period"},
        {"Allow { tcp/[::1 }", "invalid address \"[::1\" because of unable to parse IPv6 address because of invalid "
                               "argument (errno=22)"},
    };
    for (const auto& c : cases) {
        acl_t acl;
        std::string got;
        const std::string error = raised([&] {
            parse_acl(c.text, &acl);
            got = acl.enabled ? summary(acl) : "off";
        });
        EXPECT_EQ(error == "<nothing raised>" ? got : error, c.expected) << c.text;
    }

    // Structural errors are internal errors; entries before them stay.
    acl_t acl;
    EXPECT_EQ(raised<BUG_exception::shell>([&] { parse_acl("Allow { tcp/1.1.1.1 } Bogus", &acl); }),
              "unknown ACL section Bogus");
    EXPECT_EQ(acl.allow4.size(), 1u);
    // "none" leaves the lists, an empty text switches the list on again.
    parse_acl("none", &acl);
    EXPECT_FALSE(acl.enabled);
    parse_acl("", &acl);
    EXPECT_TRUE(acl.enabled);
    EXPECT_EQ(acl.allow4.size(), 1u);
    // Without a list only the structure is checked.
    EXPECT_NO_THROW(parse_acl("Allow { tcp/not-an-address }", nullptr));
    EXPECT_EQ(raised([] { parse_acl("Allow { raw/x }", nullptr); }), "unknown ACL proto prefix in \"raw/x\"");

    acl_t other;
    other.swap(acl);
    EXPECT_TRUE(other.enabled);
    EXPECT_EQ(other.allow4.size(), 1u);
    EXPECT_FALSE(acl.enabled);
}

TEST(AccessLists, WriteXml)
{
    temp_dir_t dir;
    const std::string path = dir / "acl.xml";
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    acl_t acl = parsed(example);
    acl.add_deny(ipv6_network_t{{0xfe, 0x80}, 10});
    EXPECT_TRUE(acl.write_xml(file, 2));
    std::fclose(file);
    EXPECT_EQ(get_file(path),
              "  <priority mode=\"deny\"/>\n"
              "  <allow>\n"
              "    <ip address=\"10.0.0.0/8\"/>\n"
              "    <ip6 address=\"[fd00::]/8\"/>\n"
              "  </allow>\n"
              "  <deny>\n"
              "    <ip address=\"10.1.0.0/16\"/>\n"
              "    <ip6 address=\"[fe80::]/10\"/>\n"
              "  </deny>\n");

    // A full device fails the first write that does not go through.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_FALSE(acl.write_xml(full, 0));
    std::fclose(full);
}

TEST(IpNetworks, BigNumbers)
{
    const char* texts[] = {"::", "::1", "2001:db8::ff00:42:8329", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                           "8000::"};
    for (const char* text : texts) {
        in6_addr a;
        ASSERT_EQ(inet_pton(AF_INET6, text, &a), 1);
        runtime::big::number n;
        ipv6_to_number(a.s6_addr, n);
        uint8_t back[16];
        number_to_ipv6(n, back);
        EXPECT_EQ(std::memcmp(back, a.s6_addr, 16), 0) << text;
    }
    runtime::big::number n;
    uint32_t scope = 0;
    EXPECT_TRUE(parse_ipv6_number("[::1%lo]", n, &scope));
    EXPECT_EQ(n, 1ul);
    EXPECT_NE(scope, 0u);
    EXPECT_FALSE(parse_ipv6_number("", n, &scope));
    EXPECT_FALSE(parse_ipv6_number("1.2.3.4", n, &scope));
    EXPECT_TRUE(parse_ipv6_number("::1:0", n, nullptr));
    EXPECT_EQ(n, 65536ul);
}

TEST(IpNetworks, SchemePrefixes)
{
    using network::utils::ip_proto_prefix_length;
    EXPECT_EQ(ip_proto_prefix_length("ssl/x"), 4u);
    EXPECT_EQ(ip_proto_prefix_length("udp://x"), 6u);
    EXPECT_EQ(ip_proto_prefix_length("unx://x"), 0u);
    EXPECT_EQ(ip_proto_prefix_length("TCP/x"), 0u);  // case-sensitive
}
