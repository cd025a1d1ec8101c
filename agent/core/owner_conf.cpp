#include "agent/core/owner_conf.hpp"

#include "agent/cache/cert_manager.hpp"
#include "agent/cache/manager.hpp"
#include "agent/conf/manager.hpp"
#include "agent/conf/mesh_mode.hpp"
#include "agent/conf/effective_settings.hpp"
#include "agent/core/configd_tie.hpp"
#include "agent/core/qe_inventory.hpp"
#include "agent/core/server_connection.hpp"
#include "agent/update/updater.hpp"
#include "qe/proto/cache.pb.h"

namespace {

qe::cache::store_t& store_of(qe_inventory_t& owner) { return owner.get_cache_manager().store(); }

}  // namespace

bool owner_conf_t::traits_t::current_application(unsigned code, zv::Application& out) const
{
    return owner_.get_server_connection().get_server_traits().current_application(code, out);
}

bool owner_conf_t::traits_t::current_code(zv::Application app, unsigned& out) const
{
    return owner_.get_server_connection().get_server_traits().current_code(app, out);
}

const zv::QEAgentConfig& owner_conf_t::mesh_owner_t::settings() const { return owner_.get_config().settings(); }

std::optional<int> owner_conf_t::mesh_owner_t::stored_mesh_mode()
{
    return owner_.get_cache_manager().stored_mesh_mode();
}

void owner_conf_t::mesh_owner_t::store_mesh_mode(int mode) { owner_.get_cache_manager().store_mesh_mode(mode); }

bool owner_conf_t::mesh_owner_t::protocol_at_least(unsigned major, unsigned minor) const
{
    return owner_.get_server_connection().get_a2s_client()->server_version_at_least(major, minor);
}

int owner_conf_t::mesh_t::get_mode() const { return owner_.get_mesh_manager().get_mode(); }

void owner_conf_t::mesh_t::change_mode(int requested, std::string uplink)
{
    owner_.get_mesh_manager().change_mode(requested, std::move(uplink));
}

bool owner_conf_t::peers_t::is_connected() const { return owner_.get_server_connection().is_connected(); }

void owner_conf_t::peers_t::reconnect() { owner_.get_server_connection().reconnect(); }

void owner_conf_t::peers_t::send_c_start(std::int32_t pid, zv::Application app, unsigned component,
                                         const std::string& user, const std::string& extra)
{
    owner_.get_server_connection().send_c_start(static_cast<std::uint32_t>(pid), app, component, user, extra);
}

void owner_conf_t::peers_t::send_c_end(std::int32_t pid)
{
    owner_.get_server_connection().send_c_end(static_cast<std::uint64_t>(static_cast<std::uint32_t>(pid)));
}

void owner_conf_t::peers_t::send_station_link(const std::string& engine_id, bool has_engine)
{
    owner_.get_server_connection().send_station_link(engine_id, has_engine);
}

boost::signals2::connection owner_conf_t::peers_t::connect_connected(std::function<void()> slot)
{
    return owner_.get_server_connection().signal_connected.connect(std::move(slot));
}

boost::signals2::connection owner_conf_t::peers_t::connect_app_infos(std::function<void(const app_infos_t&)> slot)
{
    return owner_.get_configd_tie().signal_appinfo.connect(std::move(slot));
}

bool owner_conf_t::peers_t::force_update(int update_mode)
{
    return owner_.get_updater().force_update(static_cast<network::proto::a2s::update_mode_t>(update_mode));
}

boost::signals2::connection owner_conf_t::peers_t::connect_update_permission(std::function<void()> slot)
{
    return owner_.get_updater().signal_updates_allowed.connect(std::move(slot));
}

void owner_conf_t::peers_t::set_mesh_config(bool use_mesh, std::string uplink)
{
    owner_.get_conf_manager().set_mesh_config(use_mesh, std::move(uplink));
}

google::protobuf::Message& owner_conf_t::enterprise_t::state() { return *store_of(owner_).state(); }

void owner_conf_t::enterprise_t::write_state() { store_of(owner_).write(); }

bool owner_conf_t::enterprise_t::deprecated_exists(const std::string& name)
{
    return owner_.get_cache_manager().deprecated().exists(name);
}

void owner_conf_t::enterprise_t::read_deprecated(const std::string& name,
                                                 const std::function<void(const void*, size_t)>& take)
{
    owner_.get_cache_manager().deprecated().read(name, [&take](const void* data, unsigned size) { take(data, size); });
}

void owner_conf_t::enterprise_t::remove_deprecated(const std::string& name)
{
    owner_.get_cache_manager().deprecated().remove(name);
}

void owner_conf_t::enterprise_t::reconnect() { owner_.get_server_connection().reconnect(); }

bool owner_conf_t::enterprise_t::session_authenticated() const
{
    return owner_.get_server_connection().session_authenticated();
}

boost::signals2::signal<void()>& owner_conf_t::enterprise_t::sig_connected()
{
    return owner_.get_server_connection().signal_connected;
}

void owner_conf_t::enterprise_t::update_ca_file(const std::string& content)
{
    owner_.get_cert_manager().update_ca_file(content);
}

void owner_conf_t::enterprise_t::create_key(bool force) { owner_.get_cert_manager().create_key(force); }

qe::cache::State& owner_conf_t::conf_manager_t::state() { return *store_of(owner_).state(); }

void owner_conf_t::conf_manager_t::write_state() { store_of(owner_).write(); }

bool owner_conf_t::conf_manager_t::reconfigure_network(const network::proto::cfg::config_t& section)
{
    return owner_.reconfigure_network(section);
}

bool owner_conf_t::conf_manager_t::reconfigure_agent(const network::proto::cfg::config_t& section)
{
    return owner_.reconfigure_agent(section);
}

bool owner_conf_t::conf_manager_t::reconfigure_unix_agent(const network::proto::cfg::config_t& section)
{
    return owner_.reconfigure_unix_agent(section);
}

const zv::QEAgentConfig& owner_conf_t::conf_manager_t::settings() const { return owner_.get_config().settings(); }

void owner_conf_t::conf_manager_t::remove_deprecated(const std::string& name)
{
    owner_.get_cache_manager().deprecated().remove(name);
}

std::string owner_conf_t::conf_manager_t::get_server() { return owner_.get_server_connection().get_server(); }

void owner_conf_t::conf_manager_t::send_get_config(unsigned component)
{
    owner_.get_server_connection().send_get_config(component);
}

void owner_conf_t::conf_manager_t::send_get_rights() { owner_.get_server_connection().send_get_rights(); }

void owner_conf_t::conf_manager_t::send_get_schedule() { owner_.get_server_connection().send_get_schedule(); }

void owner_conf_t::conf_manager_t::send_save_configdiff(unsigned component, network::proto::cfg::config_t&& config,
                                                        std::function<void(bool)> done)
{
    owner_.get_server_connection().send_save_configdiff(component, std::move(config), std::move(done));
}

owner_conf_t::conf_manager_t::connection_t owner_conf_t::conf_manager_t::connect_connected(slot_t slot)
{
    return owner_.get_server_connection().signal_connected.connect(std::move(slot));
}

owner_conf_t::conf_manager_t::connection_t owner_conf_t::conf_manager_t::connect_disconnected(slot_t slot)
{
    return owner_.get_server_connection().signal_disconnected.connect(std::move(slot));
}

owner_conf_t::conf_manager_t::connection_t owner_conf_t::conf_manager_t::connect_traits_changed(slot_t slot)
{
    return owner_.get_server_connection().signal_traits_changed.connect(std::move(slot));
}

owner_conf_t::conf_manager_t::connection_t
owner_conf_t::conf_manager_t::connect_station_id(std::function<void(const std::string&)> slot)
{
    return owner_.get_server_connection().signal_station_id.connect(std::move(slot));
}

owner_conf_t::conf_manager_t::connection_t owner_conf_t::conf_manager_t::connect_component_config(
    std::function<void(unsigned, const network::proto::cfg::config_t&)> slot)
{
    return owner_.get_server_connection().signal_component_config.connect(std::move(slot));
}

owner_conf_t::conf_manager_t::connection_t
owner_conf_t::conf_manager_t::connect_rights(std::function<void(const rights::rights_t&)> slot)
{
    return owner_.get_server_connection().signal_rights.connect(std::move(slot));
}

owner_conf_t::conf_manager_t::connection_t owner_conf_t::conf_manager_t::connect_refresh(slot_t slot)
{
    return owner_.get_server_connection().signal_group_changed.connect(std::move(slot));
}

owner_conf_t::conf_manager_t::connection_t
owner_conf_t::conf_manager_t::connect_put_qe_config(std::function<void(const zv::LexMap&)> slot)
{
    return owner_.get_configd_tie().signal_component_config.connect(std::move(slot));
}

void owner_conf_t::conf_manager_t::send_qe_config_notification(const zv::LexMap& map)
{
    owner_.get_configd_tie().send_qe_config_notification(map);
}

void owner_conf_t::conf_manager_t::send_qe_rights_notification(const zv::Rights& rights)
{
    owner_.get_configd_tie().send_qe_rights_notification(rights);
}

void owner_conf_t::conf_manager_t::send_parse_ini_request(const std::string& ini, ini_callback_t callback)
{
    owner_.get_configd_tie().send_parse_ini_request(ini, std::move(callback));
}
