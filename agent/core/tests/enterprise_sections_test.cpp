// The enterprise sections as the owner's services read them: which section a
// setting comes from, and what an absent or malformed one reads as.

#include "agent/core/standins/conf_services.hpp"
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
    };
    const case_t cases[] = {
        {"none", nullptr, nullptr, nullptr, "", "", "", "", 0, false, false},
        {"network over agent", "Server a,b Compression 1 FindTimeout 5", "Server c Compression 2 FindTimeout 9",
         nullptr, "a b", "", "1", "5", 0, false, false},
        {"agent fills in", "ServerCert x,y", "Server c Compression 2 FindTimeout 9 showSrvMessages 1", nullptr, "c",
         "x,y", "2", "", 0, false, true},
        {"empty network server wins", "Server \"\"", "Server c", nullptr, "", "", "", "", 0, false, false},
        {"unix agent over agent", nullptr, "EnvironmentPeriod 30 EnvironmentEnable 1",
         "EnvironmentPeriod 15 EnvironmentEnable 0", "", "", "", "", 15, false, false},
        {"agent environment", nullptr, "EnvironmentPeriod 30 EnvironmentEnable 1", "Other 1", "", "", "", "", 30, true,
         false},
        {"bad period", nullptr, "EnvironmentPeriod 30x", nullptr, "", "", "", "", 0, false, false},
        {"negative period", nullptr, "EnvironmentPeriod -1", nullptr, "", "", "", "", 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        owner_harness_t h;
        h.start();
        auto& enterprise = h.owner->get_enterprise_config();
        if (c.network)
            enterprise.set_network_config(section(c.network));
        if (c.agent)
            enterprise.set_agent_config(section(c.agent));
        if (c.unix_agent)
            enterprise.set_unix_agent_config(section(c.unix_agent));
        EXPECT_EQ(enterprise.get_server(), c.server);
        EXPECT_EQ(enterprise.get_server_cert(), c.cert);
        EXPECT_EQ(enterprise.get_compression(), c.compression);
        EXPECT_EQ(enterprise.get_find_timeout(), c.find_timeout);
        EXPECT_EQ(enterprise.get_environment_period(), c.period);
        EXPECT_EQ(enterprise.get_environment_enable(), c.environment);
        EXPECT_EQ(enterprise.get_show_srv_messages(), c.show_messages);
    }
}
