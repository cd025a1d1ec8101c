// Address and MAC ranges: parsing, sizes, cursors, membership, and the
// pieces that are refused.
#include "network/ip/ranges.hpp"

#include <gtest/gtest.h>

#include <random>

#include "dns_peer.hpp"
#include "log_capture.hpp"
#include "network/dns/resolver.hpp"
#include "python_oracle.hpp"
#include "raised.hpp"

using network::utils::address_range;
using network::utils::mac_range;

namespace {

std::vector<std::string> walk(address_range r, size_t limit = 64)
{
    std::vector<std::string> out;
    for (r.rewind(); !r.at_end() && out.size() < limit; r.next())
        out.push_back(r.current().to_string());
    return out;
}

std::vector<std::string> walk(mac_range r)
{
    std::vector<std::string> out;
    for (r.rewind(); !r.at_end(); r.next())
        out.push_back(r.current());
    return out;
}

// Names go to a local server that knows only host.test.
struct ranges_records {
    static std::vector<std::string> options() { return {"--local=/#/", "--host-record=host.test,10.9.9.9,fd00::9"}; }
};
using Ranges = dns_suite<ranges_records>;

}  // namespace

TEST_F(Ranges, AddressTable)
{
    const struct {
        const char* text;
        uint64_t size;
        const char* first;
        const char* last;
        const char* invalid;  // logged and kept aside
        const char* error;    // the logged cause
    } cases[] = {
        {"10.0.0.0/30", 4, "10.0.0.0", "10.0.0.3", "", ""},
        {"10.1.16.0/20", 4096, "10.1.16.0", "10.1.31.255", "", ""},
        {"10.0.0.250-10.0.1.5", 12, "10.0.0.250", "10.0.1.5", "", ""},
        {"1.2.3.0/255.255.255.0", 256, "1.2.3.0", "1.2.3.255", "", ""},
        {" , 10.0.0.7 ,, ", 1, "10.0.0.7", "10.0.0.7", "", ""},
        {"[fd00::1]", 1, "fd00::1", "fd00::1", "", ""},
        {"[fd00::]/120", 256, "fd00::", "fd00::ff", "", ""},
        {"[fd00::]/64", UINT64_MAX, "fd00::", "", "", ""},
        {"\"host.test\"", 2, "fd00::9", "10.9.9.9", "", ""},
        {"10.0.0.5-10.0.0.1", 0, "", "", "10.0.0.5-10.0.0.1",
         "invalid order of addresses in ip-range \"10.0.0.5-10.0.0.1\""},
        {"10.0.0.1-[fd00::1]", 0, "", "", "10.0.0.1-[fd00::1]",
         "address family mismatch for ip-range \"10.0.0.1-[fd00::1]\""},
        {"1.2.3.4/33", 0, "", "", "1.2.3.4/33", "invalid mask in ip-range \"1.2.3.4/33\""},
        {"[::1]/129", 0, "", "", "[::1]/129", "invalid mask in ip-range \"[::1]/129\""},
        {"10.0.0.0/00024", 256, "10.0.0.0", "10.0.0.255", "", ""},
        {"10.0.0.0/99999", 0, "", "", "10.0.0.0/99999", "invalid mask in ip-range \"10.0.0.0/99999\""},
        {"10.0.0.0/99999999999999999999", 0, "", "", "10.0.0.0/99999999999999999999",
         "invalid mask in ip-range \"10.0.0.0/99999999999999999999\""},
        {"\"nowhere.test\"", 0, "", "", "\"nowhere.test\"", "unable to resolve \"\"nowhere.test\"\""},
        {"", 0, "", "", "", ""},
        {"10.0.0.1, 10.0.0.5-10.0.0.1, 10.0.1.0/31", 3, "10.0.0.1", "10.0.1.1", "10.0.0.5-10.0.0.1",
         "invalid order"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        log_capture log("Network:ERROR");
        address_range r(c.text);
        EXPECT_EQ(r.size(), c.size);
        EXPECT_EQ(r.invalid_to_string(), c.invalid);
        const auto members = walk(r, 5000);
        if (*c.first) {
            ASSERT_FALSE(members.empty());
            EXPECT_EQ(members.front(), c.first);
            if (*c.last) {
                EXPECT_EQ(members.back(), c.last);
            }
        } else {
            EXPECT_TRUE(members.empty());
        }
        bool logged = false;
        for (const auto& t : log.texts())
            logged = logged || (t.find("Unable to parse ip-range") == 0 && t.find(c.error) != std::string::npos);
        EXPECT_EQ(logged, *c.invalid != 0);
    }
}

TEST_F(Ranges, CursorCarriesAcrossBytesAndReportsTheEnd)
{
    address_range r("10.0.0.254-10.0.1.1");
    EXPECT_EQ(walk(r), (std::vector<std::string>{"10.0.0.254", "10.0.0.255", "10.0.1.0", "10.0.1.1"}));
    // Copies share the cursor.
    address_range copy = r;
    r.rewind();
    r.next();
    EXPECT_EQ(copy.current().to_string(), "10.0.0.255");
    for (int i = 0; i < 3; ++i)
        copy.next();
    EXPECT_TRUE(r.at_end());
    r.next();  // no effect at the end
    EXPECT_EQ(raised([&] { r.current(); }), "invalid address_range iterator (range at end)");
    address_range empty("");
    empty.rewind();
    EXPECT_TRUE(empty.at_end());
}

TEST_F(Ranges, Membership)
{
    address_range r("10.0.0.0/24, [fd00::5], 192.168.1.10-192.168.1.20");
    const struct {
        const char* text;
        bool in;
    } cases[] = {{"10.0.0.0", true},      {"10.0.0.255", true},       {"10.0.1.0", false},
                 {"[fd00::5]", true},     {"fd00::6", false},         {"192.168.1.15", true},
                 {"192.168.1.21", false}, {"::ffff:10.0.0.1", false}};
    for (const auto& c : cases)
        EXPECT_EQ(r.contains(std::string(c.text)), c.in) << c.text;
    EXPECT_THROW(r.contains(std::string("not an address")), boost::system::system_error);
}

TEST_F(Ranges, SizesSaturate)
{
    address_range r("[fd00::]/64, [fe80::]/10, 10.0.0.0/8");
    EXPECT_EQ(r.size(), UINT64_MAX);
    address_range whole("0.0.0.0/0");
    EXPECT_EQ(whole.size(), uint64_t(1) << 32);
}

// Random IPv4 ranges and networks against Python's ipaddress.
TEST_F(Ranges, RandomIpv4AgainstPython)
{
    std::mt19937 gen(7);
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i) {
        const uint32_t a = gen(), span = gen() % 300;
        const uint32_t b = a > UINT32_MAX - span ? UINT32_MAX : a + span;
        auto dotted = [](uint32_t v) {
            return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
                   std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
        };
        if (i % 2)
            texts.push_back(dotted(a) + "-" + dotted(b));
        else
            texts.push_back(dotted(a) + "/" + std::to_string(22 + gen() % 11));
    }
    const auto expected = python_lines(R"(
import ipaddress, sys
for line in sys.stdin:
    t = line.strip()
    if '-' in t:
        a, b = (ipaddress.IPv4Address(x) for x in t.split('-'))
        addrs = [ipaddress.IPv4Address(v) for v in range(int(a), int(b) + 1)]
    else:
        addrs = list(ipaddress.IPv4Network(t, strict=False))
    print(len(addrs), ' '.join(str(x) for x in addrs))
)",
                                       texts);
    ASSERT_EQ(expected.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        address_range r(texts[i]);
        std::string line = std::to_string(r.size()) + " ";
        const auto members = walk(r, 5000);
        for (size_t k = 0; k < members.size(); ++k)
            line += (k ? " " : "") + members[k];
        EXPECT_EQ(line, expected[i]) << texts[i];
    }
}

TEST(MacRanges, Table)
{
    const struct {
        const char* text;
        uint64_t size;
        std::vector<std::string> members;
        const char* error;
    } cases[] = {
        {"00:11:22:33:44:55-00:11:22:33:44:5a", 6,
         {"00:11:22:33:44:55", "00:11:22:33:44:56", "00:11:22:33:44:57", "00:11:22:33:44:58", "00:11:22:33:44:59",
          "00:11:22:33:44:5a"},
         ""},
        {"0:1:A:bb:c:dd, 00:00:00:00:00:ff-00:00:00:00:01:01", 4,
         {"00:01:0a:bb:0c:dd", "00:00:00:00:00:ff", "00:00:00:00:01:00", "00:00:00:00:01:01"},
         ""},
        {"aa::bb", 1, {"aa:00:bb"}, ""},
        {"00:11:223", 0, {}, "invalid mac-address \"3\""},
        {"00:1g", 0, {}, "invalid mac-address \"g\""},
        {"00:11-00:11:22", 0, {}, "mac address bounds size is different"},
        {"00:00:00:00:00:02-00:00:00:00:00:01", 0, {}, "mac address left bound greater than right bound"},
        {"00:00:00:00:00:00-01:00:00:00:00:00", UINT64_MAX, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        log_capture log("Network:ERROR");
        mac_range r(c.text);
        EXPECT_EQ(r.size(), c.size);
        if (c.size != UINT64_MAX) {
            EXPECT_EQ(walk(r), c.members);
        }
        const auto texts = log.texts();
        if (*c.error) {
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_NE(texts[0].find(c.error), std::string::npos) << texts[0];
        } else {
            EXPECT_TRUE(texts.empty());
        }
    }
    EXPECT_EQ(network::utils::format_mac(network::utils::parse_mac("")), "00");
    EXPECT_EQ(network::utils::format_mac(""), "");
    mac_range short_range("00:01-00:02");
    EXPECT_EQ(raised([&] { short_range.size(); }), "unsupported mac format");
}
