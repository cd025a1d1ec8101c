// The interface list against `ip -o addr` and /sys/class/net, its log, the
// host name.
#include "network/ip/interfaces.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "raised.hpp"
#include "log_capture.hpp"
#include "network/start/statics.hpp"
#include "temp_dir.hpp"

using namespace network::utils;

namespace {

unsigned prefix_of(const socket_address_t& mask)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(mask.get());
    size_t offset = 0, size = 0;
    if (mask.family() == AF_INET) {
        offset = offsetof(sockaddr_in, sin_addr);
        size = 4;
    } else {
        offset = offsetof(sockaddr_in6, sin6_addr);
        size = 16;
    }
    unsigned bits = 0;
    for (size_t i = 0; i < size; ++i)
        bits += static_cast<unsigned>(__builtin_popcount(bytes[offset + i]));
    return bits;
}

// "name family address/prefix" of every record, IPv6 scopes left out.
std::set<std::string> ours(const std::list<interface_t>& list)
{
    std::set<std::string> out;
    for (const auto& r : list) {
        std::string address = to_string(r.address);
        if (r.address.family() == AF_INET6) {
            address = address.substr(1, address.find_first_of("%]") - 1);
        }
        out.insert(r.name + " " + (r.address.family() == AF_INET ? "inet" : "inet6") + " " + address + "/" +
                   std::to_string(prefix_of(r.netmask)));
    }
    return out;
}

std::set<std::string> from_ip_command()
{
    temp_dir_t dir;
    EXPECT_EQ(run("ip -o addr > " + dir / "addr.txt"), 0);
    std::istringstream lines(get_file(dir / "addr.txt"));
    std::set<std::string> out;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string index, name, family, address;
        words >> index >> name >> family >> address;
        out.insert(name + " " + family + " " + address);
    }
    return out;
}

std::string sys_file(const std::string& name, const char* leaf)
{
    std::string text = get_file("/sys/class/net/" + name + "/" + leaf);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

}  // namespace

TEST(Interfaces, AgreeWithTheSystem)
{
    const auto list = get_interfaces(0);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(ours(list), from_ip_command());

    for (const auto& r : list) {
        // Ethernet-type interfaces carry their MAC; the loopback none.
        const std::string type = sys_file(r.name, "type");
        if (type == "1") {
            EXPECT_EQ(r.mac, sys_file(r.name, "address")) << r.name;
        }
        if (r.loopback) {
            EXPECT_EQ(r.mac, "") << r.name;
            EXPECT_TRUE(r.broadcast.empty());
        }
        EXPECT_EQ(r.netmask.family(), r.address.family());
        if (r.address.family() == AF_INET6) {
            EXPECT_NE(reinterpret_cast<const sockaddr_in6*>(r.address.get())->sin6_scope_id, 0u) << r.name;
        }
        EXPECT_TRUE(r.up) << r.name;
        EXPECT_TRUE(r.spare1.empty() && r.spare2.empty());
    }
    const bool lo_found = std::any_of(list.begin(), list.end(), [](const interface_t& r) {
        return r.name == "lo" && r.loopback && to_string(r.address) == "127.0.0.1";
    });
    EXPECT_TRUE(lo_found);
}

TEST(Interfaces, FamilyFilter)
{
    const auto all = get_interfaces(0);
    for (const uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
        const auto some = get_interfaces(family);
        EXPECT_EQ(static_cast<size_t>(std::count_if(all.begin(), all.end(),
                                                    [&](const interface_t& r) { return r.address.family() == family; })),
                  some.size());
        for (const auto& r : some)
            EXPECT_EQ(r.address.family(), family);
    }
    EXPECT_EQ(raised([] { get_interfaces(AF_UNIX); }), "proto family 1 not supported");
    const auto present = address_families_present();
    EXPECT_TRUE(present.first);
    EXPECT_EQ(present.second, !get_interfaces(AF_INET6).empty());
}

TEST(Interfaces, Log)
{
    log_capture capture("Network:INFO");
    const auto handle = runtime::logging::is_logged(runtime::logging::SS_NETWORK, runtime::logging::LL_INFO);
    ASSERT_NE(handle, 0u);
    interface_t one;
    one.name = "v0";
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(0x0A630001);
    one.address.from_sockaddr(reinterpret_cast<sockaddr*>(&in));
    in.sin_addr.s_addr = htonl(0xFFFFFF00);
    one.netmask.from_sockaddr(reinterpret_cast<sockaddr*>(&in));
    in.sin_addr.s_addr = htonl(0x0A6300FF);
    one.broadcast.from_sockaddr(reinterpret_cast<sockaddr*>(&in));
    one.mac = "02:00:00:00:00:01";
    one.up = one.multicast = true;
    interface_t two;
    two.name = "lo";
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    in6.sin6_scope_id = 1;
    two.address.from_sockaddr(reinterpret_cast<sockaddr*>(&in6));
    std::memset(&in6.sin6_addr, 0xFF, 16);
    in6.sin6_scope_id = 0;
    two.netmask.from_sockaddr(reinterpret_cast<sockaddr*>(&in6));
    two.up = two.loopback = true;

    log_interfaces({one}, handle);
    log_interfaces({one, two}, handle);
    log_interfaces({one}, 0);
    const std::vector<std::string> expected = {
        "Found 1 network address",
        "  v0, 10.99.0.1, netmask 255.255.255.0, broadcast 10.99.0.255, UP, MULTICAST, 02:00:00:00:00:01",
        "Found 2 network addresses",
        "  v0, 10.99.0.1, netmask 255.255.255.0, broadcast 10.99.0.255, UP, MULTICAST, 02:00:00:00:00:01",
        "  lo, [::1%lo] scopeid 1, netmask [ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff], UP, LOOPBACK, ",
    };
    EXPECT_EQ(capture.texts(), expected);
}

TEST(Interfaces, HostNameAndMac)
{
    const std::string name = host_name();
    EXPECT_FALSE(name.empty());
    char buffer[256] = {};
    ASSERT_EQ(gethostname(buffer, sizeof buffer - 1), 0);
    EXPECT_EQ(name, buffer[0] ? std::string(buffer) : std::string("localhost"));

    const uint8_t mac[] = {0x00, 0x1b, 0x21, 0x0a, 0xbc, 0xde};
    EXPECT_EQ(mac_text(mac, 6), "00:1b:21:0a:bc:de");
    EXPECT_EQ(mac_text(mac, 0), "");
}
