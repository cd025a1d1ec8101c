#include "agent/core/owner_stat.hpp"

#include "agent/conf/enterprise_config.hpp"
#include "agent/conf/mesh_mode.hpp"
#include "agent/core/configd_tie.hpp"
#include "agent/core/discovery.hpp"
#include "agent/core/msg_queue.hpp"
#include "agent/core/qe_inventory.hpp"
#include "agent/core/server_connection.hpp"
#include "agent/scan/stat_manager.hpp"

void owner_stat_t::connect_signals()
{
    auto& manager = owner_.get_stat_manager();
    auto& server = owner_.get_server_connection();
    server.signal_connected.connect([&manager] { manager.on_connected(); });
    server.signal_disconnected.connect([&manager] { manager.on_disconnected(); });
    auto& tie = owner_.get_configd_tie();
    tie.signal_appinfo.connect([&manager](const auto& infos) { manager.on_app_infos(infos); });
    tie.signal_appstat.connect([&manager](const auto& stats) { manager.on_app_stats(stats); });
    tie.signal_incidents.connect([&manager](const auto& incidents) { manager.on_incidents(incidents); });
    tie.signal_threat.connect([&manager](const qe_threat_t& threat) { manager.on_threat(threat); });
}

void owner_stat_t::connect_lumbra_threats(boost::signals2::signal<void(const qe_threat_t&)>& signal)
{
    signal.connect([&manager = owner_.get_stat_manager()](const qe_threat_t& threat) { manager.on_threat(threat); });
}

void owner_stat_t::connect_lumbra_scan_info(boost::signals2::signal<void(const lm::ScanInfo&)>& signal)
{
    signal.connect([&manager = owner_.get_stat_manager()](const lm::ScanInfo& info) { manager.on_scan_info(info); });
}

void owner_stat_t::connect_use_mesh(boost::signals2::signal<void(bool)>& signal)
{
    signal.connect([&manager = owner_.get_stat_manager()](bool mesh_slave) { manager.on_use_mesh(mesh_slave); });
}

boost::asio::io_context& owner_stat_t::get_io_context() { return owner_.get_io_context(); }

bool owner_stat_t::base_code(zv::Application app, unsigned& code)
{
    return owner_.get_server_connection().get_server_traits().base_code(app, code);
}

void owner_stat_t::set_installed(const std::vector<uint8_t>& codes)
{
    owner_.get_discovery().set_installed(std::vector<char>(codes.begin(), codes.end()));
}

std::string owner_stat_t::get_stat_interval() { return owner_.get_enterprise_config().get_stat_interval(); }

bool owner_stat_t::is_mesh_slave() { return owner_.get_mesh_manager().is_mesh_slave(); }

void owner_stat_t::server_t::send_installed(const std::string& text)
{
    owner_.get_server_connection().send_installed(text);
}

void owner_stat_t::server_t::send_modules(const std::string& text)
{
    owner_.get_server_connection().send_modules(text);
}

void owner_stat_t::server_t::send_virus_bases(const std::string& text)
{
    owner_.get_server_connection().send_virus_bases(text);
}

void owner_stat_t::server_t::send_base_status(const std::string& text)
{
    owner_.get_server_connection().send_base_status(text);
}

void owner_stat_t::server_t::send_agent_status(const std::string& text)
{
    owner_.get_server_connection().send_agent_status(text);
}

void owner_stat_t::server_t::send_c_start(uint32_t pid, zv::Application app, const std::string& user,
                                          const std::string& extra)
{
    owner_.get_server_connection().send_c_start(pid, app, user, extra);
}

void owner_stat_t::server_t::send_c_end(uint64_t pid) { owner_.get_server_connection().send_c_end(pid); }

void owner_stat_t::queue_t::add_begin_cmd(const begin_report_t& report)
{
    owner_.get_msg_queue().add_begin_cmd(report);
}

void owner_stat_t::queue_t::add_end_cmd(const end_report_t& report) { owner_.get_msg_queue().add_end_cmd(report); }

void owner_stat_t::queue_t::add_statistics_cmd(const statistics_report_t& report)
{
    owner_.get_msg_queue().add_statistics_cmd(report);
}

void owner_stat_t::queue_t::add_virus_cmd(const virus_report_t& report)
{
    owner_.get_msg_queue().add_virus_cmd(report);
}

bool owner_stat_t::codes_t::get_component_code(zv::Application app, unsigned& code) const
{
    return owner_.get_server_connection().get_server_traits().current_code(app, code);
}
