// The configuration services' links reach the service owner's members: the
// settings and the State in force, the connector, the deprecated files.

#include "agent/cache/manager.hpp"
#include "agent/conf/effective_settings.hpp"
#include "agent/conf/mesh_mode.hpp"
#include "agent/core/owner_conf.hpp"
#include "agent/core/server_connection.hpp"
#include "owner_fixture.hpp"
#include "qe/proto/cache.pb.h"

namespace {

TEST(owner_conf, every_link_reaches_the_owner)
{
    configured_t h;
    auto& owner = *h.owner;
    auto& connector = owner.get_server_connection();
    owner_conf_t adapter(owner);

    // The settings and the State are the owner's own.
    const zv::QEAgentConfig* settings = &owner.get_config().settings();
    EXPECT_EQ(&adapter.mesh().settings(), settings);
    EXPECT_EQ(&adapter.manager().settings(), settings);
    auto* state = owner.get_cache_manager().store().state();
    EXPECT_EQ(&adapter.manager().state(), state);
    EXPECT_EQ(&adapter.enterprise().state(), state);

    // The mode goes into the State's connection settings and back.
    adapter.mesh().store_mesh_mode(qe::conf::MESH_SLAVE);
    EXPECT_EQ(state->connection_settings().mesh_mode(), qe::cache::QEMeshMode(qe::conf::MESH_SLAVE));
    EXPECT_EQ(adapter.mesh().stored_mesh_mode(), std::optional<int>(qe::conf::MESH_SLAVE));

    // The connector's state and signals.
    EXPECT_EQ(adapter.peers().is_connected(), connector.is_connected());
    EXPECT_EQ(adapter.enterprise().session_authenticated(), connector.session_authenticated());
    EXPECT_EQ(adapter.manager().get_server(), connector.get_server());
    EXPECT_EQ(&adapter.enterprise().sig_connected(), &connector.signal_connected);
    int ups = 0, downs = 0;
    const auto up = adapter.peers().connect_connected([&] { ++ups; });
    const auto manager_up = adapter.manager().connect_connected([&] { ++ups; });
    const auto down = adapter.manager().connect_disconnected([&] { ++downs; });
    connector.signal_connected();
    connector.signal_disconnected();
    EXPECT_EQ(ups, 2);
    EXPECT_EQ(downs, 1);
    for (auto c : {up, manager_up, down})
        c.disconnect();

    // The server's component numbers are the connector's traits.
    const auto& traits = connector.get_server_traits();
    for (unsigned code : {1u, 100u, 156u}) {
        zv::Application via_link{}, via_traits{};
        EXPECT_EQ(adapter.traits().current_application(code, via_link),
                  traits.current_application(code, via_traits)) << code;
        EXPECT_EQ(via_link, via_traits) << code;
    }

    // Commands go to the connector.
    {
        sent_commands_t sent(connector);
        adapter.manager().send_get_rights();
        adapter.manager().send_get_schedule();
        adapter.manager().send_get_config(145);
        EXPECT_EQ(sent.keywords(), (std::vector<std::string>{"GETRIGHTS", "GETMYSCHEDULE", "GETCONFIG"}));
    }

    // The deprecated files of the cache manager.
    EXPECT_FALSE(adapter.enterprise().deprecated_exists("agent-state"));
    adapter.enterprise().remove_deprecated("agent-state");
    adapter.manager().remove_deprecated("agent-state");
}

}  // namespace
