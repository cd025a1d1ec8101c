// The updater's links reach the service owner's members: the settings and
// cache in force, the connector's commands and connected signal, the daemon
// link's request and update permission, the mesh manager's notice.

#include "agent/cache/manager.hpp"
#include "agent/conf/effective_settings.hpp"
#include "agent/conf/mesh_mode.hpp"
#include "agent/core/owner_update.hpp"
#include "agent/core/server_connection.hpp"
#include "frame/app/error_category.hpp"
#include "owner_fixture.hpp"

namespace {

TEST(owner_update, every_call_reaches_its_member)
{
    zv::QEAgentConfig config = test_config();
    config.set_update_platform("x86_64-linux");
    configured_t h(config);
    auto& owner = *h.owner;
    owner_update_t adapter(owner);
    qe::update::owner_link_t& link = adapter;

    EXPECT_EQ(&link.get_io_context(), &owner.get_io_context());
    EXPECT_EQ(&link.get_config(), &owner.get_config().settings());
    EXPECT_EQ(&link.get_cache_manager(), &owner.get_cache_manager());

    auto& connector = owner.get_server_connection();
    bool connected = false;
    link.get_server_connection().connect_connected([&] { connected = true; });
    connector.signal_connected();
    EXPECT_TRUE(connected);
    {
        sent_commands_t sent(connector);
        link.get_server_connection().send_update_download("10-zrvbases", 5, 2, {'1', '0'}, nullptr, [](bool) {});
        link.get_server_connection().send_product_state({}, true);
        EXPECT_EQ(sent.keywords(), (std::vector<std::string>{"ARQ_UPDATE", "ANF_STATE"}));
        ASSERT_EQ(sent.texts.size(), 2u);
        EXPECT_NE(sent.texts[0].find("10-zrvbases"), std::string::npos) << sent.texts[0];
        EXPECT_NE(sent.texts[1].find("x86_64-linux"), std::string::npos) << sent.texts[1];
    }

    bool allowed = false;
    link.get_configd_tie().connect_update_permission(
        [&](const zv::UpdateInfo& info) { allowed = !info.use_global_system(); });
    zv::UpdateInfo info;
    info.set_use_global_system(false);
    owner.get_configd_tie().signal_update_permission(info);
    EXPECT_TRUE(allowed);
    std::optional<boost::system::error_code> answer;
    link.get_configd_tie().send_install_updates_request(zv::InstallRequest(),
                                                        [&](const boost::system::error_code& ec) { answer = ec; });
    ASSERT_TRUE(h.run_until([&] { return !h.received_with(out_t::INSTALL_UPDATES_REQUEST).empty(); }));
    auto refused = tagged(in_t::INSTALL_UPDATES_RESPONSE);
    refused.mutable_error()->set_code(zv::EC_NO_SUCH_ENTRY);
    h.send(refused);
    ASSERT_TRUE(h.run_until([&] { return answer.has_value(); }));
    EXPECT_EQ(answer->value(), zv::EC_NO_SUCH_ENTRY);

    // The mesh manager ends its wait for a forced update.
    auto& mesh = owner.get_mesh_manager();
    mesh.change_mode(qe::conf::MESH_SLAVE, "10.0.0.1");
    mesh.change_mode(qe::conf::REGULAR, "");
    ASSERT_TRUE(mesh.waiting_for_update_install());
    link.get_mesh_manager().on_updates_received();
    EXPECT_FALSE(mesh.waiting_for_update_install());
}

}  // namespace
