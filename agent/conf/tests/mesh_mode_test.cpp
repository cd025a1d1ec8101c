#include "agent/conf/mesh_mode.hpp"

#include <stdexcept>

#include "conf_fakes.hpp"
#include "conf_test_support.hpp"

namespace {

using namespace qe::conf;

TEST(MeshMode, FirstPassDecides)
{
    const struct {
        const char* name;
        bool mesh_server;
        std::optional<int> stored;
        int mode;
        int writes;
    } cases[] = {
        {"master by settings, cache rewritten", true, std::nullopt, MESH_MASTER, 1},
        {"master by settings over a stored slave", true, MESH_SLAVE, MESH_MASTER, 1},
        {"already master: no write", true, MESH_MASTER, MESH_MASTER, 0},
        {"nothing stored", false, std::nullopt, REGULAR, 0},
        {"stored slave", false, MESH_SLAVE, MESH_SLAVE, 0},
        {"stored master without the setting", false, MESH_MASTER, MESH_MASTER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent_log_capture log;
        fake_mesh_owner_t owner;
        owner.config.set_mesh_server(c.mesh_server);
        owner.stored = c.stored;
        fake_conf_owner_t owner_root = mesh_root(owner);
        qe_mesh_manager_t manager(owner_root);
        EXPECT_EQ(manager.get_mode(), INVALID_MESH_MODE);
        manager.configure(true);
        EXPECT_EQ(manager.get_mode(), c.mode);
        EXPECT_EQ(owner.writes, c.writes);
        EXPECT_EQ(owner.stored.value_or(-1), c.writes ? MESH_MASTER : c.stored.value_or(-1));
        EXPECT_EQ(log.lines(),
                  lines_t{"Debug: [Mesh Manager] Mesh Manager is configured. Current mode is " + mode_name(c.mode)});
        EXPECT_EQ(manager.component_number(), c.mode == MESH_MASTER ? 155u : 156u);
    }
}

TEST(MeshMode, LaterPassesAndFailures)
{
    agent_log_capture log;
    fake_mesh_owner_t owner;
    fake_conf_owner_t owner_root = mesh_root(owner);
    qe_mesh_manager_t manager(owner_root);
    manager.configure(false);
    EXPECT_EQ(manager.get_mode(), INVALID_MESH_MODE) << "only the first pass decides";
    manager.configure(true);
    owner.config.set_mesh_server(true);
    manager.configure(false);
    EXPECT_EQ(manager.get_mode(), REGULAR);
    EXPECT_EQ(owner.writes, 0);
    log.take();

    fake_mesh_owner_t broken;
    broken.broken_read = true;
    broken.config.set_mesh_server(true);
    fake_conf_owner_t broken_root = mesh_root(broken);
    qe_mesh_manager_t master(broken_root);
    master.configure(true);
    EXPECT_EQ(master.get_mode(), MESH_MASTER) << "the mode chosen before the failure stays";
    EXPECT_EQ(log.lines(), lines_t{"Error: [Mesh Manager] Unable to write state: cache manager: no directory"});
}

TEST(MeshMode, ServerSupportAndNames)
{
    fake_mesh_owner_t owner;
    fake_conf_owner_t owner_root = mesh_root(owner);
    qe_mesh_manager_t manager(owner_root);
    for (const auto& [version, supported] : {std::pair{std::pair{3u, 61u}, false},
                                             {{3u, 62u}, true},
                                             {{3u, 70u}, true},
                                             {{4u, 0u}, true},
                                             {{2u, 99u}, false}}) {
        owner.version = version;
        EXPECT_EQ(manager.server_supports_mesh(), supported) << version.first << "." << version.second;
    }
    EXPECT_EQ(mode_name(REGULAR), "REGULAR");
    EXPECT_EQ(mode_name(MESH_SLAVE), "MESH_SLAVE");
    EXPECT_EQ(mode_name(7), "7");
}

}  // namespace
