#include <stdexcept>

#include "agent/conf/mesh_mode.hpp"
#include "conf_fakes.hpp"
#include "conf_test_support.hpp"
#include "schemas/talvid_appinfo.pb.h"

namespace {

using namespace qe::conf;

// The owner and every peer, each link a member object of its own; what the
// manager does is written down in order.
struct world_t {
    world_t()
    {
        owner.events_to = &events;
        peers.events_to = &events;
        root.mesh_owner = &owner;
        root.mesh_peers = &peers;
    }
    world_t(const world_t&) = delete;
    world_t& operator=(const world_t&) = delete;

    lines_t take() { return std::exchange(events, {}); }

    lines_t events;
    fake_mesh_owner_t owner;
    fake_mesh_peers_t peers;
    fake_conf_owner_t root;
};

struct mesh_fixture_t {
    world_t world;
    std::optional<qe_mesh_manager_t> manager;

    explicit mesh_fixture_t(int stored_mode, bool mesh_server = false)
    {
        world.owner.stored = stored_mode;
        world.owner.config.set_mesh_server(mesh_server);
        manager.emplace(world.root);
        manager->configure(true);
        manager->connect_signals();
        manager->sig_use_mesh.connect([this](bool on) { world.events.push_back(on ? "use_mesh on" : "use_mesh off"); });
        world.take();
    }

    void connect(std::pair<unsigned, unsigned> version = {3, 62})
    {
        world.owner.version = version;
        world.peers.connected = true;
        world.peers.connected_signal();
    }

    void report(std::int32_t pid, const std::function<void(zv::AppInfo&)>& fill, zv::Application app = zv::APP_TALVID)
    {
        google::protobuf::RepeatedPtrField<zv::AppInfo> infos;
        auto& info = *infos.Add();
        info.set_app(app);
        info.set_pid(pid);
        fill(info);
        world.peers.app_infos_signal(infos);
    }
};

void engine(zv::AppInfo& info, const char* id) { info.MutableExtension(zv::talvid_info)->set_engine_qe_id(id); }

TEST(MeshManager, ModeChanges)
{
    const auto leave = [](mesh_fixture_t& f) { f.manager->change_mode(REGULAR, ""); };
    const auto join = [](mesh_fixture_t& f) { f.manager->change_mode(MESH_SLAVE, "tcp://up:1"); };
    const auto installed = [](mesh_fixture_t& f) { f.manager->on_updates_received(); };
    const auto nothing = [](mesh_fixture_t&) {};
    const struct {
        const char* name;
        int start;
        std::function<void(mesh_fixture_t&)> before, event;
        lines_t events;
        int mode;
        bool waiting;
    } cases[] = {
        {"regular joins", REGULAR, nothing, join,
         {"patch yes tcp://up:1", "use_mesh on", "store MESH_SLAVE", "reconnect"}, MESH_SLAVE, false},
        {"slave told again", MESH_SLAVE, nothing, join, {"patch yes tcp://up:1", "use_mesh on"}, MESH_SLAVE, false},
        {"slave leaves: the patch waits for the update", MESH_SLAVE, nothing, leave,
         {"force_update 3", "store REGULAR", "reconnect"}, REGULAR, true},
        {"update installed", MESH_SLAVE, leave, installed, {"patch no ", "use_mesh off"}, REGULAR, false},
        {"joining again while waiting drops the wait", MESH_SLAVE, leave, join,
         {"patch yes tcp://up:1", "use_mesh on", "store MESH_SLAVE", "reconnect"}, MESH_SLAVE, false},
        {"an install after the wait was dropped", MESH_SLAVE, [&](mesh_fixture_t& f) { leave(f), join(f); }, installed,
         {}, MESH_SLAVE, false},
        {"regular told regular", REGULAR, nothing, leave, {}, REGULAR, false},
        {"an install without a wait", REGULAR, nothing, installed, {}, REGULAR, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mesh_fixture_t f(c.start);
        c.before(f);
        f.world.take();
        c.event(f);
        EXPECT_EQ(f.world.take(), c.events);
        EXPECT_EQ(f.manager->get_mode(), c.mode);
        EXPECT_EQ(f.manager->waiting_for_update_install(), c.waiting);
    }
}

TEST(MeshManager, RefusalsAndFailures)
{
    {
        SCOPED_TRACE("the mesh master, by its settings");
        agent_log_capture log;
        mesh_fixture_t f(REGULAR, true);
        log.take();
        f.manager->change_mode(MESH_SLAVE, "tcp://up:1");
        f.manager->change_mode(REGULAR, "");
        EXPECT_EQ(f.world.take(), lines_t{});
        EXPECT_EQ(log.take(), lines_t(2, "Error: [Mesh Manager] MESH_MASTER mode cannot be changed"));
    }
    {
        SCOPED_TRACE("a failed patch ends the change");
        agent_log_capture log;
        mesh_fixture_t f(REGULAR);
        f.world.peers.broken_patch = true;
        f.manager->change_mode(MESH_SLAVE, "tcp://up:1");
        EXPECT_EQ(f.world.take(), lines_t{});
        EXPECT_EQ(f.manager->get_mode(), REGULAR);
        EXPECT_EQ(starting_with(log.take(), "Error"), lines_t{"Error: [Mesh Manager] Unable to change mesh mode: cache manager"});
    }
    {
        SCOPED_TRACE("a failed cache write keeps the mode in memory and does not reconnect");
        agent_log_capture log;
        mesh_fixture_t f(REGULAR);
        f.world.owner.broken_write = true;
        f.manager->change_mode(MESH_SLAVE, "srv://mesh");
        EXPECT_EQ(f.world.take(), (lines_t{"patch yes srv://mesh", "use_mesh on"}));
        EXPECT_EQ(f.manager->get_mode(), MESH_SLAVE);
        EXPECT_EQ(starting_with(log.take(), "Error"),
                  lines_t{"Error: [Mesh Manager] Unable to write mode to state: disk full"});
    }
    {
        SCOPED_TRACE("a failed patch after the install keeps waiting");
        agent_log_capture log;
        mesh_fixture_t f(MESH_SLAVE);
        f.manager->change_mode(REGULAR, "");
        f.world.peers.broken_patch = true;
        f.manager->on_updates_received();
        EXPECT_TRUE(f.manager->waiting_for_update_install());
        f.world.peers.broken_patch = false;
        f.world.take();
        f.manager->on_updates_received();
        EXPECT_EQ(f.world.take(), (lines_t{"patch no ", "use_mesh off"}));
    }
}

TEST(MeshManager, RefusedUpdateIsAskedForAtTheNextPermission)
{
    agent_log_capture log;
    mesh_fixture_t f(MESH_SLAVE);
    f.world.peers.permission_signal();
    f.world.peers.updates_allowed = false;
    f.manager->change_mode(REGULAR, "");
    EXPECT_EQ(f.world.take(), (lines_t{"force_update 3 refused", "store REGULAR", "reconnect"}));
    EXPECT_EQ(starting_with(log.take(), "Warning"),
              lines_t{"Warning: [Mesh Manager] Forced update refused; leaving the mesh waits for the next update "
                      "permission"});
    f.world.peers.permission_signal();
    EXPECT_EQ(f.world.take(), lines_t{"force_update 3 refused"});
    f.world.peers.updates_allowed = true;
    f.world.peers.permission_signal();
    f.world.peers.permission_signal();
    EXPECT_EQ(f.world.take(), lines_t{"force_update 3"}) << "asked once more, then no longer";
    f.manager->on_updates_received();
    EXPECT_EQ(f.world.take(), (lines_t{"patch no ", "use_mesh off"}));
}

TEST(MeshManager, MasterReportsItsTalvidProcess)
{
    mesh_fixture_t f(REGULAR, true);
    f.connect();
    f.report(7, [](zv::AppInfo& info) { info.set_switch_on_time(1); });
    f.report(7, [](zv::AppInfo& info) { info.set_config_revision(2); });
    f.report(8, [](zv::AppInfo& info) { info.set_switch_on_time(1); }, zv::APP_KORVEL);
    EXPECT_EQ(f.world.take(), lines_t{"c_start 7 app 52 component 155 '' ''"});
    f.connect();
    EXPECT_EQ(f.world.take(), lines_t{"c_start 7 app 52 component 155 '' ''"}) << "a later connection reports again";
    f.report(7, [](zv::AppInfo& info) {
        info.set_exit_time(3);
        info.set_exit_code(zv::EC_OK);
    });
    f.connect();
    EXPECT_EQ(f.world.take(), lines_t{"c_end 7"}) << "the process is forgotten after its end";
}

TEST(MeshManager, SlaveReportsItsEngine)
{
    for (const auto& version : {std::pair(3u, 62u), std::pair(3u, 61u)}) {
        SCOPED_TRACE(version.second);
        mesh_fixture_t f(MESH_SLAVE);
        f.report(9, [](zv::AppInfo& info) { engine(info, "E1"); });
        EXPECT_EQ(f.world.take(), lines_t{}) << "queued until the first connection";
        f.connect(version);
        const bool mesh = version.second == 62;
        const auto sent = [mesh](lines_t lines) { return mesh ? lines : lines_t{}; };
        EXPECT_EQ(f.world.take(), sent({"station_link E1 engine", "c_start 9 app 52 component 156 '' ''"}));
        f.report(9, [](zv::AppInfo& info) { engine(info, "E1"); });
        EXPECT_EQ(f.world.take(), lines_t{}) << "unchanged";
        f.report(9, [](zv::AppInfo&) {});
        EXPECT_EQ(f.world.take(), sent({"station_link E1 none", "c_end 9"}));
        f.connect(version);
        EXPECT_EQ(f.world.take(), sent({"station_link E1 none"}))
            << "later connections report again, without c_end";
        f.report(9, [](zv::AppInfo& info) { engine(info, "E2"); });
        f.connect(version);
        EXPECT_EQ(f.world.take(), sent({"station_link E2 engine", "c_start 9 app 52 component 156 '' ''",
                                        "station_link E2 engine", "c_start 9 app 52 component 156 '' ''"}));
    }
}

TEST(MeshManager, RegularStationRemembersTheEngineButReportsNothing)
{
    mesh_fixture_t f(REGULAR);
    f.connect();
    f.report(9, [](zv::AppInfo& info) { engine(info, "E1"); });
    f.connect();
    EXPECT_EQ(f.world.take(), lines_t{});
    f.manager->change_mode(MESH_SLAVE, "tcp://up:1");
    f.world.take();
    f.connect();
    EXPECT_EQ(f.world.take(), (lines_t{"station_link E1 engine", "c_start 9 app 52 component 156 '' ''"}));
}

}  // namespace
