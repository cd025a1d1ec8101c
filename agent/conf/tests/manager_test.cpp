#include "agent/conf/manager.hpp"

#include <algorithm>
#include <stdexcept>

#include "agent/conf/mesh_mode.hpp"
#include "agent/conf/mesh_uplink.hpp"
#include "overlay_fixture.hpp"

namespace {

using namespace qe::conf;

// The owner, the connector and the daemon link as the manager sees them:
// every call written down in order, signals raised by the test.
struct links_t : manager_owner_link_t {
    qe::cache::State held;
    int writes = 0;
    bool broken_cache = false;
    zv::QEAgentConfig config;
    lines_t events;
    std::vector<ini_callback_t> parses;
    manager_t* manager = nullptr;

    boost::signals2::signal<void()> connected, disconnected, traits_changed, refresh;
    boost::signals2::signal<void(const std::string&)> station_id;
    boost::signals2::signal<void(unsigned, const network::proto::cfg::config_t&)> component_config;
    boost::signals2::signal<void(const rights::rights_t&)> rights_signal;
    boost::signals2::signal<void(const zv::LexMap&)> put_qe_config;

    qe::cache::State& state() override { return held; }
    void write_state() override
    {
        if (broken_cache)
            throw std::runtime_error("no space left");
        ++writes;
    }
    // The owner keeps its sections in the same cache.
    bool reconfigured(const char* what)
    {
        events.push_back(what);
        return broken_cache;
    }
    bool reconfigure_network(const network::proto::cfg::config_t&) override { return reconfigured("network"); }
    bool reconfigure_agent(const network::proto::cfg::config_t&) override { return reconfigured("agent"); }
    bool reconfigure_unix_agent(const network::proto::cfg::config_t&) override { return reconfigured("unix agent"); }
    const zv::QEAgentConfig& settings() const override { return config; }
    void remove_deprecated(const std::string& name) override { events.push_back("remove " + name); }
    std::string get_server() override { return "srv"; }
    void send_get_config(unsigned component) override { events.push_back("get " + std::to_string(component)); }
    void send_get_rights() override { events.push_back("rights"); }
    void send_get_schedule() override { events.push_back("schedule"); }
    void send_save_configdiff(unsigned component, network::proto::cfg::config_t&&, std::function<void(bool)> done) override
    {
        events.push_back("upload " + std::to_string(component));
        done(false);
    }
    connection_t connect_connected(slot_t slot) override { return connected.connect(slot); }
    connection_t connect_disconnected(slot_t slot) override { return disconnected.connect(slot); }
    connection_t connect_traits_changed(slot_t slot) override { return traits_changed.connect(slot); }
    connection_t connect_station_id(std::function<void(const std::string&)> slot) override
    {
        return station_id.connect(slot);
    }
    connection_t connect_component_config(
        std::function<void(unsigned, const network::proto::cfg::config_t&)> slot) override
    {
        return component_config.connect(slot);
    }
    connection_t connect_rights(std::function<void(const rights::rights_t&)> slot) override
    {
        return rights_signal.connect(slot);
    }
    connection_t connect_refresh(slot_t slot) override { return refresh.connect(slot); }
    connection_t connect_put_qe_config(std::function<void(const zv::LexMap&)> slot) override
    {
        return put_qe_config.connect(slot);
    }
    void send_qe_config_notification(const zv::LexMap& map) override { events.push_back("deliver " + short_text(map)); }
    void send_qe_rights_notification(const zv::Rights& rights) override
    {
        events.push_back("rights notification " + short_text(rights));
    }
    void send_parse_ini_request(const std::string& ini, ini_callback_t callback) override
    {
        events.push_back("parse " + ini);
        parses.push_back(std::move(callback));
    }

    lines_t take() { return std::exchange(events, {}); }
};

struct manager_fixture_t {
    network::timers::manual_time time;
    boost::asio::io_context io;
    links_t links;
    fake_mesh_peers_t mesh_side;
    fake_server_numbers_t numbers;
    fake_mesh_owner_t mode_links;
    fake_conf_owner_t mesh_links = mesh_root(mode_links, &mesh_side);
    qe_mesh_manager_t mesh{mesh_links};
    mesh_of_t mesh_link{mesh};
    fake_conf_owner_t root = manager_root(mesh_link);
    manager_t manager{root, io.get_executor(), overlay_store};

    manager_fixture_t()
    {
        links.manager = &manager;
        // The mesh manager's mode change reaches the manager's patch, as the
        // owner wires it.
        mesh_side.events_to = &links.events;
        mesh_side.patch = [this](bool use_mesh, std::string uplink) {
            links.manager->set_mesh_config(use_mesh, std::move(uplink));
        };
        mode_links.stored = REGULAR;
        mesh.configure(true);
        manager.connect_signals();
    }
    // The root over the fixture's links and `mesh`.
    fake_conf_owner_t manager_root(qe::conf::mesh_link_t& mesh)
    {
        fake_conf_owner_t root;
        root.manager = &links;
        root.traits = &numbers;
        root.mesh = &mesh;
        return root;
    }
    void managed(std::initializer_list<const char*> names)
    {
        links.config.mutable_managed_sections()->clear_item();
        for (const char* name : names)
            links.config.mutable_managed_sections()->add_item(name);
    }
    void send(unsigned component, const key_values_t& keys) { links.component_config(component, one_node_config(keys)); }
};

TEST(ConfigurationManager, RoutesTheServersSections)
{
    const struct {
        const char* name;
        unsigned component;
        key_values_t keys;
        lines_t events;
        lines_t log;
        int mode;
    } cases[] = {
        {"empty network section", 145, {}, {}, {"Debug: Ignore empty configuration for enterprise network"}, REGULAR},
        {"network section", 145, {{"Server", {"a"}}}, {"network"}, {}, REGULAR},
        {"agent section", 30, {{"Server", {"a"}}}, {"agent"}, {}, REGULAR},
        {"unix agent section, also for the overlay", 39, {}, {"unix agent", "parse "}, {}, REGULAR},
        {"mesh enabled without an uplink", 156, {{"MeshEnabled", {"1"}}},
         {"reconnect", "deliver "},
         {"Error: Unable to parse MeshUplinkAddress",
          "Error: Cannot apply Talvid configuration: bad uplink address"},
         MESH_SLAVE},
        {"mesh enabled by 'yes' is not", 156, {{"MeshEnabled", {"yes"}}, {"MeshUplinkAddress", {"tcp://u:1"}}},
         {"deliver "}, {}, REGULAR},
        {"mesh section without keys", 156, {},
         {"deliver "}, {"Error: Unable to parse MeshEnabled", "Error: Unable to parse MeshUplinkAddress"}, REGULAR},
        {"a product component", 11, {{"Log", {"x"}}},
         {"deliver option { key: \"Korvel\" map { option { key: \"Log\" value { item: \"x\" } } } }"}, {}, REGULAR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent_log_capture log;
        manager_fixture_t f;
        log.take();
        f.send(c.component, c.keys);
        EXPECT_EQ(f.links.take(), c.events);
        lines_t interesting = starting_with(log.lines(), "Error");
        for (const auto& line : starting_with(log.lines(), "Debug: Ignore"))
            interesting.push_back(line);
        EXPECT_EQ(interesting, c.log);
        EXPECT_EQ(f.mesh.get_mode(), c.mode);
    }
}

TEST(ConfigurationManager, MeshSectionPatchesRootAndTalvid)
{
    manager_fixture_t f;
    f.send(156, {{"MeshEnabled", {"1"}}, {"MeshUplinkAddress", {"tcp://10.0.0.1:2193"}}});
    const std::string patches =
        "option { key: 'Root' map { option { key: 'UseMesh' value { item: 'yes' } } } } "
        "option { key: 'Talvid' map { option { key: 'EngineUplink' value { item: '10.0.0.1:2193' } } "
        "option { key: 'UrlUplink' value { item: '10.0.0.1:2193' } } "
        "option { key: 'IdleTimeLimit' value { item: 'None' } } } }";
    const std::string patched = "deliver " + short_text(lexmap(patches));
    EXPECT_EQ(f.links.take(), (lines_t{patched, "reconnect", patched}))
        << "the patch is delivered, then the mesh section itself ends its wait";
    EXPECT_EQ(short_text(f.links.held.overlay_state().qeagent_config_patches()),
              short_text(*mesh_config_patch(true, "tcp://10.0.0.1:2193")))
        << "the patch layer keeps the options without data, which clear settings on leaving";
    EXPECT_EQ(f.mesh.get_mode(), MESH_SLAVE);
}

TEST(ConfigurationManager, LogInAndLocalChanges)
{
    manager_fixture_t f;
    f.managed({"Korvel"});
    f.links.put_qe_config(lexmap("option { key: 'Korvel' map { option { key: 'Log' value { item: 'l' } } } }"));
    EXPECT_EQ(f.links.take(), lines_t{"deliver "}) << "before the first log-in nothing is requested";

    f.links.connected();
    EXPECT_EQ(f.links.take(), (lines_t{"get 145", "get 30", "get 39", "rights", "schedule", "get 145", "get 30",
                                       "get 39", "get 11"}))
        << "the managed sections are requested once more, and nothing else twice";
    f.links.connected();
    EXPECT_EQ(f.links.take(), lines_t{}) << "already online";

    f.managed({"Korvel", "Kestrin"});
    f.links.put_qe_config(lexmap("option { key: 'Talvid' map { option { key: 'Mode' value { item: 'l' } } } }"));
    EXPECT_EQ(f.links.take(), (lines_t{"get 145", "get 30", "get 39", "get 11", "get 40"}))
        << "managed sections first; a REGULAR station's change goes nowhere";

    f.links.refresh();
    EXPECT_EQ(f.links.take(), (lines_t{"get 145", "get 30", "get 39", "get 11", "get 40", "rights", "schedule"}));
}

TEST(ConfigurationManager, LocalChangesOnTheMasterFollowThePersistedRights)
{
    const struct {
        const char* name;
        std::optional<bool> setup_talvid;  // none: no rights persisted
        bool uploaded;
    } cases[] = {
        {"no rights persisted: default rights refuse", std::nullopt, false},
        {"setup_talvid granted", true, true},
        {"setup_talvid refused", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager_fixture_t f;
        f.mode_links.config.set_mesh_server(true);
        fake_conf_owner_t master_links = mesh_root(f.mode_links);
        qe_mesh_manager_t master(master_links);
        master.configure(true);
        mesh_of_t master_link(master);
        fake_conf_owner_t root = f.manager_root(master_link);
        manager_t manager(root, f.io.get_executor(), overlay_store);
        f.links.manager = &manager;
        f.links.held.mutable_overlay_state()->set_server("srv");
        if (c.setup_talvid) {
            auto& rights = *f.links.held.mutable_rights();
            rights.set_version(1);
            rights.mutable_rights()->set_setup_talvid(*c.setup_talvid);
        }
        manager.on_local_config(lexmap("option { key: 'Talvid' map { option { key: 'Mode' value { item: 'l' } } } }"));
        manager.overlay().on_connected("srv");
        const auto events = f.links.take();
        EXPECT_EQ(std::count(events.begin(), events.end(), "upload 155"), c.uploaded ? 1 : 0);
    }
}

TEST(ConfigurationManager, RightsAreSentEveryTimeAndWrittenOnChange)
{
    manager_fixture_t f;
    zv::Rights rights;
    rights.set_use_mobile_mode(true);
    f.manager.on_rights(rights);
    f.manager.on_rights(rights);
    EXPECT_EQ(f.links.take(), lines_t(2, "rights notification use_mobile_mode: true"));
    EXPECT_EQ(f.links.writes, 1);
    EXPECT_EQ(short_text(f.links.held.rights()), "version: 1 mobile_mode: true rights { use_mobile_mode: true }");
    rights.set_setup_talvid(false);
    f.manager.on_rights(rights);
    EXPECT_EQ(f.links.writes, 2);

    f.manager.unlink_deprecated_data_bank();
    EXPECT_EQ(f.links.take(), (lines_t{"rights notification use_mobile_mode: true setup_talvid: false",
                                       "remove data-bank"}));
}

TEST(ConfigurationManager, DaemonMessagesNeverThrow)
{
    agent_log_capture log;
    manager_fixture_t f;
    f.send(39, {{"zarvo.ini", {"[Korvel]\nLog=i"}}});
    ASSERT_EQ(f.links.parses.size(), 1u);
    const auto before = short_text(f.links.held.overlay_state());
    f.links.broken_cache = true;
    log.take();
    EXPECT_NO_THROW(f.links.parses[0](zv::Error(), lexmap("option { key: 'Korvel' }")));
    EXPECT_NO_THROW(f.links.put_qe_config(lexmap("option { key: 'Korvel' map { option { key: 'Log' } } }")));
    EXPECT_EQ(starting_with(log.lines(), "Error"),
              (lines_t{"Error: Cannot apply zarvo.ini: no space left",
                       "Error: Cannot apply local configuration: no space left"}));
    EXPECT_EQ(short_text(f.links.held.overlay_state()), before) << "the layers stay as they were";
}

// A section the cache cannot keep is a local fault: logged, the layers as
// before, nothing thrown towards the server's session; once the cache works
// again the same section is taken.
TEST(ConfigurationManager, ALocalCacheFailureIsNoFaultOfTheSession)
{
    agent_log_capture log;
    manager_fixture_t f;
    const auto before = short_text(f.links.held.overlay_state());
    f.links.broken_cache = true;
    log.take();
    EXPECT_NO_THROW(f.send(11, {{"Log", {"x"}}}));
    EXPECT_EQ(starting_with(log.lines(), "Error"),
              (lines_t{"Error: Cannot store the server's configuration: no space left"}));
    EXPECT_EQ(short_text(f.links.held.overlay_state()), before) << "the layers stay as they were";
    EXPECT_TRUE(f.links.take().empty());

    f.links.broken_cache = false;
    f.send(11, {{"Log", {"x"}}});
    EXPECT_EQ(f.links.take(),
              (lines_t{"deliver option { key: \"Korvel\" map { option { key: \"Log\" value { item: \"x\" } } } }"}));
}

// What the cache could not keep is taken again at the next configuration
// pass, once; a section the server sends again first replaces it; a parse of
// zarvo.ini the cache could not keep is asked again.
TEST(ConfigurationManager, WhatTheCacheCouldNotKeepIsTakenAgainAtTheNextPass)
{
    agent_log_capture log;
    manager_fixture_t f;
    f.links.broken_cache = true;
    f.send(145, {{"Server", {"a"}}});
    f.send(30, {{"Server", {"a"}}});
    f.send(11, {{"Log", {"x"}}});
    f.send(39, {{"zarvo.ini", {"[Korvel]\nLog=i"}}});
    f.send(40, {{"Log", {"old"}}});
    EXPECT_EQ(f.links.take(), (lines_t{"network", "agent", "unix agent"}));
    f.links.broken_cache = false;
    f.send(40, {{"Log", {"new"}}});
    const std::string kestrin = "deliver option { key: \"Kestrin\" map { option { key: \"Log\" value { item: \"new\" } } } }";
    ASSERT_EQ(f.links.take(), (lines_t{kestrin}));

    f.manager.on_configuration_pass();
    EXPECT_EQ(f.links.take(),
              (lines_t{kestrin + " option { key: \"Korvel\" map { option { key: \"Log\" value { item: \"x\" } } } }",
                       "agent", "unix agent", "parse [Korvel]\nLog=i", "network"}));
    f.manager.on_configuration_pass();
    EXPECT_TRUE(f.links.take().empty()) << "taken once";

    ASSERT_EQ(f.links.parses.size(), 1u);
    f.links.broken_cache = true;
    f.links.parses[0](zv::Error(), lexmap("option { key: 'Korvel' map { option { key: 'Log' } } }"));
    f.links.broken_cache = false;
    f.manager.on_configuration_pass();
    EXPECT_EQ(f.links.take(), (lines_t{"parse [Korvel]\nLog=i"}));
    ASSERT_EQ(f.links.parses.size(), 2u);
    f.links.parses[1](zv::Error(), lexmap("option { key: 'Korvel' map { option { key: 'Log' } } }"));
    const auto delivered = f.links.take();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].rfind("deliver ", 0), 0u) << delivered[0];
    f.manager.on_configuration_pass();
    EXPECT_TRUE(f.links.take().empty());
}

}  // namespace
