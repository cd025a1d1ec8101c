#include "agent/conf/mesh_uplink.hpp"

#include "conf_test_support.hpp"

namespace {

using namespace qe::conf;

// The patch of a station that joined the mesh, for its uplink and port.
std::string joined(const std::string& uplink, const std::string& port_option)
{
    return "option { key: 'Root' map { option { key: 'UseMesh' value { item: 'yes' } } } } "
           "option { key: 'Talvid' map { "
           "option { key: 'EngineUplink' value { item: '" + uplink + "' } } "
           "option { key: 'UrlUplink' value { item: '" + uplink + "' } } " + port_option +
           " option { key: 'IdleTimeLimit' value { item: 'None' } } } }";
}

const std::string no_port = "option { key: 'DiscoveryResponderPort' }";
std::string port(const std::string& p) { return "option { key: 'DiscoveryResponderPort' value { item: '" + p + "' } }"; }

TEST(MeshUplink, AddressesAndPatches)
{
    const std::string format = "address must be written in the following format: \"<ip>:<port>\"";
    const std::string line_break = "Error: Cannot apply Talvid configuration: line break or NUL in value: "
                                   "Invalid option value";
    const struct {
        std::string address;
        std::string patch;  // empty: no patch
        lines_t log;
    } cases[] = {
        {"tcp://10.0.0.1:2193", joined("10.0.0.1:2193", no_port), {}},
        {"tcp://", joined("", no_port), {}},
        {"udp://:2193", joined("Discover", port("2193")), {}},
        {"udp://10.0.0.1:2193", joined("Discover", port("2193")),
         {"Warning: Ignoring an IP address in the MeshUplinkAddress \"udp://10.0.0.1:2193\""}},
        {"udp://:", joined("Discover", port("")), {}},
        {"udp://[fe80::1]:2193", joined("Discover", port("2193")),
         {"Warning: Ignoring an IPv6 address in the MeshUplinkAddress \"udp://[fe80::1]:2193\""}},
        {"udp://[fe80::1:2193", "", {"Error: Cannot apply Talvid configuration: invalid IPv6 address"}},
        {"udp://2193", "", {"Error: Cannot apply Talvid configuration: " + format}},
        {"udp://a:b:c", "", {"Error: Cannot apply Talvid configuration: " + format}},
        {"udp://", "", {"Error: Cannot apply Talvid configuration: " + format}},
        {"srv://mesh", joined("dns:mesh", no_port), {}},
        {"srv://mesh@example.org", joined("dns:mesh:example.org", no_port), {}},
        {"srv://@", joined("dns::", no_port), {}},
        {"srv://a@b@c", "", {"Error: Cannot apply Talvid configuration: too many '@' symbols"}},
        {"TCP://10.0.0.1:2193", "", {"Error: Cannot apply Talvid configuration: bad uplink address"}},
        {"10.0.0.1:2193", "", {"Error: Cannot apply Talvid configuration: bad uplink address"}},
        {"", "", {"Error: Cannot apply Talvid configuration: bad uplink address"}},
        // Its parts become Talvid's ini values: no line of their own.
        {"tcp://10.0.0.1:2193\n[Root]\nUseMesh = no", "", {line_break}},
        {"udp://:2193\r", "", {line_break}},
        {"srv://mesh@example.org\n", "", {line_break}},
        {std::string("tcp://a\0b", 9), "", {line_break}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        agent_log_capture log;
        const auto patch = mesh_config_patch(true, c.address);
        EXPECT_EQ(patch ? short_text(*patch) : "", c.patch.empty() ? "" : short_text(lexmap(c.patch)));
        EXPECT_EQ(log.lines(), c.log);
    }
}

TEST(MeshUplink, LeavingTheMeshIgnoresTheAddress)
{
    const std::string left =
        "option { key: 'Root' map { option { key: 'UseMesh' value { item: 'no' } } } } "
        "option { key: 'Talvid' map { option { key: 'EngineUplink' value { item: '' } } "
        "option { key: 'UrlUplink' value { item: '' } } option { key: 'DiscoveryResponderPort' } "
        "option { key: 'IdleTimeLimit' } } }";
    for (const char* address : {"", "tcp://10.0.0.1:2193", "bad"}) {
        SCOPED_TRACE(address);
        agent_log_capture log;
        const auto patch = mesh_config_patch(false, address);
        ASSERT_TRUE(patch);
        EXPECT_EQ(short_text(*patch), short_text(lexmap(left)));
        EXPECT_EQ(log.lines(), lines_t{});
    }
}

}  // namespace
