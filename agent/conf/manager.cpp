#include "agent/conf/manager.hpp"

#include <exception>
#include <utility>

#include "agent/conf/config_reader.hpp"
#include "agent/conf/mesh_mode.hpp"
#include "agent/conf/mesh_uplink.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/app/proto_utils.hpp"
#include "frame/log/agent_log.hpp"

namespace qe::conf {

namespace {

// A daemon's message must never end the agent through its link.
void guarded(const char* what, const std::function<void()>& act)
{
    try {
        act();
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, [&] { return std::string(what) + current_exception_text(e); });
    }
}

// What the server sends is kept in the local cache; a failure to write it is
// the station's own and is no fault of the session: logged, the layers as
// before, the session goes on. False after such a failure.
bool stored_locally(const std::function<void()>& act)
{
    try {
        act();
        return true;
    } catch (const state_write_error_t& e) {
        cf_log(cf_log_t::Error, [&] { return std::string("Cannot store the server's configuration: ") + e.what(); });
        return false;
    }
}

// The same graph in a config of its own.
network::proto::cfg::config_t copy_of(const network::proto::cfg::config_t& from)
{
    network::proto::cfg::config_t to;
    for (const auto& [id, node] : from.nodes())
        to.node(id).attributes() = node.attributes();
    for (const auto& [id, node] : from.nodes())
        for (const auto* child : node.children())
            to.node(id).children().push_back(&to.node(child->id()));
    for (const auto* root : from.roots())
        to.add_root(to.node(root->id()));
    return to;
}

}  // namespace

manager_t::manager_t(owner_link_t& owner, const boost::asio::executor& executor, converter_t::store_factory_t factory)
    : inventory(owner.get_manager_owner()),
      rights_holder(rights_events),
      overlay_(std::make_unique<overlay_t>(overlay_events, inventory, owner.get_server_traits(),
                                           owner.get_mesh_manager(), executor, std::move(factory))),
      mesh(owner.get_mesh_manager())
{
}

void manager_t::connect_signals()
{
    connections.emplace_back(inventory.connect_connected([this] { on_server_connected(); }));
    connections.emplace_back(inventory.connect_disconnected([this] { overlay_->on_disconnected(); }));
    connections.emplace_back(inventory.connect_traits_changed([this] { overlay_->reset_options_store(); }));
    connections.emplace_back(
        inventory.connect_station_id([this](const std::string& id) { overlay_->set_station_id(id); }));
    connections.emplace_back(inventory.connect_put_qe_config([this](const zv::LexMap& map) { on_local_config(map); }));
    connections.emplace_back(inventory.connect_component_config(
        [this](unsigned component, const network::proto::cfg::config_t& section) {
            on_enterprise_config(component, section);
        }));
    connections.emplace_back(
        inventory.connect_rights([this](const rights::rights_t& table) { rights_holder.set_rights(table); }));
    connections.emplace_back(inventory.connect_refresh([this] { overlay_->request_all(); }));
}

void manager_t::on_enterprise_config(unsigned component, const network::proto::cfg::config_t& section)
{
    if (take_section(component, section))
        unstored.insert_or_assign(component, copy_of(section));
    else
        unstored.erase(component);
}

void manager_t::on_configuration_pass()
{
    for (const auto& [component, section] : std::exchange(unstored, {}))
        on_enterprise_config(component, section);
    if (std::exchange(unstored_ini_parse, false))
        overlay_->resume_ini_parse();
}

bool manager_t::take_section(unsigned component, const network::proto::cfg::config_t& section)
{
    bool unstored_here = false;
    switch (component) {
    case 145:
        if (config_reader_t(section).empty()) {
            cf_log(cf_log_t::Debug, "Ignore empty configuration for enterprise network");
            return false;
        }
        return inventory.reconfigure_network(section);
    case 30:
        return inventory.reconfigure_agent(section);
    case 39:
        unstored_here = inventory.reconfigure_unix_agent(section);
        break;
    case 156: {
        const config_reader_t reader(section);
        bool enabled = false;
        if (!reader.get("MeshEnabled", enabled)) {
            cf_log(cf_log_t::Error, "Unable to parse MeshEnabled");
            enabled = false;
        }
        std::list<std::string> uplinks;
        std::string uplink;
        if (reader.get("MeshUplinkAddress", uplinks) && !uplinks.empty())
            uplink = uplinks.front();
        else
            cf_log(cf_log_t::Error, "Unable to parse MeshUplinkAddress");
        mesh.change_mode(enabled ? MESH_SLAVE : REGULAR, std::move(uplink));
        break;
    }
    default:
        break;
    }
    return !stored_locally([&] { overlay_->on_enterprise_config(component, section); }) || unstored_here;
}

void manager_t::on_server_connected()
{
    connected = true;
    stored_locally([&] {
        overlay_->on_connected(inventory.get_server());
        overlay_managed_sections();
    });
}

void manager_t::on_local_config(const zv::LexMap& map)
{
    guarded("Cannot apply local configuration: ", [&] {
        overlay_managed_sections();
        const auto& state = inventory.state();
        const zv::Rights rights = state.has_rights() ? state.rights().rights() : zv::Rights();
        overlay_->on_local_config(map, rights);
    });
}

void manager_t::on_parse_ini_response(const zv::Error& error, const zv::LexMap& map)
{
    guarded("Cannot apply zarvo.ini: ", [&] {
        try {
            overlay_->on_parse_ini_response(error, map);
            unstored_ini_parse = false;
        } catch (const state_write_error_t&) {
            unstored_ini_parse = true;
            throw;
        }
    });
}

void manager_t::overlay_managed_sections()
{
    if (!connected)
        return;
    const auto& settings = inventory.settings();
    overlay_->overlay_managed_sections(settings.has_managed_sections() ? settings.managed_sections()
                                                                        : zv::StringList());
}

void manager_t::on_rights(const zv::Rights& rights)
{
    inventory.send_qe_rights_notification(rights);
    qe::cache::QERights record;
    record.set_version(1);
    record.set_mobile_mode(rights.use_mobile_mode());
    *record.mutable_rights() = rights;
    auto& state = inventory.state();
    if (state.has_rights() && cf_proto_equal(state.rights(), record))
        return;
    *state.mutable_rights() = record;
    inventory.write_state();
}

void manager_t::unlink_deprecated_data_bank() { inventory.remove_deprecated("data-bank"); }

void manager_t::set_mesh_config(bool use_mesh, std::string uplink)
{
    if (auto patch = mesh_config_patch(use_mesh, uplink))
        overlay_->patch_config(*patch);
}

void manager_t::overlay_events_t::overlay_set_enterprise_config(unsigned component,
                                                                network::proto::cfg::config_t&& config)
{
    manager.inventory.send_save_configdiff(component, std::move(config), [](bool) {});
}

void manager_t::overlay_events_t::overlay_parse_ini(const std::string& ini_text)
{
    manager.inventory.send_parse_ini_request(
        ini_text, [&manager = manager, alive = manager.alive](const zv::Error& error, const zv::LexMap& map) {
            if (*alive)
                manager.on_parse_ini_response(error, map);
        });
}

}  // namespace qe::conf
