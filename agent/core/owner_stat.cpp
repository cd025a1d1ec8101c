#include "agent/core/owner_stat.hpp"

#include "agent/core/configd_tie.hpp"
#include "agent/core/msg_queue.hpp"
#include "agent/core/qe_inventory.hpp"
#include "agent/core/server_connection.hpp"
#include "agent/conf/effective_settings.hpp"
#include "agent/conf/enterprise_config.hpp"
#include "agent/conf/mesh_mode.hpp"
#include "agent/core/discovery.hpp"
#include "agent/scan/stat_manager.hpp"
#include "agent/scan/sysinfo_collector.hpp"

#include <cstdlib>

std::string sysinfo_script_path()
{
    const char* path = std::getenv("ZRVCSD_SUPPORT_REPORT_SCRIPT");
    return path ? path : qe::scan::sysinfo::default_script_path;
}

void qe_stat_links_t::connect_signals()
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

void qe_stat_links_t::connect_lumbra_threats(boost::signals2::signal<void(const qe_threat_t&)>& signal)
{
    signal.connect([&manager = owner_.get_stat_manager()](const qe_threat_t& threat) { manager.on_threat(threat); });
}

void qe_stat_links_t::connect_lumbra_scan_info(boost::signals2::signal<void(const lm::ScanInfo&)>& signal)
{
    signal.connect([&manager = owner_.get_stat_manager()](const lm::ScanInfo& info) { manager.on_scan_info(info); });
}

void qe_stat_links_t::connect_use_mesh(boost::signals2::signal<void(bool)>& signal)
{
    signal.connect([&manager = owner_.get_stat_manager()](bool mesh_slave) { manager.on_use_mesh(mesh_slave); });
}

boost::asio::io_context& qe_stat_links_t::get_io_context() { return owner_.get_io_context(); }

bool qe_stat_links_t::base_code(zv::Application app, unsigned& code)
{
    return owner_.get_server_connection().get_server_traits().base_code(app, code);
}

bool qe_stat_links_t::get_component_code(zv::Application app, unsigned& code) const
{
    return owner_.get_server_connection().get_server_traits().current_code(app, code);
}

void qe_stat_links_t::set_installed(const std::vector<uint8_t>& codes)
{
    owner_.get_discovery().set_installed(std::vector<char>(codes.begin(), codes.end()));
}

std::string qe_stat_links_t::get_stat_interval() { return owner_.get_enterprise_config().get_stat_interval(); }

bool qe_stat_links_t::is_mesh_slave() { return static_cast<int>(owner_.get_mesh_manager().get_mode()) == 2; }

void qe_stat_links_t::send_installed(const std::string& text) { owner_.get_server_connection().send_installed(text); }
void qe_stat_links_t::send_modules(const std::string& text) { owner_.get_server_connection().send_modules(text); }

void qe_stat_links_t::send_virus_bases(const std::string& text)
{
    owner_.get_server_connection().send_virus_bases(text);
}

void qe_stat_links_t::send_base_status(const std::string& text)
{
    owner_.get_server_connection().send_base_status(text);
}

void qe_stat_links_t::send_agent_status(const std::string& text)
{
    owner_.get_server_connection().send_agent_status(text);
}

void qe_stat_links_t::send_c_start(uint32_t pid, zv::Application app, const std::string& user,
                                   const std::string& extra)
{
    owner_.get_server_connection().send_c_start(pid, app, user, extra);
}

void qe_stat_links_t::send_c_end(uint64_t pid) { owner_.get_server_connection().send_c_end(pid); }

void qe_stat_links_t::add_begin_cmd(const begin_report_t& report) { owner_.get_msg_queue().add_begin_cmd(report); }

void qe_stat_links_t::add_end_cmd(const end_report_t& report) { owner_.get_msg_queue().add_end_cmd(report); }

void qe_stat_links_t::add_statistics_cmd(const statistics_report_t& report)
{
    owner_.get_msg_queue().add_statistics_cmd(report);
}

void qe_stat_links_t::add_virus_cmd(const virus_report_t& report) { owner_.get_msg_queue().add_virus_cmd(report); }

boost::asio::io_context& qe_sysinfo_links_t::get_io_context() { return owner_.get_io_context(); }

std::string qe_sysinfo_links_t::cache_dir() { return owner_.get_config().settings().cache_dir(); }

void qe_sysinfo_links_t::send_sysinfo_start(const std::string& name)
{
    owner_.get_server_connection().send_sysinfo_start(name);
}

void qe_sysinfo_links_t::send_sysinfo_stop(const std::string& name)
{
    owner_.get_server_connection().send_sysinfo_stop(name);
}

void qe_sysinfo_links_t::send_sysinfo_ok(const std::string& name, const std::string& sha256)
{
    owner_.get_server_connection().send_sysinfo_ok(name, sha256);
}

void qe_sysinfo_links_t::send_sysinfo_fail(const std::string& name, const std::string& text)
{
    owner_.get_server_connection().send_sysinfo_fail(name, text);
}

void qe_sysinfo_links_t::send_sysinfo_progress(const std::string& name, int percent)
{
    owner_.get_server_connection().send_sysinfo_progress(name, percent);
}

void qe_sysinfo_links_t::connect_sysinfo_start_requested(std::function<void()> handler)
{
    owner_.get_server_connection().signal_sysinfo_start.connect(std::move(handler));
}

void qe_sysinfo_links_t::connect_sysinfo_stop_requested(std::function<void()> handler)
{
    owner_.get_server_connection().signal_sysinfo_stop.connect(std::move(handler));
}
