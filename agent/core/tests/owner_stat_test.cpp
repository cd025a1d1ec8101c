// The statistics manager's adapter over a configured owner: each report
// handed to its queue link reaches the owner's command queue whole, every
// field where the queued command keeps it; the mesh slave question is the
// mesh manager's.

#include "agent/conf/mesh_mode.hpp"
#include "agent/core/owner_stat.hpp"
#include "agent/core/server_connection.hpp"
#include "owner_fixture.hpp"
#include "queued_reports_fixture.hpp"

TEST(owner_stat, reports_reach_the_command_queue_field_by_field)
{
    owner_harness_t h;
    h.start();
    h.owner->get_server_connection().command_sink = [](const network::proto::a2s::sh_async_cmd&) {};
    h.send(config_response(1));
    ASSERT_TRUE(h.run_until([&] { return h.owner->configured(); }));
    owner_stat_t adapter(*h.owner);
    qe::stat::owner_link_t& link = adapter;
    using namespace queued_reports;
    link.get_msg_queue().add_begin_cmd(begin);
    link.get_msg_queue().add_end_cmd(end);
    link.get_msg_queue().add_statistics_cmd(statistics);
    link.get_msg_queue().add_virus_cmd(virus);

    const auto& commands = h.owner->get_msg_queue().commands();
    ASSERT_EQ(commands.size(), 4u);
    expect_queued<begin_cmd_t>(commands[0], begin);
    expect_queued<end_cmd_t>(commands[1], end);
    expect_queued<statistics_cmd_t>(commands[2], statistics);
    expect_queued<virus_cmd_t>(commands[3], virus);
}

// The mesh slave question is the mesh manager's mode, as the server changes it.
TEST(owner_stat, mesh_slave_follows_the_mesh_manager)
{
    configured_t h;
    owner_stat_t adapter(*h.owner);
    qe::stat::owner_link_t& link = adapter;
    auto& mesh = h.owner->get_mesh_manager();
    EXPECT_FALSE(link.is_mesh_slave());
    mesh.change_mode(qe::conf::MESH_SLAVE, "10.0.0.1");
    EXPECT_TRUE(link.is_mesh_slave());
}
