#pragma once
// The statistics manager's and the system-report collector's links over the
// service owner, and the manager's subscriptions. Each adapter holds only a
// reference to the owner and asks it for the service at every call.
//
// io thread only.

#include "agent/scan/stat_links.hpp"
#include "agent/scan/sysinfo_links.hpp"
#include "schemas/lumbra_client_ipc.pb.h"
#include "schemas/support/threat_record.hpp"

#include <boost/signals2/signal.hpp>

#include <string>

class qe_inventory_t;

// The support-report script: ZRVCSD_SUPPORT_REPORT_SCRIPT, else the product's.
std::string sysinfo_script_path();

class qe_stat_links_t final : public qe::stat::owner_t,
                              qe::stat::server_link_t,
                              qe::stat::queue_link_t,
                              qe::stat::component_codes_iface_t {
public:
    explicit qe_stat_links_t(qe_inventory_t& owner) : owner_(owner) {}

    // The connector's connected and connection-lost signals and the
    // configuration daemon's application information, statistics, incidents
    // and threats, in this order.
    void connect_signals();
    // The scanning-service client's threats and scan information, and the
    // mesh manager's mesh signal.
    void connect_lumbra_threats(boost::signals2::signal<void(const qe_threat_t&)>& signal);
    void connect_lumbra_scan_info(boost::signals2::signal<void(const lm::ScanInfo&)>& signal);
    void connect_use_mesh(boost::signals2::signal<void(bool)>& signal);

    boost::asio::io_context& get_io_context() override;
    qe::stat::server_link_t& get_server_connection() override { return *this; }
    qe::stat::queue_link_t& get_msg_queue() override { return *this; }
    bool base_code(zv::Application app, unsigned& code) override;
    const qe::stat::component_codes_iface_t& installed_codes() override { return *this; }
    void set_installed(const std::vector<uint8_t>& codes) override;
    std::string get_stat_interval() override;
    bool is_mesh_slave() override;

private:
    bool get_component_code(zv::Application app, unsigned& code) const override;

    void send_installed(const std::string& text) override;
    void send_modules(const std::string& text) override;
    void send_virus_bases(const std::string& text) override;
    void send_base_status(const std::string& text) override;
    void send_agent_status(const std::string& text) override;
    void send_c_start(uint32_t pid, zv::Application app, const std::string& user, const std::string& extra) override;
    void send_c_end(uint64_t pid) override;

    void add_begin_cmd(const begin_report_t& report) override;
    void add_end_cmd(const end_report_t& report) override;
    void add_statistics_cmd(const statistics_report_t& report) override;
    void add_virus_cmd(const virus_report_t& report) override;

    qe_inventory_t& owner_;
};

class qe_sysinfo_links_t final : public qe::scan::sysinfo::owner_t, qe::scan::sysinfo::server_link_t {
public:
    explicit qe_sysinfo_links_t(qe_inventory_t& owner) : owner_(owner) {}

    boost::asio::io_context& get_io_context() override;
    qe::scan::sysinfo::server_link_t& get_server_connection() override { return *this; }
    std::string cache_dir() override;

private:
    void send_sysinfo_start(const std::string& name) override;
    void send_sysinfo_stop(const std::string& name) override;
    void send_sysinfo_ok(const std::string& name, const std::string& sha256) override;
    void send_sysinfo_fail(const std::string& name, const std::string& text) override;
    void send_sysinfo_progress(const std::string& name, int percent) override;
    void connect_sysinfo_start_requested(std::function<void()> handler) override;
    void connect_sysinfo_stop_requested(std::function<void()> handler) override;

    qe_inventory_t& owner_;
};
