// The discovery reply's and the logon watcher's links reach the service
// owner's members: the enterprise configuration's Discovery, the agent's
// switch, the connector's newbie identifier and its USERLOGON.

#include "agent/conf/effective_settings.hpp"
#include "agent/conf/enterprise_config.hpp"
#include "agent/core/owner_core.hpp"
#include "agent/core/server_connection.hpp"
#include "owner_fixture.hpp"

namespace {

TEST(owner_core, every_link_reaches_the_owner)
{
    configured_t h;
    auto& owner = *h.owner;
    auto& connector = owner.get_server_connection();
    owner_core_t adapter(owner);

    discovery_owner_link_t& discovery = adapter.discovery();
    EXPECT_EQ(&discovery.get_io_context(), &owner.get_io_context());
    EXPECT_EQ(discovery.get_discovery(), owner.get_enterprise_config().get_discovery());
    EXPECT_EQ(discovery.discovery_enabled(), owner.get_config().settings().discovery());
    const std::string newbie = discovery.get_newbie_id();
    EXPECT_FALSE(newbie.empty());
    EXPECT_EQ(newbie, connector.get_newbie_id());

    logon_watcher_owner_link_t& watcher = adapter.logon_watcher();
    EXPECT_EQ(&watcher.get_io_context(), &owner.get_io_context());
    sent_commands_t sent(connector);
    watcher.send_user_logon("alice", 42, runtime::timestamp_t::now(), 2, "host.example", true);
    EXPECT_EQ(sent.keywords(), std::vector<std::string>{"USERLOGON"});
    ASSERT_EQ(sent.texts.size(), 1u);
    EXPECT_NE(sent.texts[0].find("alice"), std::string::npos) << sent.texts[0];
    EXPECT_NE(sent.texts[0].find("host.example"), std::string::npos) << sent.texts[0];
}

}  // namespace
