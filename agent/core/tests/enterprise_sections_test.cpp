// The enterprise sections as the owner's services read them: which section a
// setting comes from, and what an absent or malformed one reads as.

#include "agent/conf/enterprise_config.hpp"
#include "owner_fixture.hpp"

namespace {

network::proto::cfg::config_t section(const std::string& text)
{
    network::proto::cfg::config_t config;
    config.parse(runtime::lstr_t(text), 0);
    return config;
}

}  // namespace

TEST(enterprise_sections, settings_come_from_the_first_section_that_holds_them)
{
    struct case_t {
        const char* name;
        const char* network;  // null: no such section
        const char* agent;
        const char* unix_agent;
        std::string server, cert, compression, find_timeout;
        std::uint64_t period;
        bool environment, show_messages;
        bool refused = false;  // the last section given is refused, the State unchanged
    };
    const case_t cases[] = {
        {"none", nullptr, nullptr, nullptr, "", "", "", "", 0, false, false},
        {"network over agent", "Server a,b Compression 1 FindTimeout 5", "Server c Compression 2 FindTimeout 9",
         nullptr, "a b", "", "1", "5", 0, false, false},
        // No session, so no authenticated server: its certificate is kept out.
        {"agent fills in", "ServerCert x,y", "Server c Compression 2 FindTimeout 9 showSrvMessages 1", nullptr, "c",
         "", "2", "", 0, false, true},
        {"empty network server wins", "Server \"\"", "Server c", nullptr, "", "", "", "", 0, false, false},
        {"unix agent over agent", nullptr, "EnvironmentPeriod 30 EnvironmentEnable 1",
         "EnvironmentPeriod 15 EnvironmentEnable 0", "", "", "", "", 15, false, false},
        {"agent environment", nullptr, "EnvironmentPeriod 30 EnvironmentEnable 1", "Other 1", "", "", "", "", 30, true,
         false},
        {"bad period", nullptr, "Server c EnvironmentPeriod 30x", nullptr, "", "", "", "", 0, false, false, true},
        {"negative period", nullptr, "Server c EnvironmentPeriod -1", nullptr, "", "", "", "", 0, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        owner_harness_t h;
        h.start();
        h.send(config_response(1));
        ASSERT_TRUE(h.run_until([&] { return h.owner->configured(); }));
        auto& enterprise = h.owner->get_enterprise_config();
        const auto set = [&] {
            if (c.network)
                enterprise.set_network_config(section(c.network));
            if (c.agent)
                enterprise.set_agent_config(section(c.agent));
            if (c.unix_agent)
                enterprise.set_unix_agent_config(section(c.unix_agent));
        };
        if (c.refused)
            EXPECT_ANY_THROW(set());
        else
            EXPECT_NO_THROW(set());
        EXPECT_EQ(enterprise.get_server(), c.server);
        EXPECT_EQ(enterprise.get_server_cert(), c.cert);
        EXPECT_EQ(enterprise.get_compression(), c.compression);
        EXPECT_EQ(enterprise.get_find_timeout(), c.find_timeout);
        EXPECT_EQ(enterprise.get_environment_period(), c.period);
        EXPECT_EQ(enterprise.get_environment_enable(), c.environment);
        EXPECT_EQ(enterprise.get_show_srv_messages(), c.show_messages);
        EXPECT_EQ(h.lines_with("Server keys of the enterprise network configuration ignored").size(),
                  c.network && std::string(c.network).find("ServerCert") != std::string::npos ? 1u : 0u);
    }
}
