// The configuration services' links reach the service owner's members: the
// settings and the State in force, the connector, the deprecated files, the
// mesh manager.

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
    EXPECT_EQ(&adapter.get_mesh_owner().settings(), settings);
    EXPECT_EQ(&adapter.get_manager_owner().settings(), settings);
    auto* state = owner.get_cache_manager().store().state();
    EXPECT_EQ(&adapter.get_manager_owner().state(), state);
    EXPECT_EQ(&adapter.get_enterprise_owner().state(), state);

    // The mode goes into the State's connection settings and back.
    adapter.get_mesh_owner().store_mesh_mode(qe::conf::MESH_SLAVE);
    EXPECT_EQ(state->connection_settings().mesh_mode(), qe::cache::QEMeshMode(qe::conf::MESH_SLAVE));
    EXPECT_EQ(adapter.get_mesh_owner().stored_mesh_mode(), std::optional<int>(qe::conf::MESH_SLAVE));

    // The connector's state and signals.
    EXPECT_EQ(adapter.get_mesh_peers().is_connected(), connector.is_connected());
    EXPECT_EQ(adapter.get_enterprise_owner().session_authenticated(), connector.session_authenticated());
    EXPECT_EQ(adapter.get_manager_owner().get_server(), connector.get_server());
    EXPECT_EQ(&adapter.get_enterprise_owner().sig_connected(), &connector.signal_connected);
    int ups = 0, downs = 0;
    const auto up = adapter.get_mesh_peers().connect_connected([&] { ++ups; });
    const auto manager_up = adapter.get_manager_owner().connect_connected([&] { ++ups; });
    const auto down = adapter.get_manager_owner().connect_disconnected([&] { ++downs; });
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
        EXPECT_EQ(adapter.get_server_traits().current_application(code, via_link),
                  traits.current_application(code, via_traits)) << code;
        EXPECT_EQ(via_link, via_traits) << code;
    }

    // Commands go to the connector.
    {
        sent_commands_t sent(connector);
        adapter.get_manager_owner().send_get_rights();
        adapter.get_manager_owner().send_get_schedule();
        adapter.get_manager_owner().send_get_config(145);
        EXPECT_EQ(sent.keywords(), (std::vector<std::string>{"GETRIGHTS", "GETMYSCHEDULE", "GETCONFIG"}));
    }

    // The deprecated files of the cache manager.
    EXPECT_FALSE(adapter.get_enterprise_owner().deprecated_exists("agent-state"));
    adapter.get_enterprise_owner().remove_deprecated("agent-state");
    adapter.get_manager_owner().remove_deprecated("agent-state");

    // The mesh manager's mode, and the server's change of it.
    auto& mesh = owner.get_mesh_manager();
    EXPECT_EQ(adapter.get_mesh_manager().get_mode(), mesh.get_mode());
    adapter.get_mesh_manager().change_mode(qe::conf::MESH_SLAVE, "10.0.0.1");
    EXPECT_EQ(mesh.get_mode(), qe::conf::MESH_SLAVE);
    EXPECT_EQ(adapter.get_mesh_manager().get_mode(), qe::conf::MESH_SLAVE);
}

}  // namespace
