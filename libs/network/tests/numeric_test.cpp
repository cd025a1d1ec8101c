// Numeric IPv4 and IPv6 address texts.
#include "network/dns/numeric.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <random>

#include "raised.hpp"
#include "network/errors.hpp"
#include "python_oracle.hpp"

namespace {

using exceptions_namespace::invalid_scopedid_exception;

std::string ip4(const char* text)
{
    in_addr a{};
    if (!dns::parse_ip4(text, &a))
        return "refused";
    char buffer[dns::ip4_text_size];
    return dns::ip4_text(a.s_addr, buffer, true);
}

}  // namespace

TEST(NumericTexts, ParseIp4)
{
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3"},
        {"255.255.255.255", "255.255.255.255"},
        {"0.0.0.0", "0.0.0.0"},
        {"10.1", "10.0.0.1"},            // the inet_addr fallback
        {"10.1.2", "10.1.0.2"},
        {"0x7f000001", "127.0.0.1"},
        {"167772161", "10.0.0.1"},
        {"4294967295", "refused"},       // only the fallback reads it, as 255.255.255.255
        {"0xffffffff", "refused"},
        {"010.1.1.1", "refused"},        // leading-zero parts are not read as octal
        {"10.01.1.1", "refused"},
        {"10.1.1.00", "refused"},
        {"0x0a.1.1.1", "refused"},
        {"1.2.3.256", "refused"},
        {"1.2.3.4 x", "refused"},        // glibc's reader ignores what follows a blank
        {" 1.2.3.4", "refused"},
        {"", "refused"},
        {"host", "refused"},
        {"::1", "refused"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ip4(c.text), c.expected) << c.text;
}

TEST(NumericTexts, ParseIp6)
{
    const uint32_t lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    const struct {
        const char* text;
        bool with_scope;
        const char* expected;  // address text, "refused", or the exception text
        uint32_t scope;
    } cases[] = {
        {"", true, "refused", 0},
        {"[]", true, "refused", 0},
        {"[::1", true, "refused", 0},
        {"::1]", true, "refused", 0},
        {"[::1]", true, "[::1]", 0},
        {"::1", true, "[::1]", 0},
        {"[", true, "refused", 0},
        {"1.2.3.4", true, "refused", 0},
        {"fe80::1%lo", true, "[fe80::1]", lo},
        {"[fe80::1%lo]", true, "[fe80::1]", lo},
        {"fe80::1%1", true, "[fe80::1]", 1},
        {"fe80::1%0x1", true, "[fe80::1]", 1},
        {"fe80::1%0", true, "unknown interface/scoped ID \"0\" in IPv6 address \"fe80::1%0\"", 0},
        {"fe80::1%nosuchif", true, "unknown interface/scoped ID \"nosuchif\" in IPv6 address \"fe80::1%nosuchif\"", 0},
        {"fe80::1%", true, "unknown interface/scoped ID \"\" in IPv6 address \"fe80::1%\"", 0},
        {"fe80::1%lo", false, "[fe80::1]", 0},
        {"fe80::1%0", false, "[fe80::1]", 0},
        {"fe80::1%nosuchif", false, "[fe80::1]", 0},
        {"::ffff:1.2.3.4", false, "[::ffff:1.2.3.4]", 0},
        {"::c000:201", false, "[::192.0.2.1]", 0},
        {"::ffff:0:0", false, "[::ffff:0.0.0.0]", 0},
        {"::102", false, "[::102]", 0},
    };
    for (const auto& c : cases) {
        std::string got;
        const std::string error = raised<invalid_scopedid_exception::shell>([&] {
            in6_addr a{};
            uint32_t scope = 12345;
            if (!dns::parse_ip6(c.text, &a, c.with_scope ? &scope : nullptr)) {
                got = "refused";
                return;
            }
            dns::append_ip6_text(&a, got, 0);
            if (c.with_scope) {
                EXPECT_EQ(scope, c.scope) << c.text;
            }
        });
        EXPECT_EQ(error == "<nothing raised>" ? got : error, c.expected) << c.text;
    }
}

TEST(NumericTexts, IsNumericAddress)
{
    EXPECT_TRUE(dns::is_numeric_address("10.0.0.1"));
    EXPECT_TRUE(dns::is_numeric_address("10.1"));
    EXPECT_TRUE(dns::is_numeric_address("[::1]"));
    EXPECT_TRUE(dns::is_numeric_address("fe80::1%lo"));
    EXPECT_FALSE(dns::is_numeric_address("localhost"));
    EXPECT_FALSE(dns::is_numeric_address("010.0.0.1"));
    EXPECT_EQ(raised<invalid_scopedid_exception::shell>([] { dns::is_numeric_address("fe80::1%nosuchif"); }),
              "unknown interface/scoped ID \"nosuchif\" in IPv6 address \"fe80::1%nosuchif\"");
}

TEST(NumericTexts, Ip4TextByteOrder)
{
    char buffer[dns::ip4_text_size];
    EXPECT_STREQ(dns::ip4_text(htonl(INADDR_LOOPBACK), buffer, true), "127.0.0.1");
    EXPECT_STREQ(dns::ip4_text(INADDR_LOOPBACK, buffer, false), "127.0.0.1");
    EXPECT_STREQ(dns::ip4_text(0xFFFFFFFFu, buffer, false), "255.255.255.255");
    std::string out = "at ";
    dns::append_ip4_text(0x0A000001u, out, false);
    EXPECT_EQ(out, "at 10.0.0.1");
}

TEST(NumericTexts, Ip6TextScopes)
{
    const uint32_t lo = if_nametoindex("lo");
    in6_addr loopback = in6addr_loopback, link{};
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &link), 1);
    uint32_t unused = 1;
    while (if_indextoname(unused, std::string(IF_NAMESIZE, '\0').data()))
        ++unused;
    const auto text = [](const in6_addr& a, uint32_t scope) {
        std::string out;
        dns::append_ip6_text(&a, out, scope);
        return out;
    };
    EXPECT_EQ(text(loopback, 0), "[::1]");
    EXPECT_EQ(text(loopback, lo), "[::1%lo]");
    EXPECT_EQ(text(link, unused), "[fe80::1%" + std::to_string(unused) + "]");

    // The scope is cut to the room left; an address that does not fit fails.
    char small[10];
    EXPECT_STREQ(dns::ip6_text(&loopback, small, sizeof small, lo), "[::1%lo]");
    EXPECT_STREQ(dns::ip6_text(&link, small, sizeof small, lo), "[fe80::1]");
    char tiny[5];
    EXPECT_EQ(dns::ip6_text(&link, tiny, sizeof tiny, 0), nullptr);
    EXPECT_EQ(errno, ENOSPC);
}

// RFC 5952 texts, as Python's ipaddress prints them, with the dotted tail of
// IPv4-mapped addresses (RFC 5952 section 5) and of IPv4-compatible ones
// (high 96 bits zero, one of the last two groups' high one set), over
// addresses rich in zero groups (runs of every length and place).
TEST(NumericTexts, Ip6TextsAgreeWithPython)
{
    std::mt19937 random(20261227);
    std::vector<std::string> hex;
    std::vector<std::string> ours;
    for (int i = 0; i < 3000; ++i) {
        in6_addr a{};
        for (int g = 0; g < 8; ++g) {
            const unsigned kind = random() % 4;
            const uint16_t value = kind < 2 ? 0 : kind == 2 ? static_cast<uint16_t>(random() % 16)
                                                            : static_cast<uint16_t>(random());
            a.s6_addr[2 * g] = static_cast<uint8_t>(value >> 8);
            a.s6_addr[2 * g + 1] = static_cast<uint8_t>(value);
        }
        if (i % 10 == 0) {
            std::memset(&a, 0, 10);
            a.s6_addr[10] = a.s6_addr[11] = 0xFF;
        } else if (i % 10 == 5) {
            std::memset(&a, 0, 12);
        }
        std::string h;
        for (uint8_t b : a.s6_addr) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            h += two;
        }
        hex.push_back(h);
        std::string text;
        dns::append_ip6_text(&a, text, 0);
        ours.push_back(text);
    }
    const auto expected = python_lines(
        "import ipaddress, sys\n"
        "for line in sys.stdin:\n"
        "    a = ipaddress.IPv6Address(bytes.fromhex(line.strip()))\n"
        "    v = int(a)\n"
        "    if a.ipv4_mapped is not None:\n"
        "        t = '::ffff:%s' % a.ipv4_mapped\n"
        "    elif v >> 32 == 0 and v >> 16 != 0:\n"
        "        t = '::%s' % ipaddress.IPv4Address(v)\n"
        "    else:\n"
        "        t = str(a)\n"
        "    print('[%s]' % t)\n",
        hex);
    ASSERT_EQ(expected.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i)
        ASSERT_EQ(ours[i], expected[i]) << hex[i];
}
